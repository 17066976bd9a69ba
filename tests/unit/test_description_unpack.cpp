// Description payloads: every body type and version rule, the unknown-type rule, and lists cut
// or oversize at any point.
#include <gtest/gtest.h>

#include <memory>

#include "decode/TavlexAlloc.h"
#include "TavlexCAPI.h"
#include "decode/TavlexDescriptionUnpack.h"
#include "TestBytes.h"

using namespace tavlextest;
using tavlex::ProtocolVersion;

namespace {

// Lets a unique_ptr own a decoded list, so that tests release it even when an ASSERT returns
// early. A null list does not reach the deleter, because unique_ptr skips the call.
struct ListDeleter {
    void operator()(sDataDescriptions* list) const { TavlexHelper::FreeDescriptions(list); }
};
using List = std::unique_ptr<sDataDescriptions, ListDeleter>;

// The copy is freed when this returns, while the list lives on. A decoded entry therefore must not
// point into the payload; if it did, a test that reads it later would touch freed memory.
List Unpack(const Bytes& b, ProtocolVersion v)
{
    // An exact-size heap copy, so that a read past the payload is caught by the address sanitizer.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[b.b.size()]);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes. The array of size zero is still non-null, so an empty payload reaches the decoder as
    // a valid pointer with length 0, not as a null payload.
    if (!b.b.empty())
        std::memcpy(copy.get(), b.data(), b.b.size());
    return List(tavlex::UnpackDataDescriptions(copy.get(), b.size(), v));
}

// Rigid body body: name from major 2, marker data from major 3.
Bytes RigidBodyBody(ProtocolVersion v, const std::string& name, int32_t id, int32_t parent, int markers)
{
    // The markers argument has an effect from major 3 on; for older versions it is ignored and the
    // body ends after its three offsets.
    Bytes b;
    if (v.major > 1)
        b.str(name);
    b.i32(id).i32(parent).f32s({0.5f, 1.5f, 2.5f});
    if (v.major > 2) {
        // All offsets come first and then all labels, not marker by marker. Two markers give (0,
        // 0.25, 0.5), (1, 1.25, 1.5) and then 1000, 1001. The values differ, so a reader that is
        // off by one field returns a visibly wrong number.
        b.i32(markers);
        for (int i = 0; i < markers; ++i)
            b.f32s({float(i), float(i) + 0.25f, float(i) + 0.5f});
        for (int i = 0; i < markers; ++i)
            b.i32(1000 + i);
    }
    return b;
}

Bytes MarkerSetEntry(const std::string& name, const std::vector<std::string>& markers)
{
    Bytes b;
    b.i32(DescriptionType_MarkerSet).str(name).i32(static_cast<int32_t>(markers.size()));
    for (const std::string& m : markers)
        b.str(m);
    return b;
}

// The name is made from the id, so id 4 gives "Body4" where the version carries names. The parent
// is -1, which also checks that a negative id survives decoding.
Bytes RigidBodyEntry(ProtocolVersion v, int32_t id, int markers)
{
    return Bytes()
        .i32(DescriptionType_RigidBody)
        .append(RigidBodyBody(v, "Body" + std::to_string(id), id, -1, markers));
}

// The bones follow the count directly, with no type code of their own. Bone i has id i + 1 and
// parent i, so the first has id 1 and parent 0, and a swap of the two fields shows.
Bytes SkeletonEntry(ProtocolVersion v, int32_t id, int bones, int markersPerBone)
{
    Bytes b;
    b.i32(DescriptionType_Skeleton).str("Skel").i32(id).i32(bones);
    for (int i = 0; i < bones; ++i)
        b.append(RigidBodyBody(v, "Bone" + std::to_string(i), i + 1, i, markersPerBone));
    return b;
}

// The numbers tell their own position: geometry runs from 10 to 14, each matrix value equals its
// index from 0 to 143, and each corner value is its index negated. A test can thus work out what
// to expect at a given row and column.
Bytes ForcePlateEntry(int32_t id, const std::vector<std::string>& channels)
{
    Bytes b;
    b.i32(DescriptionType_ForcePlate).i32(id).str("Plate");
    for (int i = 0; i < 5; ++i)
        b.f32(10.0f + i);
    for (int i = 0; i < 144; ++i)
        b.f32(static_cast<float>(i));
    for (int i = 0; i < 12; ++i)
        b.f32(-static_cast<float>(i));
    b.i32(7).i32(8).i32(static_cast<int32_t>(channels.size()));
    for (const std::string& c : channels)
        b.str(c);
    return b;
}

// Name and label have different texts and the two codes different numbers, so fields read in the
// wrong order do not compare equal.
Bytes DeviceEntry(int32_t id, const std::vector<std::string>& channels)
{
    Bytes b;
    b.i32(DescriptionType_Device).i32(id).str("Dev").str("Label").i32(11).i32(12);
    b.i32(static_cast<int32_t>(channels.size()));
    for (const std::string& c : channels)
        b.str(c);
    return b;
}

// The cast is unchecked. The caller must know the entry's type and that it was decoded: unknown
// entries and those past the count have null data, which this would dereference.
template <typename T> const T& Data(const sDataDescriptions& list, int i)
{
    return *static_cast<const T*>(list.descriptions[i].data);
}

} // namespace

TEST(DescriptionUnpack, CountZeroGivesAnEmptyList)
{
    LogCapture log;
    List list = Unpack(Bytes().i32(0), {3, 1});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->count, 0);
    // Entries past the count can still be read, and must have null data. The cut test relies on
    // the same rule when it looks at all five entries of a shorter list.
    EXPECT_EQ(list->descriptions[0].data, nullptr);
    EXPECT_TRUE(log.texts().empty());
}

TEST(DescriptionUnpack, EveryTypeUnderEveryMajorVersion)
{
    for (const ProtocolVersion v : {ProtocolVersion{1, 0}, ProtocolVersion{2, 5}, ProtocolVersion{3, 0}}) {
        SCOPED_TRACE(int(v.major));
        Bytes payload = Bytes().i32(5);
        payload.append(MarkerSetEntry("Set", {"A", "B"}))
            .append(RigidBodyEntry(v, 4, 4))
            .append(SkeletonEntry(v, 9, 3, 2))
            .append(ForcePlateEntry(2, {"Fx", "Fy"}))
            .append(DeviceEntry(6, {"EMG1"}));
        payload.zeros(9); // bytes after the last description are ignored
        LogCapture log;
        List list = Unpack(payload, v);
        ASSERT_TRUE(list);
        EXPECT_TRUE(log.texts().empty());
        ASSERT_EQ(list->count, 5);

        ASSERT_EQ(list->descriptions[0].type, DescriptionType_MarkerSet);
        const auto& set = Data<sMarkerSetDescription>(*list, 0);
        EXPECT_STREQ(set.name, "Set");
        ASSERT_EQ(set.markerCount, 2);
        EXPECT_STREQ(set.markerNames[0], "A");
        EXPECT_STREQ(set.markerNames[1], "B");
        // Compares the two pointers, not the texts: each name must have a place of its own.
        EXPECT_NE(set.markerNames[0], set.markerNames[1]);

        ASSERT_EQ(list->descriptions[1].type, DescriptionType_RigidBody);
        const auto& body = Data<sRigidBodyDescription>(*list, 1);
        EXPECT_STREQ(body.name, v.major > 1 ? "Body4" : "");
        EXPECT_EQ(body.id, 4);
        EXPECT_EQ(body.parentId, -1);
        EXPECT_EQ(body.offsetX, 0.5f);
        EXPECT_EQ(body.offsetZ, 2.5f);
        if (v.major > 2) {
            ASSERT_EQ(body.markerCount, 4);
            // Marker 3 was written as 3, 3.25, 3.5 and label 1003, so index [3][1] gives 3.25.
            // Using the last marker shows that the labels are read from after the last offset.
            EXPECT_EQ(body.markerOffsets[3][1], 3.25f);
            EXPECT_EQ(body.markerLabels[3], 1003);
        } else {
            EXPECT_EQ(body.markerCount, 0);
            EXPECT_EQ(body.markerOffsets, nullptr);
            EXPECT_EQ(body.markerLabels, nullptr);
        }

        ASSERT_EQ(list->descriptions[2].type, DescriptionType_Skeleton);
        const auto& skeleton = Data<sSkeletonDescription>(*list, 2);
        EXPECT_STREQ(skeleton.name, "Skel");
        EXPECT_EQ(skeleton.id, 9);
        ASSERT_EQ(skeleton.rigidBodyCount, 3);
        for (int i = 0; i < 3; ++i) {
            const sRigidBodyDescription& bone = skeleton.rigidBodies[i];
            EXPECT_EQ(bone.id, i + 1);
            EXPECT_EQ(bone.parentId, i);
            // The temporary string lives until the comparison has finished, which is what keeps
            // the c_str() pointer valid here.
            EXPECT_STREQ(bone.name, v.major > 1 ? ("Bone" + std::to_string(i)).c_str() : "");
            EXPECT_EQ(bone.markerCount, v.major > 2 ? 2 : 0);
            // The label array must exist exactly when the version carries marker data; in older
            // versions the pointer has to be null, not merely unused.
            EXPECT_EQ(bone.markerLabels != nullptr, v.major > 2);
        }

        ASSERT_EQ(list->descriptions[3].type, DescriptionType_ForcePlate);
        const auto& plate = Data<sForcePlateDescription>(*list, 3);
        EXPECT_EQ(plate.id, 2);
        EXPECT_STREQ(plate.label, "Plate");
        EXPECT_EQ(plate.geometry[4], 14.0f);
        EXPECT_EQ(plate.matrix[0][0], 0.0f);
        EXPECT_EQ(plate.matrix[1][0], 12.0f); // row after row, as on the wire
        EXPECT_EQ(plate.matrix[11][11], 143.0f);
        // Row 3, column 2 of three-value rows is index 3 * 3 + 2 = 11, which was written as -11.
        EXPECT_EQ(plate.corners[3][2], -11.0f);
        EXPECT_EQ(plate.plateCode, 7);
        EXPECT_EQ(plate.channelCode, 8);
        ASSERT_EQ(plate.channelCount, 2);
        EXPECT_STREQ(plate.channelNames[0], "Fx");
        EXPECT_STREQ(plate.channelNames[1], "Fy");

        ASSERT_EQ(list->descriptions[4].type, DescriptionType_Device);
        const auto& device = Data<sDeviceDescription>(*list, 4);
        EXPECT_EQ(device.id, 6);
        EXPECT_STREQ(device.name, "Dev");
        EXPECT_STREQ(device.label, "Label");
        EXPECT_EQ(device.deviceCode, 11);
        EXPECT_EQ(device.channelCode, 12);
        ASSERT_EQ(device.channelCount, 1);
        EXPECT_STREQ(device.channelNames[0], "EMG1");
    }
}

// The second body is the real check. If the decoder took any bytes for the offsets or labels of
// the first one, the next type code would be read from the wrong place and id 2 would not come
// back.
TEST(DescriptionUnpack, ZeroMarkerRigidBodyReadsOnlyTheCount)
{
    const ProtocolVersion v{3, 1};
    List list = Unpack(Bytes().i32(2).append(RigidBodyEntry(v, 1, 0)).append(RigidBodyEntry(v, 2, 1)), v);
    ASSERT_EQ(list->count, 2);
    const auto& first = Data<sRigidBodyDescription>(*list, 0);
    EXPECT_EQ(first.markerCount, 0);
    EXPECT_EQ(first.markerOffsets, nullptr);
    EXPECT_EQ(first.markerLabels, nullptr);
    EXPECT_EQ(Data<sRigidBodyDescription>(*list, 1).id, 2);
    EXPECT_EQ(Data<sRigidBodyDescription>(*list, 1).markerLabels[0], 1000);
}

TEST(DescriptionUnpack, UnknownTypeCodeCarriesOverToTheEnd)
{
    const ProtocolVersion v{3, 1};
    // Entry 1 has type 7; whatever follows it cannot be found, so entries 1 and 2 both read 7.
    List list = Unpack(Bytes().i32(3).append(RigidBodyEntry(v, 1, 0)).i32(7).append(RigidBodyEntry(v, 2, 0)), v);
    // The count stays 3 although two entries carry no data, so code that walks a list must check
    // data for null and not rely on the count alone. The body with id 2 is in the payload but must
    // not be decoded.
    ASSERT_EQ(list->count, 3);
    EXPECT_EQ(list->descriptions[0].type, DescriptionType_RigidBody);
    EXPECT_NE(list->descriptions[0].data, nullptr);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(list->descriptions[i].type, 7);
        EXPECT_EQ(list->descriptions[i].data, nullptr);
    }
    // Negative codes are unknown too.
    list = Unpack(Bytes().i32(2).i32(-1), v);
    // The payload ends right after the one type code, yet both entries count: the second takes
    // over the -1 and needs no bytes of its own.
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(list->descriptions[1].type, -1);
}

// Cuts the payload at each length from 0 to one byte short of whole, in three versions. Even with
// the count itself missing, the result is a list, with count 0, and not null.
TEST(DescriptionUnpack, EveryCutGivesTheEntriesDecodedBeforeIt)
{
    for (const ProtocolVersion v : {ProtocolVersion{1, 0}, ProtocolVersion{2, 0}, ProtocolVersion{3, 1}}) {
        const Bytes entries[] = {MarkerSetEntry("Set", {"A", "B"}), RigidBodyEntry(v, 4, 2), SkeletonEntry(v, 9, 2, 1),
                                 ForcePlateEntry(2, {"Fx"}), DeviceEntry(6, {"C1", "C2"})};
        Bytes payload = Bytes().i32(5);
        std::vector<int> ends;
        // Each end is an offset from the start of the payload, with the 4 bytes of the count
        // included. The marker set takes 16 bytes, so its end is 20.
        for (const Bytes& e : entries) {
            payload.append(e);
            ends.push_back(payload.size());
        }
        for (int cut = 0; cut < payload.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << int(v.major) << " cut " << cut);
            Bytes head;
            head.b.assign(payload.b.begin(), payload.b.begin() + cut);
            LogCapture log;
            List list = Unpack(head, v);
            ASSERT_TRUE(list);
            int whole = 0;
            // Works out the expected count from the ends: a cut at 19 leaves no whole entry, a cut
            // at 20 leaves one.
            while (whole < 5 && ends[whole] <= cut)
                ++whole;
            ASSERT_EQ(list->count, whole);
            // Looks at all five entries, so an entry that was only partly decoded must not leave
            // its data behind.
            for (int i = 0; i < 5; ++i)
                ASSERT_EQ(list->descriptions[i].data != nullptr, i < whole) << i;
            // The line is expected even when the cut falls exactly between two entries, because
            // the count still promises more of them. It must appear once, not once for each
            // missing entry.
            ASSERT_EQ(log.texts(), std::vector<std::string>{"[Client] Packet data bytes exceeded."});
        }
    }
}

namespace {

// One payload that must end the list early. The payloads differ in where the bad count sits; the
// expected count tells how many entries before it have to survive.
struct RefusedCase {
    const char* what;
    Bytes payload;
    int count;           // entries in the list
    const char* message; // the one Error line
};

} // namespace

TEST(DescriptionUnpack, CountsTheRecordsCannotHold)
{
    const ProtocolVersion v{3, 1};
    // Placed ahead of the bad entry in many cases, so that a count of 1 proves the earlier entry
    // was kept and not thrown away with the failure.
    const Bytes good = RigidBodyEntry(v, 1, 1);
    // Holds 201 complete bodies, so there is no shortage of bytes and the refusal can come from
    // the count alone. Here the list is filled to 200 instead of being dropped.
    Bytes many = Bytes().i32(201);
    for (int i = 0; i < 201; ++i)
        many.append(good);
    Bytes fullSkeleton = Bytes().i32(1).append(SkeletonEntry(v, 1, 200, 0));
    const char* bytes = "[Client] Packet data bytes exceeded.";
    // Two kinds of refusal are told apart. A count that is negative or above a fixed limit gives
    // its own message. A marker count that is merely more than the payload can hold gives the
    // bytes message: 0x7FFFFFFF markers at 16 bytes each are claimed with 32 bytes left, a product
    // that does not fit in 32 bits, so the size has to be checked in a wider type or by division.
    const RefusedCase cases[] = {
        {"201 descriptions: the first 200", many, 200, "[Client] description count out of range error."},
        {"negative description count", Bytes().i32(-3).append(good), 0,
         "[Client] description count out of range error."},
        {"201 skeleton bones", Bytes().i32(2).append(good).append(SkeletonEntry(v, 1, 201, 0)), 1,
         "[Client] skeleton rigid body count out of range error."},
        {"negative skeleton bones", Bytes().i32(2).append(good).i32(2).str("S").i32(1).i32(-1), 1,
         "[Client] skeleton rigid body count out of range error."},
        {"33 plate channels", Bytes().i32(2).append(good).append(ForcePlateEntry(1, std::vector<std::string>(33, "c"))),
         1, "[Client] channel count out of range error."},
        {"33 device channels", Bytes().i32(2).append(good).append(DeviceEntry(1, std::vector<std::string>(33, "c"))), 1,
         "[Client] channel count out of range error."},
        {"negative device channels", Bytes().i32(1).i32(4).i32(1).str("D").str("L").i32(0).i32(0).i32(-1), 0,
         "[Client] channel count out of range error."},
        {"negative marker set markers", Bytes().i32(2).append(good).i32(0).str("S").i32(-1), 1,
         "[Client] marker count out of range error."},
        {"marker set markers beyond the payload", Bytes().i32(1).i32(0).str("S").i32(1000000).str("a"), 0, bytes},
        {"negative body markers", Bytes().i32(2).append(good).i32(1).str("B").i32(1).i32(0).zeros(12).i32(-1), 1,
         "[Client] marker count out of range error."},
        {"body markers beyond the payload",
         Bytes().i32(1).i32(1).str("B").i32(1).i32(0).zeros(12).i32(0x7FFFFFFF).zeros(32), 0, bytes},
        {"name without its NUL", Bytes().i32(2).append(good).i32(0).u8('S'), 1, bytes},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        List list = Unpack(c.payload, v);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->count, c.count);
        for (int i = 0; i < c.count; ++i)
            EXPECT_NE(list->descriptions[i].data, nullptr);
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.message});
        EXPECT_TRUE(log.allErrors());
    }
    LogCapture log;
    List list = Unpack(fullSkeleton, v); // 200 bones and 32 channels still fit
    ASSERT_EQ(list->count, 1);
    EXPECT_EQ(Data<sSkeletonDescription>(*list, 0).rigidBodyCount, 200);
    // Assigning the new list releases the skeleton list first, so no reference into the old one
    // may be used after this.
    list = Unpack(Bytes().i32(1).append(DeviceEntry(1, std::vector<std::string>(32, "c"))), v);
    ASSERT_EQ(list->count, 1);
    EXPECT_TRUE(log.texts().empty());
}

// What a set may make the client hold grows with its bytes: sets a real scene sends decode
// whole; a few bytes that would be held as megabytes (empty marker names, empty skeletons) end
// the list where the budget runs out, keeping the entries before, with an Error line.
TEST(DescriptionUnpack, WhatASetHoldsIsBoundedByItsBytes)
{
    const ProtocolVersion v{3, 1};
    const char* tooLarge = "[Client] description set too large for its";
    // Each skeleton without bones takes 17 bytes: type, "Skel" with its NUL, id and bone count.
    // Two hundred of them with the leading count make 3404 bytes.
    auto skeletons = [&](int count, int bones) {
        Bytes b;
        b.i32(count);
        for (int i = 0; i < count; ++i)
            b.append(SkeletonEntry(v, i + 1, bones, 2));
        return b;
    };
    // The kept entries are given as a range because the point where the budget runs out depends on
    // the size of the records. For the empty skeletons it is enough that at least one is kept and
    // at least one refused.
    struct Case {
        const char* name;
        Bytes payload;
        int32_t minCount, maxCount; // entries kept
        bool refused;
    };
    // An empty name costs one byte on the wire but 264 bytes once held, so these 65521 names would
    // take about 17.3 million bytes. The limit checked below comes to about 4.2 million for that
    // payload, so this set must be refused and the small one before it kept.
    std::vector<std::string> empty(65521);
    std::vector<std::string> named;
    for (int i = 0; i < 100; ++i)
        named.push_back("Set_Marker" + std::to_string(i));
    // The counterpart that must pass: 2000 marker names at 264 bytes hold about 528,000 bytes, and
    // their longer texts also add to the payload. A budget made too tight would fail here.
    Bytes scene;
    scene.i32(40);
    for (int i = 0; i < 20; ++i)
        scene.append(MarkerSetEntry("Set" + std::to_string(i), named));
    for (int i = 0; i < 20; ++i)
        scene.append(SkeletonEntry(v, i + 1, 25, 3));
    Bytes emptyNames = Bytes().i32(2).append(MarkerSetEntry("first", {"a", "b"})).append(MarkerSetEntry("", empty));
    const Case cases[] = {
        {"a real scene: 20 sets of 100 markers, 20 skeletons of 25 bones", scene, 40, 40, false},
        {"64 KB of empty marker names", emptyNames, 1, 1, true},
        {"200 empty skeletons in a few kilobytes", skeletons(200, 0), 1, 199, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const List list = Unpack(c.payload, v);
        ASSERT_TRUE(list);
        EXPECT_GE(list->count, c.minCount);
        EXPECT_LE(list->count, c.maxCount);
        size_t refusals = 0;
        // rfind with position 0 can match only at the start, so this counts the lines that begin
        // with the text. The rest of the message is left open.
        for (const std::string& text : log.texts())
            refusals += text.rfind(tooLarge, 0) == 0 ? 1 : 0;
        EXPECT_EQ(refusals, c.refused ? 1u : 0u);
        // What the kept entries hold stays within the floor and 32 bytes a payload byte.
        size_t held = 0;
        for (int i = 0; i < list->count; ++i) {
            const sDataDescription& entry = list->descriptions[i];
            // An estimate of the memory held: a marker costs an 8-byte pointer and a 256-byte
            // name, while a skeleton costs the same whatever its bone count. Changing the size of
            // the name field means changing the 256 here.
            if (entry.type == DescriptionType_MarkerSet)
                held += sizeof(sMarkerSetDescription) +
                        static_cast<size_t>(Data<sMarkerSetDescription>(*list, i).markerCount) * (8 + 256);
            else if (entry.type == DescriptionType_Skeleton)
                held += sizeof(sSkeletonDescription);
        }
        // The floor is 2 MiB. For the 3404 bytes of empty skeletons the limit is 2097152 + 108928
        // = 2206080 bytes.
        EXPECT_LE(held, (size_t(2) << 20) + 32 * c.payload.b.size());
    }
}

TEST(DescriptionUnpack, LongTextsAreCutToTheirFields)
{
    const ProtocolVersion v{3, 1};
    // Both texts are well past their limits. Names and channel names keep 255 characters, while
    // the name and label of a device keep 127, so the same cut cannot be used for all of them.
    const std::string name(300, 'n');
    const std::string label(200, 'l');
    Bytes payload = Bytes().i32(3).append(MarkerSetEntry(name, {name}));
    payload.i32(DescriptionType_Device).i32(1).str(label).str(label).i32(0).i32(0).i32(1).str(name);
    payload.append(RigidBodyEntry(v, 3, 0));
    LogCapture log;
    List list = Unpack(payload, v);
    ASSERT_EQ(list->count, 3);
    EXPECT_EQ(std::string(Data<sMarkerSetDescription>(*list, 0).name), name.substr(0, 255));
    EXPECT_EQ(std::string(Data<sMarkerSetDescription>(*list, 0).markerNames[0]), name.substr(0, 255));
    const auto& device = Data<sDeviceDescription>(*list, 1);
    EXPECT_EQ(std::string(device.name), label.substr(0, 127));
    EXPECT_EQ(std::string(device.label), label.substr(0, 127));
    EXPECT_EQ(std::string(device.channelNames[0]), name.substr(0, 255));
    EXPECT_EQ(Data<sRigidBodyDescription>(*list, 2).id, 3); // the reader kept its place
    // The first cut of each entry is told, naming the entry: two names that differ only past
    // the cut come back equal, which an application that finds bodies by name must know.
    const std::string kept40 = name.substr(0, 40);
    // Five texts are cut but two lines are expected, one for each entry and about its first long
    // text. The message quotes the first 40 characters, and the entry number counts from 0. The
    // rigid body has nothing cut and adds no line.
    EXPECT_EQ(log.texts(),
              (std::vector<std::string>{
                  "[Client] Data description 0 (marker set): a name longer than 255 characters was cut to fit: \"" +
                      kept40 + "...\"",
                  "[Client] Data description 1 (device): a name longer than 127 characters was cut to fit: \"" +
                      label.substr(0, 40) + "...\""}));
}

TEST(DescriptionUnpack, EveryKindOfCutTextIsToldOncePerEntry)
{
    const ProtocolVersion v{3, 1};
    // The lengths sit right at the limits: 256 and 128 are one character too long, and 255 is the
    // longest name that must pass without a line.
    const std::string longName(256, 'n'), longLabel(128, 'l'), fits(255, 'f');
    Bytes plate = ForcePlateEntry(4, {longName});
    const std::string plateLabel = "Plate";
    Bytes longPlate; // the same plate with a label one character too long
    longPlate.b.assign(plate.b.begin(), plate.b.begin() + 8);
    longPlate.str(longLabel);
    // The first 8 bytes, type and id, were copied above. The rest continues after the old label,
    // which is 5 characters and a NUL, so from byte 14 on. A change to the order of fields in
    // ForcePlateEntry breaks these offsets.
    longPlate.b.insert(longPlate.b.end(), plate.b.begin() + 8 + plateLabel.size() + 1, plate.b.end());
    struct Case {
        Bytes entry;
        const char* told; // null: nothing cut
    };
    const Case cases[] = {
        {MarkerSetEntry(fits, {fits}), nullptr},
        {ForcePlateEntry(4, {fits}), nullptr},
        {MarkerSetEntry(longName, {"a"}), "marker set): a name longer than 255"},
        {MarkerSetEntry("S", {"a", longName, longName}), "marker set): a marker name longer than 255"},
        {longPlate, "force plate): a label longer than 127"}, // and its channel name: told once
        {plate, "force plate): a channel name longer than 255"},
        {Bytes().i32(DescriptionType_Device).i32(1).str("d").str(longLabel).i32(0).i32(0).i32(0),
         "device): a label longer than 127"},
        {DeviceEntry(5, {"a", longName}), "device): a channel name longer than 255"},
        {Bytes().i32(DescriptionType_RigidBody).append(RigidBodyBody(v, longName, 1, -1, 0)),
         "rigid body): a name longer than 255"},
        {Bytes().i32(DescriptionType_Skeleton).str(longName).i32(3).i32(0), "skeleton): a name longer than 255"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        LogCapture log;
        // A plain body goes first, so the entry under test has number 1. The line must name that
        // number, which a message that always said 0 would fail.
        List list = Unpack(Bytes().i32(2).append(RigidBodyEntry(v, 9, 0)).append(c.entry), v);
        ASSERT_EQ(list->count, 2);
        const auto& lines = LogCapture::lines();
        if (!c.told) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        // A cut text is a warning and not an error, because the entry is still delivered.
        EXPECT_EQ(lines[0].level, Verbosity_Warning);
        // The expected text is joined to the common start of the line and compared from position
        // 0; what follows it, such as the quoted name, is not checked.
        EXPECT_EQ(lines[0].text.rfind(std::string("[Client] Data description 1 (") + c.told, 0), 0u) << lines[0].text;
    }
}

TEST(DescriptionUnpack, NullPayloadGivesNoList)
{
    // Calls the decoder directly because the helper above replaces the pointer with its own copy.
    // A null payload gives no list at all, unlike an empty one, which gives a list with count 0.
    EXPECT_EQ(tavlex::UnpackDataDescriptions(nullptr, 10, {3, 1}), nullptr);
}

TEST(DescriptionUnpack, OutOfMemoryKeepsTheEntriesBefore)
{
    const ProtocolVersion v{3, 1};
    const Bytes payload = Bytes()
                              .i32(3)
                              .append(MarkerSetEntry("S", {"a", "b"}))
                              .append(RigidBodyEntry(v, 1, 2))
                              .append(SkeletonEntry(v, 2, 2, 1));
    // Allocations in order: list; set, names array, one block for both names; body, one block
    // for its offsets and labels; skeleton, 2 x (one block for a bone's offsets and labels).
    struct {
        // The pairs follow from the order above. Failing allocation 4 leaves a set without its
        // names, so nothing is kept; failing 5 or 6 keeps the set; failing 7 or 9 keeps the set
        // and the body. An entry that got some of its memory must not be counted. Changing how the
        // decoder allocates means renumbering these.
        int nth;
        int count;
    } const cases[] = {{2, 0}, {4, 0}, {5, 1}, {6, 1}, {7, 2}, {9, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nth);
        LogCapture log;
        // The countdown is shared state that picks which allocation fails. The payload copy in
        // Unpack is not counted, so number 1 is the list.
        tavlex::AllocationFailureCountdown() = c.nth;
        List list = Unpack(payload, v);
        // Switched off before the first assertion, since a failed ASSERT returns at once and would
        // otherwise leave the countdown set for later tests.
        tavlex::AllocationFailureCountdown() = 0;
        ASSERT_TRUE(list);
        EXPECT_EQ(list->count, c.count);
        EXPECT_EQ(log.texts(), std::vector<std::string>{"[Client] out of memory for data descriptions."});
    }
    tavlex::AllocationFailureCountdown() = 1;
    EXPECT_EQ(Unpack(payload, v), nullptr); // no memory for the list itself: no list
    tavlex::AllocationFailureCountdown() = 0;
}

TEST(DescriptionRelease, ReleasesEverythingTheListOwns)
{
    // Releasing null is allowed and reports success, so callers may pass on a failed unpack
    // without checking it.
    EXPECT_EQ(TavlexHelper::FreeDescriptions(nullptr), ResultCode_OK);
    const ProtocolVersion v{3, 1};
    // Every owner of heap arrays, and an unknown entry; the leak checker of the sanitizer build
    // reports anything left behind.
    const Bytes payload = Bytes()
                              .i32(5)
                              .append(MarkerSetEntry("S", {"a", "b", "c"}))
                              .append(RigidBodyEntry(v, 1, 3))
                              .append(SkeletonEntry(v, 2, 4, 2))
                              .append(MarkerSetEntry("Empty", {}))
                              .i32(42);
    // Held as a raw pointer, not as a List, because the test releases it itself through the C
    // function below; an owning pointer would release it a second time.
    sDataDescriptions* list = tavlex::UnpackDataDescriptions(payload.data(), payload.size(), v);
    ASSERT_NE(list, nullptr);
    // The last entry is nothing but type code 42, and it still counts. The release therefore meets
    // an entry with null data, as well as a marker set that has no names.
    ASSERT_EQ(list->count, 5);
    EXPECT_EQ(Tavlex_FreeDescriptions(list), ResultCode_OK);
}
