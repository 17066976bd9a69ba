// The encoder against byte tables written out by hand, and the simulated scene's sanity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "TavlexEncoder.h"
#include "TavlexSimWorld.h"

namespace {

using namespace tavlexsim;
using Bytes = std::vector<uint8_t>;

// Joins the parts in the order given, with nothing between them. The tables below call it while
// the file's constants are being initialized, which happens in order of definition, so a piece
// must be defined above the tables that use it.
Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}
// Takes a number of bytes, not of fields: three zero floats are Zeros(12).
Bytes Zeros(size_t n) { return Bytes(n, 0); }

// ---- One small frame with every section filled ---------------------------------------------

SimFrame SmallFrame()
{
    // The floats here are exact in binary, so the expected bytes need no rounding. A change to any
    // value must be repeated in the matching table below.
    SimFrame f;
    f.frameNumber = 7;
    f.markerSets = {{"A", {{1.0f, 2.0f, 3.0f}}}};
    f.otherMarkers = {{-1.0f, 0.5f, 4.0f}};
    SimRigidBody body;
    body.id = 5;
    body.x = 1.0f, body.y = 2.0f, body.z = 3.0f;
    body.qx = 0.0f, body.qy = 0.0f, body.qz = 0.0f, body.qw = 1.0f;
    body.auxValue = 0.5f;
    body.flags = 1;
    body.legacyMarkers = {{4.0f, 4.0f, 4.0f}};
    // Ids and values are lists parallel to legacyMarkers, matched by index.
    body.legacyMarkerIds = {9};
    body.legacyMarkerValues = {0.5f};
    f.rigidBodies = {body};
    // Position and rotation are left at their defaults. kBonePose relies on these being zero with
    // qw = 1.
    SimRigidBody bone;
    bone.id = 3;
    bone.auxValue = -1.0f;
    // Both bytes are nonzero, so swapped bytes or a lost high byte would show up.
    bone.flags = 0x8001;
    f.skeletons = {{2, {bone}}};
    // In order: id, x, y, z, aux value, flags and second aux value. The flags and the second aux
    // value reach the wire only in later generations.
    f.labeledMarkers = {{0x00010002, 0.5f, 1.0f, 2.0f, 1.5f, 0x0304, 2.0f}};
    f.forcePlates = {{1, {{1.0f}}}};
    // The second channel has no values on purpose; it must still go out with its own count of 0.
    f.devices = {{2, {{0.5f, 4.0f}, {}}}};
    f.legacyLatency = 3.0f;
    f.timecode = 0x01020304;
    f.timecodeSubframe = 5;
    // 1.5 is exact both as float and as double, so one frame serves the versions with 32-bit and
    // with 64-bit time.
    f.timestamp = 1.5;
    f.hostTimestamps = {0x1122334455667788ull, 2, 3};
    f.flags = 0xA55A;
    f.trailer = 0xDEADBEEF;
    return f;
}

// The pieces of SmallFrame's payload, byte for byte, one field per row. Floats used: 0.5 = 3F000000,
// 1 = 3F800000, 1.5 = 3FC00000, 2 = 40000000, 3 = 40400000, 4 = 40800000, -1 = BF800000.
// clang-format off
const Bytes kFrameNumber = {0x07, 0, 0, 0};
// Numbers are little-endian and names end with a NUL instead of carrying a length.
const Bytes kMarkerSets = {
    0x01, 0, 0, 0,                                   // marker set count 1
    'A', 0,                                          // name
    0x01, 0, 0, 0,                                   // marker count 1
    0, 0, 0x80, 0x3F,  0, 0, 0, 0x40,  0, 0, 0x40, 0x40, // 1 2 3
};
const Bytes kOtherMarkers = {
    0x01, 0, 0, 0,                                   // other marker count 1
    0, 0, 0x80, 0xBF,  0, 0, 0, 0x3F,  0, 0, 0x80, 0x40, // -1 0.5 4
};
// Holds the section count as well as the start of the one item, so the item begins at offset 4 and
// its pose takes 4 + 12 + 16 = 32 bytes.
const Bytes kBodyPose = {
    0x01, 0, 0, 0,                                   // rigid body count 1
    0x05, 0, 0, 0,                                   // id 5
    0, 0, 0x80, 0x3F,  0, 0, 0, 0x40,  0, 0, 0x40, 0x40, // x y z = 1 2 3
    0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0x80, 0x3F, // qx qy qz qw = 0 0 0 1
};
// The marker data is kept apart from the pose because 1.x carries positions only, 2.x adds ids and
// values, and 3.x has none of it, not even the count.
const Bytes kBodyLegacyPositions = {
    0x01, 0, 0, 0,                                   // marker count k = 1
    0, 0, 0x80, 0x40,  0, 0, 0x80, 0x40,  0, 0, 0x80, 0x40, // 4 4 4
};
// With more than one marker, all ids come first and then all values; they are not interleaved.
const Bytes kBodyLegacyIdsValues = {
    0x09, 0, 0, 0,                                   // marker id 9
    0, 0, 0, 0x3F,                                   // marker value 0.5
};
const Bytes kBodyAux = {0, 0, 0, 0x3F};              // 0.5
const Bytes kBodyFlags = {0x01, 0x00};
const Bytes kSkeletonHead = {
    0x01, 0, 0, 0,                                   // skeleton count 1
    0x02, 0, 0, 0,                                   // id 2
    0x01, 0, 0, 0,                                   // bone count 1
};
// The 24 zero bytes are six floats, x y z and qx qy qz, so the bone's pose has the same 32-byte
// layout as a rigid body's.
const Bytes kBonePose = Cat({{0x03, 0, 0, 0}, Zeros(24), {0, 0, 0x80, 0x3F}}); // id 3 at 0 0 0, qw 1
// In 2.x a bone without markers still sends this count.
const Bytes kBoneNoMarkers = {0, 0, 0, 0};           // k = 0
const Bytes kBoneAux = {0, 0, 0x80, 0xBF};           // -1
const Bytes kBoneFlags = {0x01, 0x80};               // 0x8001
// The part that all versions with labeled markers share. Flags and the second aux value are
// appended to the item by later generations, so they are separate pieces.
const Bytes kLabeled = {
    0x01, 0, 0, 0,                                   // labeled marker count 1
    0x02, 0, 0x01, 0,                                // id 0x00010002
    0, 0, 0, 0x3F,  0, 0, 0x80, 0x3F,  0, 0, 0, 0x40,    // 0.5 1 2
    0, 0, 0xC0, 0x3F,                                // aux 1.5
};
const Bytes kLabeledFlags = {0x04, 0x03};            // 0x0304
const Bytes kLabeledAux2 = {0, 0, 0, 0x40};          // 2
const Bytes kForcePlates = {
    0x01, 0, 0, 0,                                   // plate count 1
    0x01, 0, 0, 0,                                   // id 1
    0x01, 0, 0, 0,                                   // channel count 1
    0x01, 0, 0, 0,  0, 0, 0x80, 0x3F,                // 1 value: 1
};
const Bytes kDevices = {
    0x01, 0, 0, 0,                                   // device count 1
    0x02, 0, 0, 0,                                   // id 2
    0x02, 0, 0, 0,                                   // channel count 2
    0x02, 0, 0, 0,  0, 0, 0, 0x3F,  0, 0, 0x80, 0x40,    // 2 values: 0.5 4
    0, 0, 0, 0,                                      // 0 values
};
// A float. 3.x frames leave it out and go from the devices straight to the timecode.
const Bytes kLatency = {0, 0, 0x40, 0x40};           // 3
const Bytes kTimecode = {
    0x04, 0x03, 0x02, 0x01,                          // timecode 0x01020304
    0x05, 0, 0, 0,                                   // subframe 5
};
const Bytes kTimestamp32 = {0, 0, 0xC0, 0x3F};       // 1.5 as float
// As a double, 1.5 is 0x3FF8000000000000, written low byte first.
const Bytes kTimestamp64 = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}; // 1.5 as double
const Bytes kHostTimestamps = {
    0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // 0x1122334455667788
    0x02, 0, 0, 0, 0, 0, 0, 0,
    0x03, 0, 0, 0, 0, 0, 0, 0,
};
const Bytes kFlagsTrailer = {
    0x5A, 0xA5,                                      // flags 0xA55A
    0xEF, 0xBE, 0xAD, 0xDE,                          // trailer 0xDEADBEEF
};
// clang-format on

// Rigid body items per generation: 40 + 12 k (1.x), 40 + 20 k (2.0-2.5), 42 + 20 k (2.6-2.x), 38 (3.x).
const Bytes kBody1 = Cat({kBodyPose, kBodyLegacyPositions, kBodyAux});
const Bytes kBody20 = Cat({kBodyPose, kBodyLegacyPositions, kBodyLegacyIdsValues, kBodyAux});
// Adding flags at the end of the section works because it holds a single item. With two bodies,
// each item would need its own flags before the next one starts.
const Bytes kBody26 = Cat({kBody20, kBodyFlags});
const Bytes kBody3 = Cat({kBodyPose, kBodyAux, kBodyFlags});
const Bytes kSkeletons20 = Cat({kSkeletonHead, kBonePose, kBoneNoMarkers, kBoneAux});
const Bytes kSkeletons26 = Cat({kSkeletons20, kBoneFlags});
// Unlike the 2.x forms, there is no marker count between the pose and the aux value.
const Bytes kSkeletons3 = Cat({kSkeletonHead, kBonePose, kBoneAux, kBoneFlags});
const Bytes kLabeled23 = kLabeled;
const Bytes kLabeled26 = Cat({kLabeled, kLabeledFlags});
const Bytes kLabeled3 = Cat({kLabeled, kLabeledFlags, kLabeledAux2});

// These sections open the frame unchanged in all the versions tested here.
const Bytes kHead = Cat({kFrameNumber, kMarkerSets, kOtherMarkers});
// The two tails differ only in the width of the timestamp, which makes this one 4 bytes shorter.
const Bytes kTail32 = Cat({kLatency, kTimecode, kTimestamp32, kFlagsTrailer});
const Bytes kTail64 = Cat({kLatency, kTimecode, kTimestamp64, kFlagsTrailer});

// One version with the bytes expected for it; the description test uses it too.
struct FrameCase {
    ProtocolVersion version;
    Bytes expected;
};

const std::vector<FrameCase>& FrameCases()
{
    // Each table adds what its version brings: skeletons in 2.1, labeled markers in 2.3, flags in
    // 2.6, 64-bit time in 2.7 and force plates in 2.9. 3.0 drops the legacy marker data and the
    // latency, and adds devices, host timestamps and the second aux value.
    static const Bytes v1 = Cat({kHead, kBody1, kTail32});
    static const Bytes v20 = Cat({kHead, kBody20, kTail32});
    static const Bytes v21 = Cat({kHead, kBody20, kSkeletons20, kTail32});
    static const Bytes v23 = Cat({kHead, kBody20, kSkeletons20, kLabeled23, kTail32});
    static const Bytes v26 = Cat({kHead, kBody26, kSkeletons26, kLabeled26, kTail32});
    static const Bytes v27 = Cat({kHead, kBody26, kSkeletons26, kLabeled26, kTail64});
    static const Bytes v29 = Cat({kHead, kBody26, kSkeletons26, kLabeled26, kForcePlates, kTail64});
    static const Bytes v3 = Cat({kHead, kBody3, kSkeletons3, kLabeled3, kForcePlates, kDevices, kTimecode, kTimestamp64,
                                 kHostTimestamps, kFlagsTrailer});
    // Both sides of the changes within 2.x are covered, such as 2.5 and 2.6. 2.12 shows that the
    // minor version is compared as a number, so 12 comes after 9, and 4.0 gets the 3.x layout.
    // Being static, the list can be returned by reference and outlives the call.
    static const std::vector<FrameCase> cases = {
        {{1, 0}, v1},  {{1, 9}, v1},   {{2, 0}, v20}, {{2, 1}, v21}, {{2, 2}, v21},
        {{2, 3}, v23}, {{2, 5}, v23},  {{2, 6}, v26}, {{2, 7}, v27}, {{2, 8}, v27},
        {{2, 9}, v29}, {{2, 12}, v29}, {{3, 0}, v3},  {{3, 1}, v3},  {{4, 0}, v3},
    };
    return cases;
}

TEST(Encoder, FrameBytesPerGeneration)
{
    const SimFrame frame = SmallFrame();
    for (const FrameCase& c : FrameCases()) {
        SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
        EXPECT_EQ(EncodeFrame(frame, c.version), c.expected);
        // The buffer has exactly the size expected, so success also shows that no spare room is
        // asked for.
        Bytes buffer(c.expected.size());
        EXPECT_EQ(EncodeFrameInto(frame, c.version, buffer.data(), buffer.size()), c.expected.size());
        EXPECT_EQ(buffer, c.expected);
        // One byte short of room is refused, not cut.
        EXPECT_EQ(EncodeFrameInto(frame, c.version, buffer.data(), buffer.size() - 1), 0u);
    }
}

TEST(Encoder, EmptyFramePerGeneration)
{
    // Every section empty: only the counts a version carries, and its tail.
    SimFrame f;
    // A negative number checks the two's complement form: -2 goes out as FE FF FF FF.
    f.frameNumber = -2;
    f.flags = 0x0102;
    f.trailer = 0x0A0B0C0D;
    // The three counts are those of marker sets, other markers and rigid bodies, which even 1.x
    // carries.
    const Bytes counts1 = Cat({{0xFE, 0xFF, 0xFF, 0xFF}, Zeros(12)}); // frame number, 3 counts
    const Bytes tail32 = Zeros(4 + 8 + 4);                            // float, timecode, 32-bit time
    const Bytes tail64 = Zeros(4 + 8 + 8);
    const Bytes end = {0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A};
    // Each further group of four zeros is the count of one more section: skeletons from 2.1,
    // labeled markers from 2.3, force plates from 2.9 and devices from 3.0. The 3.0 tail has no
    // latency, so it is 8 for the timecode, 8 for the time and 24 for three host timestamps.
    const std::vector<FrameCase> cases = {
        {{1, 2}, Cat({counts1, tail32, end})},
        {{2, 0}, Cat({counts1, tail32, end})},
        {{2, 2}, Cat({counts1, Zeros(4), tail32, end})},
        {{2, 4}, Cat({counts1, Zeros(8), tail32, end})},
        {{2, 6}, Cat({counts1, Zeros(8), tail32, end})},
        {{2, 8}, Cat({counts1, Zeros(8), tail64, end})},
        {{2, 9}, Cat({counts1, Zeros(12), tail64, end})},
        {{3, 0}, Cat({counts1, Zeros(16), Zeros(8 + 8 + 24), end})},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
        EXPECT_EQ(EncodeFrame(f, c.version), c.expected);
    }
}

TEST(Encoder, ItemSizesMatchTheFormat)
{
    // The hand-written pieces agree with the item sizes of the format (k = 1 marker here).
    EXPECT_EQ(kBody1.size() - 4, 40u + 12u);
    // Taking off 4 removes the section count. The fixed 40 is pose 32, marker count 4 and aux 4;
    // each marker costs 12 for its position, 4 for its id and 4 for its value.
    EXPECT_EQ(kBody20.size() - 4, 40u + 20u);
    EXPECT_EQ(kBody26.size() - 4, 42u + 20u);
    // Pose 32, aux 4 and flags 2.
    EXPECT_EQ(kBody3.size() - 4, 38u);
    EXPECT_EQ(kLabeled23.size() - 4, 20u);
    EXPECT_EQ(kLabeled26.size() - 4, 22u);
    EXPECT_EQ(kLabeled3.size() - 4, 26u);
    // Id and channel count make 8, then 4 for the channel's value count and 4 for its one value.
    EXPECT_EQ(kForcePlates.size() - 4, 8u + 4u + 4u);
    EXPECT_EQ(kDevices.size() - 4, 8u + 2 * 4u + 2 * 4u);
}

// ---- Descriptions ------------------------------------------------------------------------------

SimDescriptions SmallDescriptions()
{
    // One entry of each kind, in the order of their type codes. EmptyListsAndTypeCodes and
    // kDescCount depend on this order and number.
    SimDescriptions d;
    d.entries.push_back(SimMarkerSetDescription{"M", {"a", "bc"}});
    // After the name come id, parent id and the three offsets, then marker positions and marker
    // labels as parallel lists.
    d.entries.push_back(SimRigidBodyDescription{"R", 1, -1, 1.0f, 2.0f, 3.0f, {{0.5f, 0.0f, -1.0f}}, {7}});
    d.entries.push_back(SimSkeletonDescription{"S", 2, {SimRigidBodyDescription{"B", 0x10001, 2, 0, 0, 0, {}, {}}}});
    SimForcePlateDescription plate;
    plate.id = 3;
    plate.label = "P";
    // Setting the first or last element of these arrays, with zeros elsewhere, shows an array
    // written too short, too long or shifted: matrix[143] and corners[11] are the last ones.
    plate.geometry[0] = 1.0f;
    plate.matrix[0] = 2.0f;
    plate.matrix[143] = -1.0f;
    plate.corners[11] = 0.5f;
    plate.plateCode = 4;
    plate.channelCode = 5;
    plate.channelNames = {"Fx"};
    d.entries.push_back(plate);
    d.entries.push_back(SimDeviceDescription{6, "D", "L", 7, 8, {"c1", "c2"}});
    d.entries.push_back(SimUnknownDescription{9, {0xAB}});
    return d;
}

// clang-format off
const Bytes kDescCount = {0x06, 0, 0, 0};
const Bytes kDescMarkerSet = {
    0, 0, 0, 0,                                      // type 0
    'M', 0,                                          // name
    0x02, 0, 0, 0,                                   // marker count 2
    'a', 0,  'b', 'c', 0,                            // marker names
};
// The rigid body is cut into pieces because 1.x has no name and only 3.x has the marker list.
const Bytes kDescRigidType = {0x01, 0, 0, 0};
const Bytes kDescRigidName = {'R', 0};
const Bytes kDescRigidFixed = {
    0x01, 0, 0, 0,                                   // id 1
    0xFF, 0xFF, 0xFF, 0xFF,                          // parent -1
    0, 0, 0x80, 0x3F,  0, 0, 0, 0x40,  0, 0, 0x40, 0x40, // offset 1 2 3
};
const Bytes kDescRigidMarkers = {
    0x01, 0, 0, 0,                                   // marker count 1
    0, 0, 0, 0x3F,  0, 0, 0, 0,  0, 0, 0x80, 0xBF,       // 0.5 0 -1
    0x07, 0, 0, 0,                                   // label 7
};
// The bones follow the body count directly, without a type code of their own.
const Bytes kDescSkeletonHead = {
    0x02, 0, 0, 0,                                   // type 2
    'S', 0,                                          // name
    0x02, 0, 0, 0,                                   // id 2
    0x01, 0, 0, 0,                                   // body count 1
};
const Bytes kDescBoneName = {'B', 0};
const Bytes kDescBoneFixed = Cat({{0x01, 0, 0x01, 0,  // id 0x10001
                                   0x02, 0, 0, 0},    // parent 2
                                  Zeros(12)});        // offset 0 0 0
const Bytes kDescBoneMarkers = {0, 0, 0, 0};         // marker count 0
// The zeros fill up the float arrays around the values that are set: 1 + 4 = 5 for geometry, 1 +
// 142 + 1 = 144 for the matrix and 11 + 1 = 12 for the corners.
const Bytes kDescForcePlate = Cat({
    {0x03, 0, 0, 0},                                 // type 3
    {0x03, 0, 0, 0},                                 // id 3
    {'P', 0},                                        // label
    {0, 0, 0x80, 0x3F}, Zeros(4 * 4),                // geometry 1 0 0 0 0
    {0, 0, 0, 0x40}, Zeros(142 * 4), {0, 0, 0x80, 0xBF}, // matrix: [0] 2, [143] -1
    Zeros(11 * 4), {0, 0, 0, 0x3F},                  // corners: [11] 0.5
    {0x04, 0, 0, 0},                                 // plate code 4
    {0x05, 0, 0, 0},                                 // channel code 5
    {0x01, 0, 0, 0},                                 // channel count 1
    {'F', 'x', 0},
});
const Bytes kDescDevice = {
    0x04, 0, 0, 0,                                   // type 4
    0x06, 0, 0, 0,                                   // id 6
    'D', 0,                                          // name
    'L', 0,                                          // label
    0x07, 0, 0, 0,                                   // device code 7
    0x08, 0, 0, 0,                                   // channel code 8
    0x02, 0, 0, 0,                                   // channel count 2
    'c', '1', 0,  'c', '2', 0,
};
const Bytes kDescUnknown = {0x09, 0, 0, 0, 0xAB};    // type 9, then its body as given
// clang-format on

TEST(Encoder, DescriptionBytesPerMajorVersion)
{
    // These three kinds look the same in each version tested.
    const Bytes common = Cat({kDescForcePlate, kDescDevice, kDescUnknown});
    // 1.x leaves out the names of both rigid bodies and bones, but keeps those of marker sets and
    // skeletons.
    const Bytes v1 =
        Cat({kDescCount, kDescMarkerSet, kDescRigidType, kDescRigidFixed, kDescSkeletonHead, kDescBoneFixed, common});
    const Bytes v2 = Cat({kDescCount, kDescMarkerSet, kDescRigidType, kDescRigidName, kDescRigidFixed,
                          kDescSkeletonHead, kDescBoneName, kDescBoneFixed, common});
    const Bytes v3 =
        Cat({kDescCount, kDescMarkerSet, kDescRigidType, kDescRigidName, kDescRigidFixed, kDescRigidMarkers,
             kDescSkeletonHead, kDescBoneName, kDescBoneFixed, kDescBoneMarkers, common});
    // Only the major version changes a description; the minor never does.
    const std::vector<FrameCase> cases = {{{1, 0}, v1}, {{1, 9}, v1}, {{2, 0}, v2}, {{2, 9}, v2},
                                          {{3, 0}, v3}, {{3, 1}, v3}, {{4, 2}, v3}};
    const SimDescriptions descriptions = SmallDescriptions();
    // Guards the hand-counted zeros: type, id, label, 5 geometry floats, 144 matrix floats, 12
    // corner floats, three integers and "Fx" with its NUL make 669 bytes.
    EXPECT_EQ(kDescForcePlate.size(), 4u + 4u + 2u + 20u + 576u + 48u + 12u + 3u);
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
        EXPECT_EQ(EncodeDescriptions(descriptions, c.version), c.expected);
    }
}

TEST(Encoder, EmptyListsAndTypeCodes)
{
    // An empty list is a valid payload of four zero bytes. An empty result is something else: it
    // reports a payload that does not fit.
    EXPECT_EQ(EncodeDescriptions({}, {3, 1}), (Bytes{0, 0, 0, 0}));
    const SimDescriptions d = SmallDescriptions();
    // The last entry is of unknown kind, so its code is the 9 stored in it and not its position 5.
    const std::vector<int32_t> codes = {0, 1, 2, 3, 4, 9};
    for (size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ(DescriptionTypeCode(d.entries[i]), codes[i]);
    // A 3.x rigid body without markers carries only the zero count.
    SimDescriptions bare;
    bare.entries.push_back(SimRigidBodyDescription{"", 0, 0, 0, 0, 0, {}, {}});
    // Count 1, type 1 and the NUL of the empty name, then 24 zeros: id 4, parent 4, offset 12 and
    // marker count 4.
    EXPECT_EQ(EncodeDescriptions(bare, {3, 0}), Cat({{1, 0, 0, 0, 1, 0, 0, 0, 0}, Zeros(24)}));
}

TEST(Encoder, PayloadLimitIsSixteenBits)
{
    // An empty 3.x frame is 78 bytes; one marker set with a name of L characters and no markers
    // adds L + 5, each other marker 12: 78 + 4 + 5 + 12 * 5454 = 65535.
    SimFrame f;
    f.markerSets = {{"abcd", {}}};
    f.otherMarkers.resize(5454);
    EXPECT_EQ(EncodeFrame(f, {3, 1}).size(), kMaxPayloadBytes);
    // One more character makes 65536 bytes, which the 16-bit count cannot hold. The whole frame is
    // refused, not shortened.
    f.markerSets[0].name = "abcde";
    EXPECT_TRUE(EncodeFrame(f, {3, 1}).empty());
    // With far more room than the frame needs, the 0 must come from the payload limit and not from
    // the buffer size.
    Bytes big(100000);
    EXPECT_EQ(EncodeFrameInto(f, {3, 1}, big.data(), big.size()), 0u);
    EXPECT_EQ(EncodeFrameInto(f, {3, 1}, nullptr, 100), 0u);

    SimDescriptions d;
    // Each name takes 2 bytes with its NUL, so the names alone need 80000.
    d.entries.push_back(SimMarkerSetDescription{"m", std::vector<std::string>(40000, "x")});
    EXPECT_TRUE(EncodeDescriptions(d, {3, 1}).empty());
}

TEST(Encoder, WritesOutOfRangeScenesFaithfully)
{
    // Frames a client must refuse are still encoded as given: 21 markers in a 2.x rigid body.
    SimFrame f;
    SimRigidBody body;
    body.legacyMarkers.resize(21);
    f.rigidBodies = {body};
    const Bytes bytes = EncodeFrame(f, {2, 5});
    // Frame number and three counts, the rigid body item of 460 bytes, the skeleton and labeled
    // marker counts, latency, timecode, subframe and 32-bit time, then flags and trailer: 506 in
    // all.
    ASSERT_EQ(bytes.size(), 4u + 4u + 4u + 4u + (40u + 20u * 21u) + 4u + 4u + 4u + 4u + 4u + 4u + 2u + 4u);
    // The item starts at 16 and its pose takes 32 bytes, so byte 48 is the low byte of the marker
    // count.
    EXPECT_EQ(bytes[16 + 32], 21);
}

TEST(Encoder, MissingLegacyIdsValuesAndLabelsGoOutAsZero)
{
    SimFrame f;
    SimRigidBody body;
    body.legacyMarkers = {{1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f}};
    // Two markers but one id and no values: the marker list decides how many ids and values are
    // written.
    body.legacyMarkerIds = {9};
    f.rigidBodies = {body};
    const Bytes bytes = EncodeFrame(f, {2, 0});
    // Rigid body item at 16: pose 32, k 4, positions 24, then ids 9 0 and values 0 0.
    const Bytes idsValues(bytes.begin() + 16 + 60, bytes.begin() + 16 + 76);
    EXPECT_EQ(idsValues, Cat({{9, 0, 0, 0}, Zeros(12)}));

    SimDescriptions d;
    d.entries.push_back(SimRigidBodyDescription{"", 0, 0, 0, 0, 0, {{}, {}}, {5}});
    const Bytes desc = EncodeDescriptions(d, {3, 0});
    // count 4, type 4, name 1, id..offsets 20, marker count 4, positions 24, labels 5 0.
    const Bytes labels(desc.end() - 8, desc.end());
    EXPECT_EQ(labels, (Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
    // Confirms that the last 8 bytes really are the two labels and that nothing follows them: 65
    // bytes in total.
    EXPECT_EQ(desc.size(), 4u + 4u + 1u + 20u + 4u + 24u + 8u);
}

// ---- The simulated scene ---------------------------------------------------------------------

struct WorldCase {
    const char* name;
    SimWorldConfig config;
};

std::vector<WorldCase> WorldCases()
{
    // Shared by the checks on descriptions and frames; this one has no items at all, so the loops
    // over items run zero times.
    SimWorldConfig empty;
    empty.markerSets = empty.otherMarkers = empty.rigidBodies = empty.skeletons = 0;
    empty.labeledMarkers = empty.forcePlates = empty.devices = 0;
    SimWorldConfig free = SimWorldConfig{};
    free.rigidBodies = 0; // labeled markers drift on their own
    free.frameRate = 1000.0;
    SimWorldConfig odd = SimWorldConfig{};
    odd.bonesPerSkeleton = 3;
    // No markers per body makes the offset, label and id lists empty, which must still match each
    // other.
    odd.markersPerRigidBody = 0;
    odd.channels = 12;
    odd.seed = 77;
    return {{"default", SimWorldConfig{}}, {"R", ReferenceSceneR()}, {"empty", empty}, {"free", free}, {"odd", odd}};
}

// Rotation of v by the unit quaternion (x, y, z, w), written out as the matrix form.
void RotateByQuat(float qx, float qy, float qz, float qw, const double v[3], double out[3])
{
    // Widening to double before multiplying keeps rounding well below the tolerance of the bone
    // check.
    const double x = qx, y = qy, z = qz, w = qw;
    // Valid for unit quaternions only. A quarter turn about z, with z = w = 0.7071, takes (1, 0,
    // 0) to (0, 1, 0): the first row gives 1 - 2 * 0.5 and the second 2 * 0.5.
    out[0] = (1 - 2 * (y * y + z * z)) * v[0] + 2 * (x * y - z * w) * v[1] + 2 * (x * z + y * w) * v[2];
    out[1] = 2 * (x * y + z * w) * v[0] + (1 - 2 * (x * x + z * z)) * v[1] + 2 * (y * z - x * w) * v[2];
    out[2] = 2 * (x * z - y * w) * v[0] + 2 * (y * z + x * w) * v[1] + (1 - 2 * (x * x + y * y)) * v[2];
}

double Norm(float x, float y, float z, float w)
{
    return std::sqrt(double(x) * x + double(y) * y + double(z) * z + double(w) * w);
}

TEST(SimWorld, DescriptionsMatchFrames)
{
    for (const WorldCase& wc : WorldCases()) {
        SCOPED_TRACE(wc.name);
        const SimWorld world(wc.config);
        // Reads the configuration back from the world, because the world may replace values it
        // cannot use.
        const SimWorldConfig& c = world.config();
        const SimFrame f = world.FrameAt(5);
        const std::vector<SimDescription>& e = world.Descriptions().entries;
        // Fatal, since the loops below index the entries without a further check.
        ASSERT_EQ(e.size(), size_t(c.markerSets + c.rigidBodies + c.skeletons + c.forcePlates + c.devices));
        ASSERT_EQ(f.markerSets.size(), size_t(c.markerSets));
        ASSERT_EQ(f.otherMarkers.size(), size_t(c.otherMarkers));
        ASSERT_EQ(f.rigidBodies.size(), size_t(c.rigidBodies));
        ASSERT_EQ(f.skeletons.size(), size_t(c.skeletons));
        ASSERT_EQ(f.labeledMarkers.size(), size_t(c.labeledMarkers));
        ASSERT_EQ(f.forcePlates.size(), size_t(c.forcePlates));
        ASSERT_EQ(f.devices.size(), size_t(c.devices));
        // Runs through the entries across all five loops, so they must keep this order: marker
        // sets, rigid bodies, skeletons, force plates, devices. std::get throws if an entry is of
        // another kind, so the order is tested too.
        size_t i = 0;
        for (const SimMarkerSet& set : f.markerSets) {
            const auto& d = std::get<SimMarkerSetDescription>(e[i++]);
            EXPECT_EQ(d.name, set.name);
            EXPECT_EQ(d.markerNames.size(), set.markers.size());
        }
        for (const SimRigidBody& body : f.rigidBodies) {
            const auto& d = std::get<SimRigidBodyDescription>(e[i++]);
            EXPECT_EQ(d.id, body.id);
            EXPECT_FALSE(d.name.empty());
            ASSERT_EQ(d.markerOffsets.size(), body.legacyMarkers.size());
            EXPECT_EQ(d.markerLabels, body.legacyMarkerIds);
        }
        for (const SimSkeleton& skeleton : f.skeletons) {
            const auto& d = std::get<SimSkeletonDescription>(e[i++]);
            EXPECT_EQ(d.id, skeleton.id);
            ASSERT_EQ(d.bodies.size(), skeleton.bodies.size());
            for (size_t b = 0; b < d.bodies.size(); ++b) {
                // Frame bone ids pack the skeleton id above the description's bone id.
                EXPECT_EQ(skeleton.bodies[b].id >> 16, skeleton.id);
                // Bone 5 of skeleton 2 has the frame id 0x00020005: 2 in the upper half and 5 in
                // the lower.
                EXPECT_EQ(skeleton.bodies[b].id & 0xFFFF, d.bodies[b].id);
                const int32_t parent = d.bodies[b].parentId;
                // Only the first bone may have no parent (-1). Any other parent has a lower id
                // than its child, so a parent comes before the bones that hang on it.
                EXPECT_TRUE(parent == -1 ? b == 0 : parent >= 1 && parent < d.bodies[b].id);
            }
        }
        for (const SimChannelDevice& plate : f.forcePlates) {
            const auto& d = std::get<SimForcePlateDescription>(e[i++]);
            EXPECT_EQ(d.id, plate.id);
            EXPECT_EQ(d.channelNames.size(), plate.channels.size());
            for (const auto& values : plate.channels)
                EXPECT_EQ(values.size(), size_t(c.valuesPerChannel));
        }
        for (const SimChannelDevice& device : f.devices) {
            const auto& d = std::get<SimDeviceDescription>(e[i++]);
            EXPECT_EQ(d.id, device.id);
            EXPECT_EQ(d.channelNames.size(), device.channels.size());
        }
        // Every generation can carry the scene.
        for (const FrameCase& fc : FrameCases())
            EXPECT_FALSE(EncodeFrame(f, fc.version).empty());
        EXPECT_FALSE(EncodeDescriptions(world.Descriptions(), {3, 1}).empty());
    }
}

TEST(SimWorld, ReferenceFrameIsAboutFifteenKilobytes)
{
    const SimWorld world(ReferenceSceneR());
    const size_t n = EncodeFrame(world.FrameAt(0), kReferenceProtocol).size();
    EXPECT_GT(n, 14000u);
    EXPECT_LT(n, 16000u);
}

TEST(SimWorld, MovesSmoothlyWithUnitQuaternionsAndBonesOnTheirParents)
{
    const SimWorld world(ReferenceSceneR());
    const double rate = world.config().frameRate;
    SimFrame previous = world.FrameAt(0);
    const SimFrame first = previous;
    SimFrame f;
    for (uint64_t index = 1; index <= 240; ++index) {
        // Fills the same frame object on each round, so the test also covers reuse of a filled
        // frame.
        world.FillFrame(index, f);
        EXPECT_EQ(f.frameNumber, previous.frameNumber + 1);
        EXPECT_DOUBLE_EQ(f.timestamp, double(index) / rate);
        // Host ticks run at 10 000 000 per second. At 120 Hz frames lie 83333.3 ticks apart, and
        // the tolerance of 1 allows for rounding to whole ticks.
        EXPECT_NEAR(double(f.hostTimestamps[0] - previous.hostTimestamps[0]), 10000000.0 / rate, 1.0);
        EXPECT_LT(f.hostTimestamps[0], f.hostTimestamps[1]);
        EXPECT_LT(f.hostTimestamps[1], f.hostTimestamps[2]);
        // Rigid bodies and bones share a type, so both go through one check. The pointers lead
        // into f and previous and are collected anew each round, as refilling or assigning those
        // frames may move their elements.
        std::vector<const SimRigidBody*> bodies, before;
        for (size_t b = 0; b < f.rigidBodies.size(); ++b) {
            bodies.push_back(&f.rigidBodies[b]);
            before.push_back(&previous.rigidBodies[b]);
        }
        for (size_t s = 0; s < f.skeletons.size(); ++s) {
            for (size_t b = 0; b < f.skeletons[s].bodies.size(); ++b) {
                bodies.push_back(&f.skeletons[s].bodies[b]);
                before.push_back(&previous.skeletons[s].bodies[b]);
            }
        }
        for (size_t b = 0; b < bodies.size(); ++b) {
            const SimRigidBody& r = *bodies[b];
            ASSERT_NEAR(Norm(r.qx, r.qy, r.qz, r.qw), 1.0, 1e-5);
            // Distance moved since the last frame. At 120 Hz the limit of 0.05 means a speed of 6
            // units per second.
            const double step = std::hypot(r.x - before[b]->x, r.y - before[b]->y, r.z - before[b]->z);
            ASSERT_LT(step, 0.05) << "body " << b << " jumped at frame " << index;
        }
        // Has to come after the checks, because the pointers in before lead into previous.
        previous = f;
    }
    // Bones hang where their parent's pose and their description's offset put them.
    const auto& skeleton = std::get<SimSkeletonDescription>(world.Descriptions().entries[4 + 40]);
    // Entry 44 is the first skeleton description, behind 4 marker sets and 40 rigid bodies. Its
    // offsets are used for all skeletons of the frame.
    for (const SimSkeleton& s : f.skeletons) {
        // Starts at 1 because the first bone has no parent to hang on.
        for (size_t b = 1; b < s.bodies.size(); ++b) {
            const SimRigidBodyDescription& d = skeleton.bodies[b];
            // Bone ids count from 1 in storage order, so a parent with id 1 is found at index 0.
            const SimRigidBody& parent = s.bodies[size_t(d.parentId - 1)];
            const double offset[3] = {d.offsetX, d.offsetY, d.offsetZ};
            double r[3];
            // The offset is given in the parent's own axes, so it has to be turned by the parent's
            // rotation before the parent's position is added.
            RotateByQuat(parent.qx, parent.qy, parent.qz, parent.qw, offset, r);
            const SimRigidBody& bone = s.bodies[b];
            EXPECT_NEAR(bone.x, parent.x + r[0], 1e-4);
            EXPECT_NEAR(bone.y, parent.y + r[1], 1e-4);
            EXPECT_NEAR(bone.z, parent.z + r[2], 1e-4);
        }
    }
    // Everything that travels has travelled after two seconds.
    for (size_t b = 0; b < f.rigidBodies.size(); ++b)
        EXPECT_GT(std::hypot(f.rigidBodies[b].x - first.rigidBodies[b].x, f.rigidBodies[b].z - first.rigidBodies[b].z),
                  0.01);
    EXPECT_NE(f.labeledMarkers[0].x, first.labeledMarkers[0].x);
    EXPECT_NE(f.forcePlates[0].channels[0][0], first.forcePlates[0].channels[0][0]);
}

TEST(SimWorld, TimecodeCountsTimecodeFramesAtAVideoRateAndFramesWithinThemAsSubframes)
{
    struct Case {
        double rate;
        uint64_t index;
        uint32_t timecode, subframe;
    };
    // The timecode packs hours, minutes, seconds and frames into one byte each, hours on top. For
    // 120 * 3661 + 5, 3661 seconds are 1 h 1 min 1 s, and the 5 frames left are timecode frame 1
    // and subframe 1, giving 0x01010101 and 1.
    const Case cases[] = {
        {120, 0, 0x00000000, 0},
        {120, 3, 0x00000000, 3}, // 120 Hz: 30 timecode frames of 4 subframes
        {120, 4, 0x00000001, 0},
        {120, 119, 0x0000001D, 3},
        {120, 121, 0x00000100, 1},
        {120, 120ull * 3661 + 5, 0x01010101, 1},
        {120, 120ull * 86400, 0x00000000, 0}, // a day wraps to midnight
        {240, 239, 0x0000001D, 7},
        {100, 99, 0x00000018, 3},     // 25 timecode frames
        {144, 143, 0x00000017, 5},    // 24 timecode frames
        {24, 23, 0x00000017, 0},      // a video rate is its own timecode rate
        {10, 9, 0x00000009, 0},       // so is a slow one
        {70, 69, 0x0000001D, 1},      // a fast one that none divides: 30, unevenly
        {29.97, 31, 0x00000101, 0},   // counted at the nearest whole rate
        {1000, 1003, 0x00000100, 3},  // 25 timecode frames of 40 subframes
        {1000, 999, 0x00000018, 39},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, frame " + std::to_string(c.index));
        uint32_t timecode = 0, subframe = 0;
        SimWorld::TimecodeAt(c.index, c.rate, timecode, subframe);
        EXPECT_EQ(timecode, c.timecode);
        EXPECT_EQ(subframe, c.subframe);
    }
}

TEST(SimWorld, DeterministicForSeedAndIndex)
{
    const SimWorld a(ReferenceSceneR()), b(ReferenceSceneR());
    SimWorldConfig other = ReferenceSceneR();
    other.seed = 2;
    const SimWorld c(other);
    // Holds another frame before it is refilled, so anything left over from frame 99 would show up
    // as a difference in the bytes.
    SimFrame reused = a.FrameAt(99);
    a.FillFrame(1234, reused);
    // Comparing encoded frames covers all fields the reference protocol carries, without listing
    // them.
    const Bytes bytes = EncodeFrame(a.FrameAt(1234), kReferenceProtocol);
    EXPECT_EQ(EncodeFrame(reused, kReferenceProtocol), bytes);
    EXPECT_EQ(EncodeFrame(b.FrameAt(1234), kReferenceProtocol), bytes);
    // Guards against a seed that is ignored, which the equality checks above would not notice.
    EXPECT_NE(EncodeFrame(c.FrameAt(1234), kReferenceProtocol), bytes);
    EXPECT_EQ(EncodeDescriptions(a.Descriptions(), kReferenceProtocol),
              EncodeDescriptions(b.Descriptions(), kReferenceProtocol));
}

TEST(SimWorld, StartSecondsCarriesTheSceneOnAtANewRate)
{
    const SimWorld slow(ReferenceSceneR());
    SimWorldConfig fastConfig = ReferenceSceneR();
    fastConfig.frameRate = 240.0;
    // Scene time is startSeconds plus index / frameRate, so index 0 here falls on the same 2
    // seconds as index 240 at 120 Hz.
    fastConfig.startSeconds = 2.0;
    const SimWorld fast(fastConfig);
    const SimFrame a = slow.FrameAt(240), b = fast.FrameAt(0);
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(b.timecode, 0x00000200u); // 00:00:02:00
    // Exact equality is intended: both worlds reach the same scene time, so the motion must not
    // depend on the frame rate or index behind it.
    EXPECT_EQ(a.rigidBodies[7].x, b.rigidBodies[7].x);
    EXPECT_EQ(a.skeletons[3].bodies[20].qw, b.skeletons[3].bodies[20].qw);
    EXPECT_EQ(a.labeledMarkers[100].z, b.labeledMarkers[100].z);
    // The host clock belongs to the server: index 0 is always at firstHostTicks.
    EXPECT_EQ(b.hostTimestamps[0], fastConfig.firstHostTicks);
    // Rates and start times that no conversion could hold fall back to the defaults.
    SimWorldConfig wild;
    wild.frameRate = 1e300;
    wild.startSeconds = -5;
    const SimWorld tame(wild);
    // The configuration reports the values in use, not those asked for, so a caller can see the
    // replacement.
    EXPECT_EQ(tame.config().frameRate, 120.0);
    EXPECT_EQ(tame.config().startSeconds, 0.0);
}

} // namespace
