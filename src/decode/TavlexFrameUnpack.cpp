// TavlexFrameUnpack.cpp - one forward pass over a frame payload, writing the record in wire
// order and touching each byte once. Sizes are checked once per fixed-size run of items
// (WireReader::TakeRun) or once per variable-size item; the fields are then copied from the
// checked span, position arrays and items whose wire layout equals the record's leading bytes
// as blocks; the runs of fixed-size items through the copies of the chosen path
// (TavlexItemRuns.h). The record's arrays are reused while they are large enough
// (TavlexFrameRecord.h).
#include "decode/TavlexFrameUnpack.h"

#include <cstring>
#include <utility>

#include "decode/TavlexAlloc.h"
#include "decode/TavlexItemRuns.h"
#include "support/RefusalLog.h"
#include "decode/TavlexFrameRecord.h"
#include "TavlexHelper.h"
#include "wire/TavlexWire.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "block copies of wire fields need a little-endian host");

namespace tavlex {

namespace {

constexpr const char* kBytesExceeded = "[Client] Packet data bytes exceeded.";
constexpr const char* kOutOfMemory = "[Client] out of memory for frame data.";
constexpr size_t kPositionBytes = 12;
constexpr size_t kModernBodyBytes = 38; // id, pose, aux value, flags: the record's first 38 bytes

// What a protocol version carries, worked out once per frame. Major 0 (never passed by the
// engine, which waits for the host's version) falls through every test and reads as 1.x.
struct Layout {
    explicit Layout(ProtocolVersion v)
        : skeletons(AtLeast(v, 2, 1)), labeledMarkers(AtLeast(v, 2, 3)), flags(AtLeast(v, 2, 6)),
          timestamp64(AtLeast(v, 2, 7)), forcePlates(AtLeast(v, 2, 9)), v3(v.major > 2), legacyIds(v.major == 2)
    {
        labeledMarkerBytes = 20 + (flags ? 2 : 0) + (v3 ? 4 : 0);
        // Smallest rigid body item: the bound on how many a payload can hold.
        minBodyBytes = v3 ? kModernBodyBytes : 40 + (flags ? 2 : 0);
        trailerBytes = (v3 ? 0 : 4) + 8 + (timestamp64 ? 8 : 4) + (v3 ? 24 : 0) + 2 + 4;
    }
    bool skeletons, labeledMarkers, flags, timestamp64, forcePlates, v3, legacyIds;
    size_t labeledMarkerBytes, minBodyBytes, trailerBytes;
};

bool Fail(const char* message)
{
    LogDecoderRefusal(message); // limited while an engine decodes on this thread
    return false;
}

// Makes `array` exist and hold at least n entries: kept when it does, else replaced by one of
// exactly n (what it held is not carried over). False, with the array and its capacity as they
// were, when memory cannot be had (the caller reports it).
template <typename T> bool Hold(T*& array, int32_t& capacity, int32_t n, bool& grew)
{
    if (array && n <= capacity)
        return true;
    T* grown = NewArray<T>(static_cast<size_t>(n));
    if (!grown)
        return false;
    delete[] array;
    array = grown;
    capacity = n;
    grew = true;
    return true;
}

// An array fitted to its entry's count, or given back when the frame does not use the entry.
template <typename T> void Fit(T*& array, int32_t& capacity, int32_t& count, bool used)
{
    if (!used) {
        delete[] array;
        array = nullptr;
        capacity = 0;
        count = 0;
        return;
    }
    if (!array || capacity <= count)
        return;
    T* fitted = NewArray<T>(static_cast<size_t>(count));
    if (!fitted)
        return;
    if (count > 0)
        std::memcpy(static_cast<void*>(fitted), array, static_cast<size_t>(count) * sizeof(T));
    delete[] array;
    array = fitted;
    capacity = count;
}

class FrameReader {
public:
    FrameReader(const uint8_t* payload, size_t size, ProtocolVersion version, FrameArrayCapacity& capacity,
                const ItemRuns& runs)
        : mReader(payload, size), mLayout(version), mCapacity(capacity), mRuns(runs)
    {
    }

    bool Decode(sFrameOfMocapData* f);
    bool Grew() const { return mGrew; } // an array grew for this frame
    bool OutOfMemory() const { return mOutOfMemory; } // failed for want of memory, not for its bytes
    size_t Consumed(const uint8_t* payload) const { return static_cast<size_t>(mReader.position() - payload); }

private:
    bool Count(int32_t& n)
    {
        const uint8_t* p = mReader.Take(4);
        if (!p)
            return Fail(kBytesExceeded);
        n = LoadI32(p);
        return true;
    }
    bool RangedCount(int32_t& n, int32_t limit, const char* message)
    {
        if (!Count(n))
            return false;
        return (n >= 0 && n <= limit) || Fail(message);
    }
    bool MarkerSet(sMarkerSetData* set, int32_t& capacity);
    bool RigidBodies(sRigidBodyData* bodies, int32_t n);
    bool LegacyRigidBody(sRigidBodyData* body);
    bool Skeleton(sSkeletonData* skeleton, int32_t& capacity);
    template <typename T> bool ChannelItem(T* item);
    __attribute__((noinline, cold)) bool NoMemory()
    {
        mOutOfMemory = true;
        return Fail(kOutOfMemory);
    }

    WireReader mReader;
    Layout mLayout;
    FrameArrayCapacity& mCapacity;
    const ItemRuns& mRuns;
    bool mGrew = false;
    bool mOutOfMemory = false;
};

bool FrameReader::MarkerSet(sMarkerSetData* set, int32_t& capacity)
{
    if (!mReader.ReadString(set->name)) // a longer name is cut to 255 characters
        return Fail(kBytesExceeded);
    int32_t n;
    if (!Count(n))
        return false;
    // The wire bounds no marker count: a negative one is refused, and so is one larger than
    // the rest of the payload can hold, before any array grows for it.
    if (n < 0)
        return Fail("[Client] marker count out of range error.");
    const uint8_t* p = mReader.TakeRun(static_cast<size_t>(n), kPositionBytes);
    if (!p)
        return Fail(kBytesExceeded);
    if (!Hold(set->markers, capacity, n, mGrew))
        return NoMemory();
    if (n)
        std::memcpy(set->markers, p, static_cast<size_t>(n) * kPositionBytes);
    set->markerCount = n;
    return true;
}

// Before 3.0 each body carries a marker list that is skipped; its count must lie in 0..20.
bool FrameReader::LegacyRigidBody(sRigidBodyData* body)
{
    const uint8_t* p = mReader.Take(36);
    if (!p)
        return Fail(kBytesExceeded);
    const int32_t k = LoadI32(p + 32);
    if (k < 0 || k > TAVLEX_MAX_LEGACY_BODY_MARKERS)
        return Fail("[Client] rigid body marker count out of range error.");
    const size_t skipped = static_cast<size_t>(k) * (mLayout.legacyIds ? 20 : 12);
    const uint8_t* tail = mReader.Take(skipped + 4 + (mLayout.flags ? 2 : 0));
    if (!tail)
        return Fail(kBytesExceeded);
    std::memcpy(static_cast<void*>(body), p, 32); // id and pose sit at the same offsets as in the record
    std::memcpy(&body->auxValue, tail + skipped, 4);
    // A field the version does not carry reads 0, not what the reused entry held before.
    if (mLayout.flags)
        std::memcpy(&body->flags, tail + skipped + 4, 2);
    else
        body->flags = 0;
    return true;
}

bool FrameReader::RigidBodies(sRigidBodyData* bodies, int32_t n)
{
    if (mLayout.v3) {
        const uint8_t* p = mReader.TakeRun(static_cast<size_t>(n), kModernBodyBytes);
        if (!p)
            return Fail(kBytesExceeded);
        mRuns.modernBodies(bodies, p, static_cast<size_t>(n));
        return true;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (!LegacyRigidBody(&bodies[i]))
            return false;
    }
    return true;
}

bool FrameReader::Skeleton(sSkeletonData* skeleton, int32_t& capacity)
{
    const uint8_t* p = mReader.Take(8);
    if (!p)
        return Fail(kBytesExceeded);
    skeleton->id = LoadI32(p);
    const int32_t n = LoadI32(p + 4);
    // The wire bounds no bone count: negative is refused, and so is a count that the rest of
    // the payload cannot hold, which also bounds the growth of the array.
    if (n < 0)
        return Fail("[Client] skeleton rigid body count out of range error.");
    if (static_cast<size_t>(n) > mReader.remaining() / mLayout.minBodyBytes)
        return Fail(kBytesExceeded);
    if (n > capacity || !skeleton->rigidBodies) {
        // A grown array is taken only once all its bones decoded, so a failure leaves the
        // skeleton with its previous array and count, never with half-filled bones.
        sRigidBodyData* grown = NewArray<sRigidBodyData>(static_cast<size_t>(n));
        if (!grown)
            return NoMemory();
        if (!RigidBodies(grown, n)) {
            delete[] grown;
            return false;
        }
        delete[] skeleton->rigidBodies;
        skeleton->rigidBodies = grown;
        capacity = n;
        mGrew = true;
    } else if (!RigidBodies(skeleton->rigidBodies, n)) {
        // From 3.0 the bones are one run, checked before any is written, so a cut payload
        // leaves the previous bones. Older bones are checked one by one: one that fails leaves
        // the earlier ones rewritten under the old count, which never exceeds the array.
        return false;
    }
    skeleton->rigidBodyCount = n;
    return true;
}

// Force plates and devices share one item format. Counts the record cannot hold (more than 32
// channels, more than 30 values per channel, or negative ones) refuse the frame rather than
// drop data without notice.
template <typename T> bool FrameReader::ChannelItem(T* item)
{
    switch (mRuns.channelItem(mReader, item, item->channels)) {
    case ChannelItemResult::Decoded:
        return true;
    case ChannelItemResult::ChannelCount:
        return Fail("[Client] channel count out of range error.");
    case ChannelItemResult::ValueCount:
        return Fail("[Client] channel frame count out of range error.");
    case ChannelItemResult::BytesExceeded:
        break;
    }
    return Fail(kBytesExceeded);
}

bool FrameReader::Decode(sFrameOfMocapData* f)
{
    int32_t n;
    if (!Count(n))
        return false;
    f->frameNumber = n;

    if (!RangedCount(n, TAVLEX_MAX_MARKER_SETS, "[Client] model count out of range error."))
        return false;
    f->markerSetCount = n;
    for (int32_t i = 0; i < n; ++i) {
        if (!MarkerSet(&f->markerSets[i], mCapacity.markers[i]))
            return false;
    }

    if (!Count(n))
        return false;
    if (n > 0) {
        const uint8_t* p = mReader.TakeRun(static_cast<size_t>(n), kPositionBytes);
        if (!p)
            return Fail(kBytesExceeded);
        if (!Hold(f->otherMarkers, mCapacity.otherMarkers, n, mGrew))
            return NoMemory();
        std::memcpy(f->otherMarkers, p, static_cast<size_t>(n) * kPositionBytes);
    }
    // A negative count reads as none: no negative count reaches the application. With none,
    // nothing more is read and the array stays for later frames, described by no count.
    f->otherMarkerCount = n > 0 ? n : 0;

    if (!RangedCount(n, TAVLEX_MAX_RIGID_BODIES, "[Client] rigid body count out of range error."))
        return false;
    f->rigidBodyCount = n;
    if (!RigidBodies(f->rigidBodies, n))
        return false;

    if (mLayout.skeletons) {
        if (!RangedCount(n, TAVLEX_MAX_SKELETONS, "[Client] skeleton count out of range error."))
            return false;
        f->skeletonCount = n;
        for (int32_t i = 0; i < n; ++i) {
            if (!Skeleton(&f->skeletons[i], mCapacity.bones[i]))
                return false;
        }
    } else {
        f->skeletonCount = 0; // a version without the section: empty, not the last frame's
    }

    if (mLayout.labeledMarkers) {
        if (!RangedCount(n, TAVLEX_MAX_LABELED_MARKERS, "[Client] labeled marker count out of range error."))
            return false;
        f->labeledMarkerCount = n;
        const size_t size = mLayout.labeledMarkerBytes;
        const uint8_t* p = mReader.TakeRun(static_cast<size_t>(n), size);
        if (!p)
            return Fail(kBytesExceeded);
        // id, position, aux value and flags sit at the record's own offsets; the second aux
        // value follows the flags directly on the wire but is aligned in the record.
        // One loop per layout keeps every copy a fixed size.
        sLabeledMarkerData* m = f->labeledMarkers;
        if (mLayout.v3) {
            mRuns.modernLabeledMarkers(m, p, static_cast<size_t>(n), mReader.remaining(),
                                       n < TAVLEX_MAX_LABELED_MARKERS);
        } else if (mLayout.flags) {
            for (int32_t i = 0; i < n; ++i, p += size) {
                std::memcpy(&m[i], p, 22);
                m[i].auxValue2 = 0; // fields the version lacks read 0 (the entry is reused)
            }
        } else {
            for (int32_t i = 0; i < n; ++i, p += size) {
                std::memcpy(&m[i], p, 20);
                m[i].flags = 0;
                m[i].auxValue2 = 0;
            }
        }
    } else {
        f->labeledMarkerCount = 0;
    }

    if (mLayout.forcePlates) {
        if (!RangedCount(n, TAVLEX_MAX_FORCE_PLATES, "[Client] force plate count out of range error."))
            return false;
        f->forcePlateCount = n;
        for (int32_t i = 0; i < n; ++i) {
            if (!ChannelItem(&f->forcePlates[i]))
                return false;
        }
    } else {
        f->forcePlateCount = 0;
    }

    if (mLayout.v3) {
        // 8, not the 32 slots of the record.
        if (!RangedCount(n, kDevicesDecoded, "[Client] device count out of range error."))
            return false;
        f->deviceCount = n;
        for (int32_t i = 0; i < n; ++i) {
            if (!ChannelItem(&f->devices[i]))
                return false;
        }
    } else {
        f->deviceCount = 0;
    }

    const uint8_t* p = mReader.Take(mLayout.trailerBytes);
    if (!p)
        return Fail(kBytesExceeded);
    if (!mLayout.v3)
        p += 4; // a float before the timecode that nothing uses
    f->timecode = LoadU32(p);
    f->timecodeSubframe = LoadU32(p + 4);
    p += 8;
    if (mLayout.timestamp64) {
        f->timestamp = LoadF64(p);
        p += 8;
    } else {
        f->timestamp = static_cast<double>(LoadF32(p));
        p += 4;
    }
    if (mLayout.v3) {
        for (int i = 0; i < 3; ++i)
            f->hostTimestamps[i] = LoadU64(p + 8 * i);
        p += 24;
    } else {
        std::memset(f->hostTimestamps, 0, sizeof f->hostTimestamps);
    }
    f->flags = LoadU16(p); // the 4-byte trailer after it is skipped, whatever it holds
    return true;
}

} // namespace

namespace {

int Unpack(const ItemRuns& runs, const uint8_t* payload, int byteCount, ProtocolVersion version,
           FrameRecord* record, bool* outOfMemory)
{
    if (outOfMemory)
        *outOfMemory = false;
    if (!payload || !record)
        return 1;
    // A negative count is read as no bytes at all.
    FrameReader reader(payload, byteCount > 0 ? static_cast<size_t>(byteCount) : 0, version, record->capacity,
                       runs);
    const bool decoded = reader.Decode(&record->frame);
    if (!decoded && outOfMemory)
        *outOfMemory = reader.OutOfMemory();
    // Only a frame that grew an array can take the record past its budget: steady frames never
    // come here, so they still make no heap call. A frame that grew an array and then failed
    // counts too: every count it left is within its array, so fitting to them is sound.
    if (reader.Grew() && record->HeldBytes() > kHeldBudgetBytes)
        record->FitToFrame();
    if (!decoded)
        return 1;
    return static_cast<int>(reader.Consumed(payload));
}

} // namespace

int UnpackFrameOfData(const uint8_t* payload, int byteCount, ProtocolVersion version, FrameRecord* record,
                      bool* outOfMemory)
{
    return Unpack(ChosenItemRuns(), payload, byteCount, version, record, outOfMemory);
}

int UnpackFrameOfDataWith(DecodePath path, const uint8_t* payload, int byteCount, ProtocolVersion version,
                          FrameRecord* record, bool* outOfMemory)
{
    return Unpack(ItemRunsFor(path), payload, byteCount, version, record, outOfMemory);
}

FrameRecord::FrameRecord()
{
    std::memset(static_cast<void*>(&frame), 0, sizeof frame);
    std::memset(&capacity, 0, sizeof capacity);
}

void FrameRecord::Release()
{
    for (sMarkerSetData& set : frame.markerSets)
        delete[] set.markers;
    for (sSkeletonData& skeleton : frame.skeletons)
        delete[] skeleton.rigidBodies;
    delete[] frame.otherMarkers;
    std::memset(static_cast<void*>(&frame), 0, sizeof frame);
    std::memset(&capacity, 0, sizeof capacity);
}

void FrameRecord::Swap(FrameRecord& other)
{
    std::swap(frame, other.frame);
    std::swap(capacity, other.capacity);
}

void FrameRecord::FitToFrame()
{
    for (int32_t i = 0; i < TAVLEX_MAX_MARKER_SETS; ++i)
        Fit(frame.markerSets[i].markers, capacity.markers[i], frame.markerSets[i].markerCount,
            i < frame.markerSetCount);
    for (int32_t i = 0; i < TAVLEX_MAX_SKELETONS; ++i)
        Fit(frame.skeletons[i].rigidBodies, capacity.bones[i], frame.skeletons[i].rigidBodyCount,
            i < frame.skeletonCount);
    Fit(frame.otherMarkers, capacity.otherMarkers, frame.otherMarkerCount, frame.otherMarkerCount > 0);
}

size_t FrameRecord::HeldBytes() const
{
    size_t bytes = static_cast<size_t>(capacity.otherMarkers) * sizeof(sMarkerPosition);
    for (int32_t n : capacity.markers)
        bytes += static_cast<size_t>(n) * sizeof(sMarkerPosition);
    for (int32_t n : capacity.bones)
        bytes += static_cast<size_t>(n) * sizeof(sRigidBodyData);
    return bytes;
}

int& AllocationFailureCountdown()
{
    thread_local int countdown = 0;
    return countdown;
}

} // namespace tavlex
