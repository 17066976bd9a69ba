// TavlexDescriptionUnpack.cpp - a description payload into a new list. Each entry is decoded
// into its own zero-filled record and joins the list only when it decoded whole, so the list's
// count is always the number of entries actually filled.
#include "decode/TavlexDescriptionUnpack.h"

#include <cstddef>
#include <cstring>

#include "decode/TavlexAlloc.h"
#include "TavlexHelper.h"
#include "wire/TavlexWire.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "block copies of wire fields need a little-endian host");

namespace tavlex {

namespace {

constexpr const char* kBytesExceeded = "[Client] Packet data bytes exceeded.";

// What one set may make the client hold: a floor that the largest real scenes stay well within,
// and past it an amount in proportion to the set's bytes. A marker name costs one byte on the
// wire and a 256-byte buffer with its pointer in the record, so 64 KB of empty names would
// otherwise be held as 17 MB; so would a few kilobytes of empty skeletons, whose records are
// 60 KB each.
constexpr size_t kHeldFloorBytes = size_t(2) << 20;
constexpr size_t kHeldPerPayloadByte = 32;

bool Fail(const char* message)
{
    TavlexHelper::LogMessage(Verbosity_Error, "%s", message);
    return false;
}

// A body's offsets and labels share one block (see RigidBody).
void ReleaseRigidBodyArrays(sRigidBodyDescription* body)
{
    std::free(body->markerOffsets);
    body->markerOffsets = nullptr;
    body->markerLabels = nullptr;
}

constexpr const char* kOutOfMemory = "[Client] out of memory for data descriptions.";

const char* KindName(int32_t type)
{
    switch (type) {
    case DescriptionType_MarkerSet:
        return "marker set";
    case DescriptionType_RigidBody:
        return "rigid body";
    case DescriptionType_Skeleton:
        return "skeleton";
    case DescriptionType_ForcePlate:
        return "force plate";
    default:
        return "device";
    }
}

// A malformed description ends the list: its size is unknown, so nothing after it can be found.
// Over-long texts are cut to their field (255 or 127 characters) and the list goes on; since two
// names that differ only past the cut come back equal, the first cut in an entry is told in a
// Warning that names the entry.
class DescriptionReader {
public:
    DescriptionReader(const uint8_t* payload, size_t size, ProtocolVersion version)
        : mReader(payload, size), mVersion(version), mSize(size), mBudget(kHeldFloorBytes + kHeldPerPayloadByte * size)
    {
    }

    // Counts `bytes` more held for the set; false (with an Error line) when they would take it
    // past its budget, which ends the list as a malformed entry does.
    bool Charge(size_t bytes)
    {
        if (bytes > mBudget - mHeld) {
            TavlexHelper::LogMessage(Verbosity_Error,
                                     "[Client] description set too large for its %zu bytes: it would hold more than "
                                     "%zu bytes; the rest is left out.",
                                     mSize, mBudget);
            return false;
        }
        mHeld += bytes;
        return true;
    }
    // The entry that the following reads belong to, for the Warning about a cut text.
    void BeginEntry(int32_t index, int32_t type)
    {
        mEntry = index;
        mType = type;
        mCutTold = false;
    }
    bool NoMemory()
    {
        mOutOfMemory = true;
        return Fail(kOutOfMemory);
    }
    bool OutOfMemory() const { return mOutOfMemory; }

    bool Count(int32_t& n)
    {
        const uint8_t* p = mReader.Take(4);
        if (!p)
            return Fail(kBytesExceeded);
        n = LoadI32(p);
        return true;
    }
    bool Text(char* field, size_t capacity, const char* what = "name")
    {
        bool cut = false;
        if (!mReader.ReadString(field, capacity, &cut))
            return Fail(kBytesExceeded);
        if (cut && !mCutTold) {
            mCutTold = true;
            TavlexHelper::LogMessage(Verbosity_Warning,
                                     "[Client] Data description %d (%s): a %s longer than %zu characters was cut "
                                     "to fit: \"%.40s...\"",
                                     mEntry, KindName(mType), what, capacity - 1, field);
        }
        return true;
    }
    size_t Remaining() const { return mReader.remaining(); }

    bool MarkerSet(sMarkerSetDescription* d);
    bool RigidBody(sRigidBodyDescription* d);
    bool Skeleton(sSkeletonDescription* d);
    bool ForcePlate(sForcePlateDescription* d);
    bool Device(sDeviceDescription* d);

private:
    bool ChannelNames(char (*names)[TAVLEX_MAX_NAME_LENGTH], int32_t* channelCount);

    WireReader mReader;
    ProtocolVersion mVersion;
    size_t mSize;
    size_t mBudget;
    size_t mHeld = 0;
    int32_t mEntry = 0;
    int32_t mType = 0;
    bool mCutTold = false;
    bool mOutOfMemory = false;
};

bool DescriptionReader::MarkerSet(sMarkerSetDescription* d)
{
    int32_t n;
    if (!Text(d->name, sizeof d->name) || !Count(n))
        return false;
    // Negative marker counts are refused; so is a count the payload cannot hold (every name
    // takes at least its NUL), which bounds the allocation.
    if (n < 0)
        return Fail("[Client] marker count out of range error.");
    if (static_cast<size_t>(n) > Remaining())
        return Fail(kBytesExceeded);
    if (!Charge(static_cast<size_t>(n) * (sizeof(char*) + TAVLEX_MAX_NAME_LENGTH)))
        return false;
    // The names live in one block of n 256-byte buffers (the first pointer is the block), so a
    // set of n markers costs two allocations, not n + 1.
    d->markerNames = NewArray<char*>(static_cast<size_t>(n));
    if (!d->markerNames)
        return NoMemory();
    if (n == 0)
        return true;
    char* names = NewArray<char>(static_cast<size_t>(n) * TAVLEX_MAX_NAME_LENGTH);
    if (!names)
        return NoMemory();
    for (int32_t i = 0; i < n; ++i)
        d->markerNames[i] = names + static_cast<size_t>(i) * TAVLEX_MAX_NAME_LENGTH;
    d->markerCount = n;
    for (int32_t i = 0; i < n; ++i) {
        if (!Text(d->markerNames[i], TAVLEX_MAX_NAME_LENGTH, "marker name")) {
            d->markerNames[i][0] = '\0'; // the names not read stay empty
            for (int32_t j = i + 1; j < n; ++j)
                d->markerNames[j][0] = '\0';
            return false;
        }
    }
    return true;
}

bool DescriptionReader::RigidBody(sRigidBodyDescription* d)
{
    if (mVersion.major > 1 && !Text(d->name, sizeof d->name))
        return false;
    const uint8_t* p = mReader.Take(20);
    if (!p)
        return Fail(kBytesExceeded);
    d->id = LoadI32(p);
    d->parentId = LoadI32(p + 4);
    std::memcpy(&d->offsetX, p + 8, 4);
    std::memcpy(&d->offsetY, p + 12, 4);
    std::memcpy(&d->offsetZ, p + 16, 4);
    if (mVersion.major < 3)
        return true;
    int32_t n;
    if (!Count(n))
        return false;
    // As for marker sets: negative, or more markers than the payload holds, is refused.
    if (n < 0)
        return Fail("[Client] marker count out of range error.");
    const uint8_t* offsets = mReader.Take(static_cast<size_t>(n) * 12);
    const uint8_t* labels = mReader.Take(static_cast<size_t>(n) * 4);
    if (!offsets || !labels)
        return Fail(kBytesExceeded);
    d->markerCount = n;
    if (n == 0)
        return true;
    if (!Charge(static_cast<size_t>(n) * (12 + 4)))
        return false;
    // One block per body: the n offsets, then the n labels (12 n is a multiple of 4).
    void* block = NewBlock(static_cast<size_t>(n) * (12 + 4));
    if (!block)
        return NoMemory();
    d->markerOffsets = static_cast<sMarkerPosition*>(block);
    d->markerLabels = reinterpret_cast<int32_t*>(static_cast<uint8_t*>(block) + static_cast<size_t>(n) * 12);
    std::memcpy(d->markerOffsets, offsets, static_cast<size_t>(n) * 12);
    std::memcpy(d->markerLabels, labels, static_cast<size_t>(n) * 4);
    return true;
}

bool DescriptionReader::Skeleton(sSkeletonDescription* d)
{
    if (!Text(d->name, sizeof d->name))
        return false;
    const uint8_t* p = mReader.Take(8);
    if (!p)
        return Fail(kBytesExceeded);
    d->id = LoadI32(p);
    const int32_t n = LoadI32(p + 4);
    // The record holds 200 bones; a skeleton with more (or a negative count) is refused.
    if (n < 0 || n > TAVLEX_MAX_SKELETON_RIGID_BODIES)
        return Fail("[Client] skeleton rigid body count out of range error.");
    // Bones not yet decoded are zero-filled, so a release stays exact; slots past the count
    // are not written (they are unspecified, as past every count in the records).
    std::memset(d->rigidBodies, 0, static_cast<size_t>(n) * sizeof(sRigidBodyDescription));
    d->rigidBodyCount = n;
    for (int32_t i = 0; i < n; ++i) {
        if (!RigidBody(&d->rigidBodies[i]))
            return false;
    }
    return true;
}

bool DescriptionReader::ChannelNames(char (*names)[TAVLEX_MAX_NAME_LENGTH], int32_t* channelCount)
{
    int32_t n;
    if (!Count(n))
        return false;
    // The record holds 32 channel names; more (or a negative count) is refused.
    if (n < 0 || n > TAVLEX_MAX_CHANNELS)
        return Fail("[Client] channel count out of range error.");
    *channelCount = n;
    for (int32_t i = 0; i < n; ++i) {
        if (!Text(names[i], TAVLEX_MAX_NAME_LENGTH, "channel name"))
            return false;
    }
    return true;
}

bool DescriptionReader::ForcePlate(sForcePlateDescription* d)
{
    const uint8_t* p = mReader.Take(4);
    if (!p)
        return Fail(kBytesExceeded);
    d->id = LoadI32(p);
    if (!Text(d->label, sizeof d->label, "label"))
        return false;
    constexpr size_t kBlock = sizeof d->geometry + sizeof d->matrix + sizeof d->corners + 8;
    static_assert(kBlock == 20 + 576 + 48 + 8, "force plate block");
    p = mReader.Take(kBlock);
    if (!p)
        return Fail(kBytesExceeded);
    std::memcpy(d->geometry, p, sizeof d->geometry);
    p += sizeof d->geometry;
    std::memcpy(d->matrix, p, sizeof d->matrix);
    p += sizeof d->matrix;
    std::memcpy(d->corners, p, sizeof d->corners);
    p += sizeof d->corners;
    d->plateCode = LoadI32(p);
    d->channelCode = LoadI32(p + 4);
    return ChannelNames(d->channelNames, &d->channelCount);
}

bool DescriptionReader::Device(sDeviceDescription* d)
{
    const uint8_t* p = mReader.Take(4);
    if (!p)
        return Fail(kBytesExceeded);
    d->id = LoadI32(p);
    if (!Text(d->name, sizeof d->name) || !Text(d->label, sizeof d->label, "label"))
        return false;
    p = mReader.Take(8);
    if (!p)
        return Fail(kBytesExceeded);
    d->deviceCode = LoadI32(p);
    d->channelCode = LoadI32(p + 4);
    return ChannelNames(d->channelNames, &d->channelCount);
}

// Records are zero-filled up to `zeroedBytes`: all of a small record, the head of one with a
// large inline array (skeleton bones, channel names), whose used slots the decoder fills.
template <typename T, typename F>
bool DecodeEntry(DescriptionReader& reader, sDataDescription* entry, size_t zeroedBytes, F decode)
{
    if (!reader.Charge(sizeof(T)))
        return false;
    T* record = NewPartlyZeroedRecord<T>(zeroedBytes);
    if (!record)
        return reader.NoMemory();
    entry->data = record;
    if (!decode(record)) {
        ReleaseDescription(entry);
        return false;
    }
    return true;
}

} // namespace

sDataDescriptions* UnpackDataDescriptions(const uint8_t* payload, int byteCount, ProtocolVersion version,
                                          bool* outOfMemory)
{
    if (outOfMemory)
        *outOfMemory = false;
    if (!payload)
        return nullptr;
    sDataDescriptions* list = NewRecord<sDataDescriptions>();
    if (!list) {
        if (outOfMemory)
            *outOfMemory = true;
        return nullptr;
    }
    DescriptionReader reader(payload, byteCount > 0 ? static_cast<size_t>(byteCount) : 0, version);
    int32_t announced;
    if (!reader.Count(announced))
        return list;
    // A negative count gives an empty list; one above 200 gives the first 200 entries.
    if (announced < 0 || announced > TAVLEX_MAX_DESCRIPTIONS)
        Fail("[Client] description count out of range error.");
    const int32_t n = announced < 0 ? 0 : (announced > TAVLEX_MAX_DESCRIPTIONS ? TAVLEX_MAX_DESCRIPTIONS : announced);
    for (int32_t i = 0; i < n; ++i) {
        sDataDescription* entry = &list->descriptions[i];
        int32_t type;
        if (!reader.Count(type))
            return list;
        entry->type = type;
        reader.BeginEntry(i, type);
        bool ok = false;
        switch (type) {
        case DescriptionType_MarkerSet:
            ok = DecodeEntry<sMarkerSetDescription>(reader, entry, sizeof(sMarkerSetDescription), [&](auto* d) { return reader.MarkerSet(d); });
            break;
        case DescriptionType_RigidBody:
            ok = DecodeEntry<sRigidBodyDescription>(reader, entry, sizeof(sRigidBodyDescription), [&](auto* d) { return reader.RigidBody(d); });
            break;
        case DescriptionType_Skeleton:
            ok = DecodeEntry<sSkeletonDescription>(reader, entry, offsetof(sSkeletonDescription, rigidBodies), [&](auto* d) { return reader.Skeleton(d); });
            break;
        case DescriptionType_ForcePlate:
            ok = DecodeEntry<sForcePlateDescription>(reader, entry, offsetof(sForcePlateDescription, channelNames), [&](auto* d) { return reader.ForcePlate(d); });
            break;
        case DescriptionType_Device:
            ok = DecodeEntry<sDeviceDescription>(reader, entry, offsetof(sDeviceDescription, channelNames), [&](auto* d) { return reader.Device(d); });
            break;
        default:
            // A body of unknown size: this and every later entry carry the code and no data.
            for (int32_t j = i; j < n; ++j) {
                list->descriptions[j].type = type;
                list->descriptions[j].data = nullptr;
            }
            list->count = n;
            return list;
        }
        if (!ok) {
            entry->type = 0;
            if (outOfMemory)
                *outOfMemory = reader.OutOfMemory();
            return list;
        }
        list->count = i + 1;
    }
    return list;
}

void ReleaseDescription(sDataDescription* entry)
{
    if (!entry || !entry->data)
        return;
    switch (entry->type) {
    case DescriptionType_MarkerSet: {
        auto* d = static_cast<sMarkerSetDescription*>(entry->data);
        if (d->markerNames) {
            if (d->markerCount > 0)
                delete[] d->markerNames[0]; // the block of all the names
            delete[] d->markerNames;
        }
        ReleaseRecord(d);
        break;
    }
    case DescriptionType_RigidBody: {
        auto* d = static_cast<sRigidBodyDescription*>(entry->data);
        ReleaseRigidBodyArrays(d);
        ReleaseRecord(d);
        break;
    }
    case DescriptionType_Skeleton: {
        auto* d = static_cast<sSkeletonDescription*>(entry->data);
        const int32_t n =
            d->rigidBodyCount < TAVLEX_MAX_SKELETON_RIGID_BODIES ? d->rigidBodyCount : TAVLEX_MAX_SKELETON_RIGID_BODIES;
        for (int32_t i = 0; i < n; ++i)
            ReleaseRigidBodyArrays(&d->rigidBodies[i]);
        ReleaseRecord(d);
        break;
    }
    case DescriptionType_ForcePlate:
        ReleaseRecord(entry->data);
        break;
    case DescriptionType_Device:
        ReleaseRecord(entry->data);
        break;
    default:
        return; // entries of unknown type never carry data
    }
    entry->data = nullptr;
}

} // namespace tavlex
