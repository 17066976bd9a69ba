// Frame payloads of every protocol generation, their failures, and what a failed frame leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FrameBytes.h"

using namespace tavlextest;
using tavlex::ProtocolVersion;

namespace {

// Builds the scene the size table and most tests share. Its values are chosen so that a misread
// shows: counts differ between sibling items, flags and aux values are nonzero, and one marker set
// has no markers. Changing the number of items, a name's length or a legacy marker count changes
// the payload sizes in kGenerations and the cut offset computed further down.
TFrame FullScene()
{
    TFrame f;
    f.frameNumber = 42;
    f.sets = {{"Set0", {1, 2, 3, 4, 5, 6}}, {"Set1", {}}};
    f.other = {7, 8, 9};
    // The third value of a body is its legacy marker count. With 2 here and 0 in the next body,
    // payloads before 3.0 carry marker data between the two bodies (24 bytes in 1.x, 40 in 2.x),
    // so the second body decodes correctly only if that data was stepped over by the right amount.
    f.bodies = {{5, {0.1f, 0.2f, 0.3f, 0, 0, 0, 1}, 2, 11.5f, 0x0102},
                {6, {1.1f, 1.2f, 1.3f, 0.5f, 0.5f, 0.5f, 0.5f}, 0, 12.5f, 0x0304}};
    f.skeletons = {{77, {{1, {2, 3, 4, 0, 0, 0, 1}, 1, 21.5f, 0x0506}, {2, {5, 6, 7, 0, 1, 0, 0}, 1, 22.5f, 0x0708}}}};
    f.labeled = {{100, 1, 2, 3, 4.5f, 0x0A0B, 6.5f}, {101, -1, -2, -3, -4.5f, 0x0C0D, -6.5f}};
    // The channels have unequal lengths, 3 values and 1, so a reader that assumed one length for
    // the whole plate would lose its place before the devices.
    f.plates = {{3, {{1.0f, 2.0f, 3.0f}, {4.0f}}}};
    f.devices = {{8, {{5.0f, 6.0f}}}, {9, {{7.0f, 8.0f}}}};
    f.timecode = 0x01020304;
    f.subframe = 7;
    // 1.5 is exact in single precision, so the same expectation holds for the 32-bit timestamp
    // before 2.7 and the 64-bit one from 2.7.
    f.timestamp = 1.5;
    f.host[0] = 10;
    f.host[1] = 20;
    // Needs all 64 bits, so a host timestamp narrowed to 32 bits anywhere on the way would not
    // compare equal.
    f.host[2] = 0xFFFFFFFFFFFFFFF0ull;
    // The top bit is set on purpose: read as a signed 16-bit number this would be -32767 and the
    // comparison would fail.
    f.flags = 0x8001;
    f.trailer = 0xDEADBEEF;
    return f;
}

// Sentinels in fields that some versions do not carry, to see that those read 0 afterwards.
constexpr uint16_t kFlagsSentinel = 0x7777;
// Neither 0, which is expected before 3.0, nor 2, the scene's device count, so a count left
// untouched is told apart from both outcomes.
constexpr int32_t kCountSentinel = 5;

// Fills a fresh record before decoding with values the scene never produces. The labeled marker
// count 3 and the plate count 4 likewise differ from the scene's 2 and 1, so each check proves
// that the decoder wrote the field, even where the version has no such section.
void Prefill(sFrameOfMocapData* r)
{
    for (int i = 0; i < 2; ++i) {
        r->rigidBodies[i].flags = kFlagsSentinel;
        r->labeledMarkers[i].flags = kFlagsSentinel;
        r->labeledMarkers[i].auxValue2 = -1.0f;
    }
    r->skeletonCount = 0;
    r->labeledMarkerCount = 3;
    r->forcePlateCount = 4;
    r->deviceCount = kCountSentinel;
    r->hostTimestamps[0] = r->hostTimestamps[1] = r->hostTimestamps[2] = 99;
}

// Compares one decoded body or bone with its source; rigid bodies and skeleton bones share the
// record type. Floats are compared exactly because they are only copied through the payload and
// never computed with.
void ExpectBody(const sRigidBodyData& got, const TBody& want, ProtocolVersion v)
{
    EXPECT_EQ(got.id, want.id);
    const float pose[7] = {got.x, got.y, got.z, got.qx, got.qy, got.qz, got.qw};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(pose[i], want.pose[i]) << i;
    EXPECT_EQ(got.auxValue, want.aux);
    EXPECT_EQ(got.flags, Has(v, 2, 6) ? want.flags : 0); // a field the version lacks reads 0
}

// Compares one decoded plate or device with its source, channel by channel.
void ExpectChannels(const sForcePlateData& got, const TChannelItem& want)
{
    EXPECT_EQ(got.id, want.id);
    // A failed ASSERT leaves only this helper and the calling test goes on. It stands before the
    // loops because they index by the expected count and would otherwise read channels or values
    // the record did not fill.
    ASSERT_EQ(got.channelCount, static_cast<int32_t>(want.channels.size()));
    for (size_t c = 0; c < want.channels.size(); ++c) {
        ASSERT_EQ(got.channels[c].frameCount, static_cast<int32_t>(want.channels[c].size()));
        for (size_t i = 0; i < want.channels[c].size(); ++i)
            EXPECT_EQ(got.channels[c].values[i], want.channels[c][i]);
    }
}

// Pairs a protocol version with the payload size of FullScene in it. The table holds a version on
// each side of every layout change (2.0 and 2.1, 2.2 and 2.3, 2.5 and 2.6, and so on), so moving a
// version check by one minor number makes a size or a field check fail.
struct Generation {
    ProtocolVersion version;
    int bytes; // hand-computed from the item sizes of each generation
};

// frame number 4, marker sets 4 + 29 + 9, other markers 4 + 12, rigid body count 4 = 70, plus:
//  1.x   bodies (40+12*2) + 40                                   trailer 4+8+4+2+4
//  2.0   bodies (40+20*2) + 40
//  2.1   + skeletons 4 + 8 + 2*(40+20)
//  2.3   + labeled 4 + 2*20
//  2.6   bodies (42+40) + 42, skeletons 4 + 8 + 2*62, labeled 4 + 2*22
//  2.7   trailer 4+8+8+2+4
//  2.9   + plates 4 + 8 + (4+12) + (4+4)
//  3.x   bodies 2*38, skeletons 4+8+2*38, labeled 4+2*26, plates 36, devices 4+2*20, trailer 8+8+24+2+4
const Generation kGenerations[] = {
    {{1, 0}, 196}, {{1, 5}, 196}, {{2, 0}, 212}, {{2, 1}, 344}, {{2, 2}, 344}, {{2, 3}, 388}, {{2, 5}, 388},
    {{2, 6}, 400}, {{2, 7}, 404}, {{2, 8}, 404}, {{2, 9}, 440}, {{3, 0}, 416}, {{3, 1}, 416}, {{4, 0}, 416},
};

} // namespace

TEST(FrameUnpack, EveryGenerationDecodesItsSections)
{
    const TFrame scene = FullScene();
    for (const Generation& g : kGenerations) {
        const ProtocolVersion v = g.version;
        SCOPED_TRACE(testing::Message() << "version " << int(v.major) << "." << int(v.minor));
        const Bytes payload = BuildFrame(scene, v);
        // The builder is checked against the hand-computed size first. A layout mistake made alike
        // in the builder and the decoder would otherwise round-trip unnoticed.
        ASSERT_EQ(payload.size(), g.bytes);
        FrameRecord r;
        Prefill(r.get());
        LogCapture log;
        // A decoded frame returns the number of bytes consumed and a failed one returns 1, so
        // equality with the full size also proves that no section was skipped or read twice.
        ASSERT_EQ(Unpack(payload, v, r), g.bytes);
        EXPECT_TRUE(log.texts().empty());

        EXPECT_EQ(r->frameNumber, 42);
        ASSERT_EQ(r->markerSetCount, 2);
        EXPECT_STREQ(r->markerSets[0].name, "Set0");
        ASSERT_EQ(r->markerSets[0].markerCount, 2);
        EXPECT_EQ(r->markerSets[0].markers[1][2], 6.0f);
        EXPECT_STREQ(r->markerSets[1].name, "Set1");
        EXPECT_EQ(r->markerSets[1].markerCount, 0);
        EXPECT_NE(r->markerSets[1].markers, nullptr); // a new zero-length array
        ASSERT_EQ(r->otherMarkerCount, 1);
        EXPECT_EQ(r->otherMarkers[0][0], 7.0f);
        EXPECT_EQ(r->otherMarkers[0][2], 9.0f);
        ASSERT_EQ(r->rigidBodyCount, 2);
        ExpectBody(r->rigidBodies[0], scene.bodies[0], v);
        ExpectBody(r->rigidBodies[1], scene.bodies[1], v);

        if (Has(v, 2, 1)) {
            ASSERT_EQ(r->skeletonCount, 1);
            EXPECT_EQ(r->skeletons[0].id, 77);
            ASSERT_EQ(r->skeletons[0].rigidBodyCount, 2);
            for (int i = 0; i < 2; ++i)
                ExpectBody(r->skeletons[0].rigidBodies[i], scene.skeletons[0].bones[i], v);
        } else {
            EXPECT_EQ(r->skeletonCount, 0);
        }

        if (Has(v, 2, 3)) {
            ASSERT_EQ(r->labeledMarkerCount, 2);
            for (int i = 0; i < 2; ++i) {
                const sLabeledMarkerData& m = r->labeledMarkers[i];
                const TLabeled& want = scene.labeled[i];
                EXPECT_EQ(m.id, want.id);
                EXPECT_EQ(m.x, want.x);
                EXPECT_EQ(m.y, want.y);
                EXPECT_EQ(m.z, want.z);
                EXPECT_EQ(m.auxValue, want.aux);
                EXPECT_EQ(m.flags, Has(v, 2, 6) ? want.flags : 0);
                // The second aux value exists from 3.0 only. Older versions must turn the
                // prefilled -1 into 0 rather than leave it.
                EXPECT_EQ(m.auxValue2, v.major > 2 ? want.aux2 : 0.0f);
            }
        } else {
            EXPECT_EQ(r->labeledMarkerCount, 0); // a section the version lacks is empty
        }

        if (Has(v, 2, 9)) {
            ASSERT_EQ(r->forcePlateCount, 1);
            ExpectChannels(r->forcePlates[0], scene.plates[0]);
        } else {
            EXPECT_EQ(r->forcePlateCount, 0);
        }

        if (v.major > 2) {
            ASSERT_EQ(r->deviceCount, 2);
            for (int i = 0; i < 2; ++i)
                ExpectChannels(reinterpret_cast<const sForcePlateData&>(r->devices[i]), scene.devices[i]);
            EXPECT_EQ(r->hostTimestamps[0], 10u);
            EXPECT_EQ(r->hostTimestamps[1], 20u);
            EXPECT_EQ(r->hostTimestamps[2], 0xFFFFFFFFFFFFFFF0ull);
        } else {
            EXPECT_EQ(r->deviceCount, 0);
            EXPECT_EQ(r->hostTimestamps[2], 0u);
        }
        EXPECT_EQ(r->timecode, 0x01020304u);
        EXPECT_EQ(r->timecodeSubframe, 7u);
        EXPECT_EQ(r->timestamp, 1.5);
        EXPECT_EQ(r->flags, 0x8001);
    }
}

// A server that comes back on an older protocol is read into the same record, its arrays
// reused: every field the older version does not carry reads 0 from its first frame on, not the
// value the newer server left there. One older version on each side of every boundary.
TEST(FrameUnpack, FieldsAnOlderVersionLacksReadZeroAfterANewerFrame)
{
    const TFrame scene = FullScene();
    const ProtocolVersion newest{3, 1};
    for (const Generation& g : kGenerations) {
        const ProtocolVersion v = g.version;
        if (v.major > 2)
            continue;
        SCOPED_TRACE(testing::Message() << "3.1, then " << int(v.major) << "." << int(v.minor));
        FrameRecord r;
        // Failure is reported as 1, and a whole frame is far longer than that, so a result above 1
        // means success throughout these tests.
        ASSERT_GT(Unpack(BuildFrame(scene, newest), newest, r), 1);
        // Remembered to show below that the second frame, with the same two bones, wrote into this
        // very array. That reuse is what could let flags of the 3.1 frame survive into a version
        // without them.
        const sRigidBodyData* bones = r->skeletons[0].rigidBodies;
        ASSERT_EQ(Unpack(BuildFrame(scene, v), v, r), g.bytes);

        // Rigid bodies, bones and labeled markers: flags from 2.6, the second aux value from 3.0.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(r->rigidBodies[i].flags, Has(v, 2, 6) ? scene.bodies[i].flags : 0) << "body " << i;
        if (Has(v, 2, 1)) {
            ASSERT_EQ(r->skeletons[0].rigidBodyCount, 2);
            EXPECT_EQ(r->skeletons[0].rigidBodies, bones); // the array was reused
            for (int i = 0; i < 2; ++i)
                EXPECT_EQ(r->skeletons[0].rigidBodies[i].flags, Has(v, 2, 6) ? scene.skeletons[0].bones[i].flags : 0)
                    << "bone " << i;
        } else {
            EXPECT_EQ(r->skeletonCount, 0);
        }
        if (Has(v, 2, 3)) {
            ASSERT_EQ(r->labeledMarkerCount, 2);
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(r->labeledMarkers[i].flags, Has(v, 2, 6) ? scene.labeled[i].flags : 0) << "marker " << i;
                EXPECT_EQ(r->labeledMarkers[i].auxValue2, 0.0f) << "marker " << i;
            }
        } else {
            EXPECT_EQ(r->labeledMarkerCount, 0);
        }
        // Whole sections and the frame's own fields.
        EXPECT_EQ(r->forcePlateCount, Has(v, 2, 9) ? 1 : 0);
        EXPECT_EQ(r->deviceCount, 0);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(r->hostTimestamps[i], 0u) << i;
        EXPECT_EQ(r->timestamp, 1.5); // 32 bits before 2.7, widened
    }
}

// The payload is laid out as 1.0 but announced as 0.9. The high minor number must not switch on
// any later section, and the first body's two markers must be taken as 12 bytes each: at 20 bytes
// each the second body would be read 16 bytes too late and its id would not be 6.
TEST(FrameUnpack, MajorVersionZeroReadsAsOneX)
{
    const Bytes payload = BuildFrame(FullScene(), {1, 0});
    FrameRecord r;
    EXPECT_EQ(Unpack(payload, {0, 9}, r), payload.size());
    EXPECT_EQ(r->rigidBodies[1].id, 6);
}

TEST(FrameUnpack, TimestampWidthFollowsVersion)
{
    // 0.1 is not exact in single precision: before 2.7 the float is widened, from 2.7 the
    // double arrives unchanged.
    TFrame f;
    f.timestamp = 0.1;
    // Covers the last version with a 32-bit timestamp, the first with a 64-bit one, and a later
    // major version. Widened from single precision, 0.1 becomes about 0.10000000149, which is why
    // the expected value is cast through float for 2.6.
    for (const ProtocolVersion v : {ProtocolVersion{2, 6}, ProtocolVersion{2, 7}, ProtocolVersion{3, 0}}) {
        FrameRecord r;
        ASSERT_GT(Unpack(BuildFrame(f, v), v, r), 1);
        EXPECT_EQ(r->timestamp, Has(v, 2, 7) ? 0.1 : static_cast<double>(0.1f));
    }
}

TEST(FrameUnpack, TrailerValueAndExtraBytesAreIgnored)
{
    TFrame f = FullScene();
    for (uint32_t trailer : {0u, 0xFFFFFFFFu}) {
        f.trailer = trailer;
        Bytes payload = BuildFrame(f, {3, 1});
        // Taken before the 17 extra bytes are added: the decoder must return what it consumed, 416
        // bytes here, and not the 433 it was given.
        const int size = payload.size();
        payload.zeros(17);
        FrameRecord r;
        EXPECT_EQ(Unpack(payload, {3, 1}, r), size);
    }
}

// Each call has a single null argument and is otherwise valid. The result is the same 1 as for a
// malformed frame, but without a log line, unlike the refusals tested below.
TEST(FrameUnpack, NullArgumentsFailSilently)
{
    const Bytes payload = BuildFrame(FullScene(), {3, 1});
    FrameRecord r;
    LogCapture log;
    EXPECT_EQ(tavlex::UnpackFrameOfData(nullptr, payload.size(), {3, 1}, r.record()), 1);
    EXPECT_EQ(tavlex::UnpackFrameOfData(payload.data(), payload.size(), {3, 1}, nullptr), 1);
    EXPECT_TRUE(log.texts().empty());
}

namespace {

// One frame with a single section of n items, the rest empty.
Bytes Counts(ProtocolVersion v, int32_t sets, int32_t bodies, int32_t skeletons, int32_t labeled, int32_t plates,
             int32_t devices)
{
    Bytes b;
    b.i32(1).i32(sets);
    for (int32_t i = 0; i < sets && i < 300; ++i)
        b.str("").i32(0);
    b.i32(0).i32(bodies);
    // The bodies have no legacy markers, so each takes a fixed size: 38 bytes in 3.x, 40 in 2.5
    // and 1.0.
    for (int32_t i = 0; i < bodies && i < 1100; ++i)
        PutBody(b, TBody{i, {0, 0, 0, 0, 0, 0, 1}, 0, 0, 0}, v);
    if (Has(v, 2, 1)) {
        b.i32(skeletons);
        for (int32_t i = 0; i < skeletons && i < 200; ++i)
            b.i32(i).i32(0);
    }
    if (Has(v, 2, 3)) {
        b.i32(labeled);
        // Zero bytes suffice since only the size matters: 20 for id, position and aux value, 2
        // more from 2.6 and 4 more from 3.0, so 1000 markers in 3.1 take 26000 bytes. Counts
        // outside the range are replaced by 0 before the multiplication, as a negative one would
        // become a huge size_t.
        b.zeros(static_cast<size_t>(labeled > 0 && labeled < 1100 ? labeled : 0) *
                (20 + (Has(v, 2, 6) ? 2 : 0) + (v.major > 2 ? 4 : 0)));
    }
    if (Has(v, 2, 9)) {
        b.i32(plates);
        for (int32_t i = 0; i < plates && i < 20; ++i)
            b.i32(i).i32(0);
    }
    if (v.major > 2) {
        b.i32(devices);
        for (int32_t i = 0; i < devices && i < 40; ++i)
            b.i32(i).i32(0);
    }
    // The longest trailer, that of 3.x, takes 46 bytes, so 60 completes a frame in each version.
    // The decoder leaves the rest unread.
    return b.zeros(60); // timecode, timestamps, flags, trailer (more than enough)
}

// One count to try. The section number indexes the messages as well as the two arrays of record
// counts in the test, so all three must keep the order in which sections follow each other in the
// payload.
struct CountCase {
    const char* what;
    ProtocolVersion version;
    Bytes payload;
    int section; // the section whose count is refused, -1: accepted
};

} // namespace

TEST(FrameUnpack, SectionCountLimits)
{
    const char* messages[] = {
        "[Client] model count out of range error.",       "[Client] rigid body count out of range error.",
        "[Client] skeleton count out of range error.",    "[Client] labeled marker count out of range error.",
        "[Client] force plate count out of range error.", "[Client] device count out of range error."};
    const ProtocolVersion v{3, 1};
    // Each section is tried at its limit, one above it and at -1. The last three cases repeat a
    // limit in older versions, to show that it does not depend on the 3.x layout.
    const CountCase cases[] = {
        {"200 marker sets", v, Counts(v, 200, 0, 0, 0, 0, 0), -1},
        {"201 marker sets", v, Counts(v, 201, 0, 0, 0, 0, 0), 0},
        {"-1 marker sets", v, Counts(v, -1, 0, 0, 0, 0, 0), 0},
        {"1000 rigid bodies", v, Counts(v, 0, 1000, 0, 0, 0, 0), -1},
        {"1001 rigid bodies", v, Counts(v, 0, 1001, 0, 0, 0, 0), 1},
        {"-1 rigid bodies", v, Counts(v, 0, -1, 0, 0, 0, 0), 1},
        {"100 skeletons", v, Counts(v, 0, 0, 100, 0, 0, 0), -1},
        {"101 skeletons", v, Counts(v, 0, 0, 101, 0, 0, 0), 2},
        {"-1 skeletons", v, Counts(v, 0, 0, -1, 0, 0, 0), 2},
        {"1000 labeled markers", v, Counts(v, 0, 0, 0, 1000, 0, 0), -1},
        {"1001 labeled markers", v, Counts(v, 0, 0, 0, 1001, 0, 0), 3},
        {"-1 labeled markers", v, Counts(v, 0, 0, 0, -1, 0, 0), 3},
        {"8 force plates", v, Counts(v, 0, 0, 0, 0, 8, 0), -1},
        {"9 force plates", v, Counts(v, 0, 0, 0, 0, 9, 0), 4},
        {"-1 force plates", v, Counts(v, 0, 0, 0, 0, -1, 0), 4},
        {"8 devices", v, Counts(v, 0, 0, 0, 0, 0, 8), -1},
        {"9 devices, although the record has 32 slots", v, Counts(v, 0, 0, 0, 0, 0, 9), 5},
        {"-1 devices", v, Counts(v, 0, 0, 0, 0, 0, -1), 5},
        {"1000 rigid bodies of 2.5", {2, 5}, Counts({2, 5}, 0, 1000, 0, 0, 0, 0), -1},
        {"1001 rigid bodies of 1.0", {1, 0}, Counts({1, 0}, 0, 1001, 0, 0, 0, 0), 1},
        {"9 force plates of 2.9", {2, 9}, Counts({2, 9}, 0, 0, 0, 0, 9, 0), 4},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.what);
        FrameRecord r;
        // Six different values, so a count stored into the wrong section, or one swapped with its
        // neighbour, is noticed.
        const int32_t previous[6] = {1, 3, 2, 4, 5, 6};
        r->markerSetCount = previous[0];
        r->rigidBodyCount = previous[1];
        r->skeletonCount = previous[2];
        r->labeledMarkerCount = previous[3];
        r->forcePlateCount = previous[4];
        r->deviceCount = previous[5];
        LogCapture log;
        const int result = Unpack(c.payload, c.version, r);
        if (c.section < 0) {
            EXPECT_GT(result, 1);
            EXPECT_TRUE(log.texts().empty());
            continue;
        }
        EXPECT_EQ(result, 1);
        // Comparing the whole list requires exactly one line: the refusal must stop the frame
        // without a second message from a later section.
        EXPECT_EQ(log.texts(), std::vector<std::string>{messages[c.section]});
        EXPECT_TRUE(log.allErrors());
        // Sections before the refused one hold the new (zero) counts; the refused count is not
        // stored, and later sections keep theirs.
        const int32_t now[6] = {r->markerSetCount,     r->rigidBodyCount,  r->skeletonCount,
                                r->labeledMarkerCount, r->forcePlateCount, r->deviceCount};
        // For 9 force plates the refused section is 4: sets, bodies, skeletons and labeled markers
        // read 0, while plates and devices keep 5 and 6.
        for (int s = 0; s < 6; ++s)
            EXPECT_EQ(now[s], s < c.section ? 0 : previous[s]) << "section " << s;
    }
}

// Before 3.0 each body carries a marker count between its pose and its aux value. The aux value
// 3.0 is therefore found only if the markers were stepped over correctly, which k = 20 tests at
// the upper end.
TEST(FrameUnpack, LegacyBodyMarkerCountMustLieWithin0To20)
{
    for (const ProtocolVersion v : {ProtocolVersion{1, 0}, ProtocolVersion{2, 0}, ProtocolVersion{2, 6}}) {
        for (int32_t k : {-1, 0, 20, 21}) {
            SCOPED_TRACE(testing::Message() << int(v.major) << "." << int(v.minor) << " k=" << k);
            TFrame f;
            // The builder gets 0 markers for the negative case, and the count is patched into the
            // finished payload below.
            f.bodies = {{1, {0, 0, 0, 0, 0, 0, 1}, k < 0 ? 0 : k, 3.0f, 0}};
            f.skeletons = {{4, {{2, {0, 0, 0, 0, 0, 0, 1}, k < 0 ? 0 : k, 3.0f, 0}}}};
            Bytes payload = BuildFrame(f, v);
            if (k < 0)
                tavlex::StoreU32(payload.b.data() + 16 + 32, static_cast<uint32_t>(k));
            FrameRecord r;
            LogCapture log;
            const int result = Unpack(payload, v, r);
            if (k >= 0 && k <= 20) {
                EXPECT_EQ(result, payload.size());
                EXPECT_EQ(r->rigidBodies[0].auxValue, 3.0f);
                EXPECT_TRUE(log.texts().empty());
            } else {
                // Refused with its reason, as every other count out of range.
                EXPECT_EQ(result, 1);
                EXPECT_EQ(log.texts(), std::vector<std::string>{"[Client] rigid body marker count out of range error."});
                EXPECT_TRUE(log.allErrors());
            }
        }
    }
}

// The frame has no plain rigid bodies, so the refusal can only come from the bone. The skeleton
// count is already stored by then, but bone count and array change together, so the fresh record
// still shows 0 and null.
TEST(FrameUnpack, LegacyBodyMarkerCountInsideSkeletonFailsTheFrame)
{
    TFrame f;
    f.skeletons = {{4, {{2, {0, 0, 0, 0, 0, 0, 1}, 21, 3.0f, 0}}}};
    FrameRecord r;
    LogCapture log;
    EXPECT_EQ(Unpack(BuildFrame(f, {2, 5}), {2, 5}, r), 1);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[Client] rigid body marker count out of range error."});
    EXPECT_EQ(r->skeletonCount, 1);
    EXPECT_EQ(r->skeletons[0].rigidBodyCount, 0); // the bones were not taken
    EXPECT_EQ(r->skeletons[0].rigidBodies, nullptr);
}

// Tries every length from 0 to one byte short of the full frame, in every generation. That
// includes cuts inside the trailing value, which must be present even though its content is
// ignored. One record serves all cuts of a version, so a failed frame also has to leave it fit for
// the next.
TEST(FrameUnpack, EveryCutPayloadFailsWithTheByteCountMessage)
{
    for (const Generation& g : kGenerations) {
        const Bytes payload = BuildFrame(FullScene(), g.version);
        FrameRecord r;
        for (int cut = 0; cut < payload.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << int(g.version.major) << "." << int(g.version.minor) << " cut " << cut);
            // Only the first `cut` bytes are given, out of a heap block of exactly that size,
            // so a read past them is caught by the address sanitizer.
            std::unique_ptr<uint8_t[]> head(new uint8_t[cut]);
            if (cut > 0)
                std::memcpy(head.get(), payload.data(), static_cast<size_t>(cut));
            LogCapture log;
            ASSERT_EQ(tavlex::UnpackFrameOfData(head.get(), cut, g.version, r.record()), 1);
            ASSERT_EQ(log.texts(), std::vector<std::string>{"[Client] Packet data bytes exceeded."});
            ASSERT_LE(r->markerSetCount, TAVLEX_MAX_MARKER_SETS);
            ASSERT_LE(r->skeletonCount, TAVLEX_MAX_SKELETONS);
        }
        LogCapture log;
        // After all those failures the same record must still take the complete frame.
        EXPECT_EQ(Unpack(payload, g.version, r), payload.size());
        EXPECT_EQ(tavlex::UnpackFrameOfData(payload.data(), -5, g.version, r.record()), 1);
    }
}

namespace {

struct ItemCase {
    const char* what;
    ProtocolVersion version;
    Bytes payload;
    const char* message;
};

// Starts a frame with its number and marker set count; the caller appends the sets.
Bytes Head(int32_t sets) { return Bytes().i32(1).i32(sets); }

// Completes a 3.1 frame after its marker sets: zero counts for other markers, bodies, skeletons,
// labeled markers, plates and devices, then the 46-byte trailer. With it, the marker count under
// test is the only thing wrong in the payload.
Bytes EmptyTail31() { return Bytes().i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).zeros(46); }

} // namespace

// Item counts fail in two ways: outside the allowed range, with a message of their own, or too
// large for the bytes that follow. For 0x7FFFFFFF markers of 12 bytes, a product kept in 32 bits
// would wrap to -12 and seem to fit, so the size has to be judged in wider arithmetic. The zeros
// at the end give the out-of-range cases enough bytes that they cannot fail for length instead.
TEST(FrameUnpack, ItemCountsTheRecordCannotHoldAreRefused)
{
    const char* bytes = "[Client] Packet data bytes exceeded.";
    const ItemCase cases[] = {
        {"negative marker count",
         {3, 1},
         Head(1).str("A").i32(-1).append(EmptyTail31()),
         "[Client] marker count out of range error."},
        {"marker count beyond the payload", {3, 1}, Head(1).str("A").i32(0x7FFFFFFF).append(EmptyTail31()), bytes},
        {"negative bone count",
         {3, 1},
         Bytes().i32(1).i32(0).i32(0).i32(0).i32(1).i32(9).i32(-2).zeros(80),
         "[Client] skeleton rigid body count out of range error."},
        {"bone count beyond the payload",
         {3, 1},
         Bytes().i32(1).i32(0).i32(0).i32(0).i32(1).i32(9).i32(0x7FFFFFFF).zeros(80),
         bytes},
        {"33 channels",
         {3, 1},
         Bytes().i32(1).i32(0).i32(0).i32(0).i32(0).i32(0).i32(1).i32(1).i32(33).zeros(400),
         "[Client] channel count out of range error."},
        {"negative channels",
         {3, 1},
         Bytes().i32(1).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(1).i32(1).i32(-1).zeros(400),
         "[Client] channel count out of range error."},
        {"31 values",
         {2, 9},
         Bytes().i32(1).i32(0).i32(0).i32(0).i32(0).i32(0).i32(1).i32(1).i32(1).i32(31).zeros(400),
         "[Client] channel frame count out of range error."},
        {"negative values",
         {3, 0},
         Bytes().i32(1).i32(0).i32(0).i32(0).i32(0).i32(0).i32(0).i32(1).i32(1).i32(1).i32(-1).zeros(400),
         "[Client] channel frame count out of range error."},
        {"name without its NUL", {3, 1}, Head(1).u8('A').u8('B'), bytes},
        {"other markers beyond the payload", {3, 1}, Head(0).i32(1000).zeros(400), bytes},
    };
    for (const ItemCase& c : cases) {
        SCOPED_TRACE(c.what);
        FrameRecord r;
        LogCapture log;
        EXPECT_EQ(Unpack(c.payload, c.version, r), 1);
        EXPECT_EQ(log.texts(), std::vector<std::string>{c.message});
    }
}

// The accepting side of the 33-channel and 31-value refusals: 32 channels of 30 values each.
// Plates and devices hold different values, so the last device value also shows that the two
// sections were not mixed up.
TEST(FrameUnpack, ChannelLimitsAreAccepted)
{
    TFrame f;
    f.plates = {{1, std::vector<std::vector<float>>(32, std::vector<float>(30, 2.5f))}};
    f.devices = {{2, std::vector<std::vector<float>>(32, std::vector<float>(30, 3.5f))}};
    FrameRecord r;
    const Bytes payload = BuildFrame(f, {3, 1});
    ASSERT_EQ(Unpack(payload, {3, 1}, r), payload.size());
    EXPECT_EQ(r->forcePlates[0].channelCount, 32);
    EXPECT_EQ(r->forcePlates[0].channels[31].frameCount, 30);
    EXPECT_EQ(r->devices[0].channels[31].values[29], 3.5f);
}

// Only the stored name is shortened. The reader must still step over all 300 characters and the
// NUL, or the marker count and the coordinates after them would be read from inside the name.
TEST(FrameUnpack, LongNamesAreCutTo255Characters)
{
    TFrame f;
    f.sets = {{std::string(300, 'n'), {1, 2, 3}}};
    FrameRecord r;
    const Bytes payload = BuildFrame(f, {3, 1});
    ASSERT_EQ(Unpack(payload, {3, 1}, r), payload.size());
    EXPECT_EQ(std::string(r->markerSets[0].name), std::string(255, 'n'));
    EXPECT_EQ(r->markerSets[0].markers[0][2], 3.0f);
}

TEST(FrameUnpack, OtherMarkersAreReplacedOnlyByAPositiveCount)
{
    FrameRecord r;
    TFrame f;
    f.other = {1, 2, 3, 4, 5, 6};
    ASSERT_GT(Unpack(BuildFrame(f, {3, 1}), {3, 1}, r), 1);
    ASSERT_EQ(r->otherMarkerCount, 2);
    // Kept only to compare addresses: a frame without other markers sets the count to 0 but leaves
    // the array in place, so the count and not the pointer tells whether there are markers.
    sMarkerPosition* kept = r->otherMarkers;
    f.other.clear();
    ASSERT_GT(Unpack(BuildFrame(f, {3, 1}), {3, 1}, r), 1);
    EXPECT_EQ(r->otherMarkerCount, 0);
    EXPECT_EQ(r->otherMarkers, kept);
    // A negative count reads nothing more and keeps the array too.
    Bytes negative = BuildFrame(f, {3, 1});
    // With no marker sets, the count of other markers sits at byte 8, after the frame number and
    // the set count.
    tavlex::StoreU32(negative.b.data() + 8, static_cast<uint32_t>(-4));
    ASSERT_EQ(Unpack(negative, {3, 1}, r), negative.size());
    EXPECT_EQ(r->otherMarkers, kept);
    f.other = {9, 9, 9};
    ASSERT_GT(Unpack(BuildFrame(f, {3, 1}), {3, 1}, r), 1);
    EXPECT_EQ(r->otherMarkerCount, 1);
    EXPECT_EQ(r->otherMarkers[0][0], 9.0f);
}

// Decodes a large frame, a smaller one and the large one again into one record. The small frame
// has two sets and one skeleton, so the third set and the second skeleton are left over from the
// first frame and must stay usable when the counts grow again.
TEST(FrameUnpack, ArraysAreReplacedEachFrameAndEntriesPastACountKeepTheirs)
{
    FrameRecord r;
    TFrame big = FullScene();
    big.sets.push_back({"Set2", {1, 1, 1}});
    big.skeletons.push_back({78, {{3, {0, 0, 0, 0, 0, 0, 1}, 0, 0, 0}}});
    ASSERT_GT(Unpack(BuildFrame(big, {3, 1}), {3, 1}, r), 1);
    TFrame small = FullScene();
    small.sets[0].xyz = {3, 2, 1};
    ASSERT_GT(Unpack(BuildFrame(small, {3, 1}), {3, 1}, r), 1);
    EXPECT_EQ(r->markerSetCount, 2);
    EXPECT_EQ(r->markerSets[0].markerCount, 1);
    EXPECT_EQ(r->markerSets[0].markers[0][0], 3.0f);
    // Entries past the counts still pair their arrays with their counts; the release at the
    // end of the test frees them (the address sanitizer reports a leak otherwise).
    EXPECT_EQ(r->markerSets[2].markerCount, 1);
    EXPECT_EQ(r->skeletons[1].rigidBodyCount, 1);
    ASSERT_GT(Unpack(BuildFrame(big, {3, 1}), {3, 1}, r), 1);
    EXPECT_EQ(r->markerSets[2].markers[0][0], 1.0f);
}

TEST(FrameUnpack, AFailedFrameKeepsItsLeadingSectionsAndOlderLaterOnes)
{
    FrameRecord r;
    TFrame first = FullScene();
    ASSERT_GT(Unpack(BuildFrame(first, {3, 1}), {3, 1}, r), 1);
    TFrame second = FullScene();
    second.frameNumber = 43;
    second.bodies[0].id = 55;
    second.skeletons[0].id = 88;
    second.skeletons[0].bones[1].id = 222;
    second.labeled[0].id = 999;
    Bytes payload = BuildFrame(second, {3, 1});
    // Cut inside the skeleton's second bone.
    const int cut = 70 + 76 + 4 + 8 + 38 + 10;
    LogCapture log;
    ASSERT_EQ(tavlex::UnpackFrameOfData(payload.data(), cut, {3, 1}, r.record()), 1);
    EXPECT_EQ(r->frameNumber, 43);
    EXPECT_EQ(r->rigidBodies[0].id, 55);
    EXPECT_EQ(r->skeletonCount, 1);
    EXPECT_EQ(r->skeletons[0].id, 88);
    // The bones of the cut skeleton stay those of the first frame, with their count.
    ASSERT_EQ(r->skeletons[0].rigidBodyCount, 2);
    // The id 222 lies within the 10 bytes given of the second bone, yet the old id 2 remains:
    // bones reach the record only once all of them are known to be in the payload.
    EXPECT_EQ(r->skeletons[0].rigidBodies[1].id, 2);
    EXPECT_EQ(r->labeledMarkers[0].id, 100);
    EXPECT_EQ(r->timecode, 0x01020304u);
}

// Fails the first to fourth allocation in turn, each in a fresh record. Whichever one fails, every
// array must still agree with its count, because later frames and the final release rely on the
// pair.
TEST(FrameUnpack, AllocationFailureFailsTheFrameAndKeepsPairs)
{
    for (int nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE(nth);
        FrameRecord r;
        TFrame f = FullScene();
        LogCapture log;
        tavlex::AllocationFailureCountdown() = nth; // sets 0 and 1, other markers, the skeleton
        EXPECT_EQ(Unpack(BuildFrame(f, {3, 1}), {3, 1}, r), 1);
        // Reset before the next round so that no pending failure carries over. The check above is
        // an EXPECT and not an ASSERT, so this line runs even if that check fails.
        tavlex::AllocationFailureCountdown() = 0;
        EXPECT_EQ(log.texts(), std::vector<std::string>{"[Client] out of memory for frame data."});
        // Walks every slot of the record, not just the first markerSetCount, since a failed frame
        // can leave slots that its count does not cover.
        for (const sMarkerSetData& s : r->markerSets) {
            if (!s.markers) {
                EXPECT_EQ(s.markerCount, 0);
            }
        }
        if (!r->otherMarkers) {
            EXPECT_LE(r->otherMarkerCount, 0);
        }
        EXPECT_EQ(r->skeletons[0].rigidBodies == nullptr, r->skeletons[0].rigidBodyCount == 0);
    }
}
