// Scene -> encoder -> decoder -> the same scene, for every protocol generation: frames with
// every section filled, and the matching descriptions.
#include <gtest/gtest.h>

#include <memory>

#include "FrameBytes.h"
#include "decode/TavlexDescriptionUnpack.h"
#include "TavlexEncoder.h"
#include "TavlexSimWorld.h"

using tavlextest::FrameRecord;

namespace {

// Both tests build their world from this config. The counts are above zero because the checks loop
// over what the scene holds: with no devices, for example, the device loop would compare nothing
// and still pass.
tavlexsim::SimWorldConfig EverySection()
{
    tavlexsim::SimWorldConfig c;
    c.markerSets = 2;
    c.markersPerSet = 3;
    c.otherMarkers = 2;
    c.rigidBodies = 3;
    c.markersPerRigidBody = 2;
    c.skeletons = 2;
    c.bonesPerSkeleton = 5;
    c.labeledMarkers = 4;
    c.forcePlates = 2;
    c.devices = 2;
    c.channels = 3;
    c.valuesPerChannel = 4;
    return c;
}

const tavlex::ProtocolVersion kVersions[] = {{1, 0}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 5}, {2, 6},
                                             {2, 7}, {2, 8}, {2, 9}, {3, 0}, {3, 1}, {4, 0}};

bool Has(tavlex::ProtocolVersion v, int major, int minor) { return tavlex::AtLeast(v, major, minor); }

// Serves standalone bodies and skeleton bones alike. Floats are compared exactly, with no
// tolerance, because the round trip is expected to return the same values. The caller passes flags
// as false below 2.6; the record must then hold 0 whatever the scene has.
void ExpectBody(const sRigidBodyData& got, const tavlexsim::SimRigidBody& want, bool flags)
{
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.z, want.z);
    EXPECT_EQ(got.qx, want.qx);
    EXPECT_EQ(got.qy, want.qy);
    EXPECT_EQ(got.qz, want.qz);
    EXPECT_EQ(got.qw, want.qw);
    EXPECT_EQ(got.auxValue, want.auxValue);
    EXPECT_EQ(got.flags, flags ? want.flags : 0);
}

// A template because force plates and devices decode into different record types, while the scene
// side uses one type for both. A failed ASSERT here returns from this helper alone; the calling
// test goes on with its next check.
template <typename T> void ExpectChannels(const T& got, const tavlexsim::SimChannelDevice& want)
{
    EXPECT_EQ(got.id, want.id);
    ASSERT_EQ(got.channelCount, static_cast<int32_t>(want.channels.size()));
    for (size_t c = 0; c < want.channels.size(); ++c) {
        ASSERT_EQ(got.channels[c].frameCount, static_cast<int32_t>(want.channels[c].size()));
        // Compares raw bytes, 4 to a value, so a channel of four values is checked over 16 bytes.
        // The frame count asserted above keeps the comparison within what the record says it
        // holds.
        EXPECT_EQ(std::memcmp(got.channels[c].values, want.channels[c].data(), 4 * want.channels[c].size()), 0);
    }
}

} // namespace

TEST(DecodeRoundTrip, FramesOfEveryGeneration)
{
    const tavlexsim::SimWorld world(EverySection());
    for (const tavlex::ProtocolVersion v : kVersions) {
        SCOPED_TRACE(testing::Message() << int(v.major) << "." << int(v.minor));
        // One record serves both frames of a version. The second frame is decoded over the first,
        // so a value left behind from frame 0 shows up as a mismatch in frame 7.
        FrameRecord r;
        for (uint64_t index : {0u, 7u}) {
            const tavlexsim::SimFrame scene = world.FrameAt(index);
            const std::vector<uint8_t> bytes = tavlexsim::EncodeFrame(scene, {v.major, v.minor});
            ASSERT_FALSE(bytes.empty());
            // The return value must equal the payload size. A decoder that stops early or loses
            // its place is caught here, before its fields are compared.
            ASSERT_EQ(tavlex::UnpackFrameOfData(bytes.data(), static_cast<int>(bytes.size()), v, r.record()),
                      static_cast<int>(bytes.size()));
            EXPECT_EQ(r->frameNumber, scene.frameNumber);
            // The counts are asserted, not just expected, because the loops run over the scene's
            // size and index the record with it; a smaller decoded count must end the test first.
            ASSERT_EQ(r->markerSetCount, static_cast<int32_t>(scene.markerSets.size()));
            for (size_t i = 0; i < scene.markerSets.size(); ++i) {
                const auto& want = scene.markerSets[i];
                EXPECT_EQ(r->markerSets[i].name, want.name);
                ASSERT_EQ(r->markerSets[i].markerCount, static_cast<int32_t>(want.markers.size()));
                // A marker takes 12 bytes, so a set of three is compared over 36 contiguous bytes.
                // Both sides must store their coordinates without gaps.
                EXPECT_EQ(std::memcmp(r->markerSets[i].markers, want.markers.data(), 12 * want.markers.size()), 0);
            }
            ASSERT_EQ(r->otherMarkerCount, static_cast<int32_t>(scene.otherMarkers.size()));
            EXPECT_EQ(std::memcmp(r->otherMarkers, scene.otherMarkers.data(), 12 * scene.otherMarkers.size()), 0);
            ASSERT_EQ(r->rigidBodyCount, static_cast<int32_t>(scene.rigidBodies.size()));
            for (size_t i = 0; i < scene.rigidBodies.size(); ++i)
                ExpectBody(r->rigidBodies[i], scene.rigidBodies[i], Has(v, 2, 6));
            // For 1.0 and 2.0 the skeleton part of the record is not looked at; the size check
            // above still covers the payload as a whole.
            if (Has(v, 2, 1)) {
                ASSERT_EQ(r->skeletonCount, static_cast<int32_t>(scene.skeletons.size()));
                for (size_t s = 0; s < scene.skeletons.size(); ++s) {
                    EXPECT_EQ(r->skeletons[s].id, scene.skeletons[s].id);
                    ASSERT_EQ(r->skeletons[s].rigidBodyCount, static_cast<int32_t>(scene.skeletons[s].bodies.size()));
                    for (size_t b = 0; b < scene.skeletons[s].bodies.size(); ++b)
                        ExpectBody(r->skeletons[s].rigidBodies[b], scene.skeletons[s].bodies[b], Has(v, 2, 6));
                }
            }
            if (Has(v, 2, 3)) {
                ASSERT_EQ(r->labeledMarkerCount, static_cast<int32_t>(scene.labeledMarkers.size()));
                for (size_t i = 0; i < scene.labeledMarkers.size(); ++i) {
                    const sLabeledMarkerData& got = r->labeledMarkers[i];
                    const auto& want = scene.labeledMarkers[i];
                    EXPECT_EQ(got.id, want.id);
                    EXPECT_EQ(got.x, want.x);
                    EXPECT_EQ(got.y, want.y);
                    EXPECT_EQ(got.z, want.z);
                    EXPECT_EQ(got.auxValue, want.auxValue);
                    // Labeled markers appear at 2.3 but their flags at 2.6, so 2.3 and 2.5 must
                    // give a marker with flags 0. The second aux value follows the same pattern
                    // and stays 0 until major 3.
                    EXPECT_EQ(got.flags, Has(v, 2, 6) ? want.flags : 0);
                    EXPECT_EQ(got.auxValue2, v.major > 2 ? want.auxValue2 : 0.0f);
                }
            }
            if (Has(v, 2, 9)) {
                ASSERT_EQ(r->forcePlateCount, static_cast<int32_t>(scene.forcePlates.size()));
                for (size_t i = 0; i < scene.forcePlates.size(); ++i)
                    ExpectChannels(r->forcePlates[i], scene.forcePlates[i]);
            }
            // Devices and host timestamps start together at major 3, so a 2.9 frame is checked for
            // force plates but not for these.
            if (v.major > 2) {
                ASSERT_EQ(r->deviceCount, static_cast<int32_t>(scene.devices.size()));
                for (size_t i = 0; i < scene.devices.size(); ++i)
                    ExpectChannels(r->devices[i], scene.devices[i]);
                for (int i = 0; i < 3; ++i)
                    EXPECT_EQ(r->hostTimestamps[i], scene.hostTimestamps[i]);
            }
            EXPECT_EQ(r->timecode, scene.timecode);
            EXPECT_EQ(r->timecodeSubframe, scene.timecodeSubframe);
            // Below 2.7 the expected timestamp is rounded to a float and widened again. A scene
            // time of 0.1 is then expected as about 0.1000000015; comparing with the unrounded
            // double would fail for times a float cannot hold exactly.
            EXPECT_EQ(r->timestamp,
                      Has(v, 2, 7) ? scene.timestamp : static_cast<double>(static_cast<float>(scene.timestamp)));
            EXPECT_EQ(r->flags, scene.flags);
        }
    }
}

namespace {

// Used for standalone bodies and for the bones inside a skeleton, which follow the same version
// rules: no name in major 1, marker data from major 3 on.
void ExpectBodyDescription(const sRigidBodyDescription& got, const tavlexsim::SimRigidBodyDescription& want,
                           tavlex::ProtocolVersion v)
{
    EXPECT_EQ(got.name, v.major > 1 ? want.name : std::string());
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.parentId, want.parentId);
    EXPECT_EQ(got.offsetX, want.offsetX);
    EXPECT_EQ(got.offsetY, want.offsetY);
    EXPECT_EQ(got.offsetZ, want.offsetZ);
    // Before major 3 the expected count is 0 even though the scene has offsets. The loop below
    // then does not run, so the marker arrays of the record are not touched.
    const int32_t markers = v.major > 2 ? static_cast<int32_t>(want.markerOffsets.size()) : 0;
    ASSERT_EQ(got.markerCount, markers);
    for (int32_t i = 0; i < markers; ++i) {
        EXPECT_EQ(got.markerOffsets[i][0], want.markerOffsets[i].x);
        EXPECT_EQ(got.markerOffsets[i][2], want.markerOffsets[i].z);
        // A scene body may have fewer labels than offsets. The missing ones are expected as 0:
        // with two offsets and one label, the second decoded label must be 0.
        EXPECT_EQ(got.markerLabels[i], i < static_cast<int32_t>(want.markerLabels.size()) ? want.markerLabels[i] : 0);
    }
}

} // namespace

TEST(DecodeRoundTrip, DescriptionsOfEveryMajorVersion)
{
    const tavlexsim::SimWorld world(EverySection());
    const tavlexsim::SimDescriptions& scene = world.Descriptions();
    // One version for each layout the expectations know: major 1, major 2 and major 3. The minor
    // number plays no part in them.
    for (const tavlex::ProtocolVersion v :
         {tavlex::ProtocolVersion{1, 0}, tavlex::ProtocolVersion{2, 9}, tavlex::ProtocolVersion{3, 1}}) {
        SCOPED_TRACE(int(v.major));
        const std::vector<uint8_t> bytes = tavlexsim::EncodeDescriptions(scene, {v.major, v.minor});
        ASSERT_FALSE(bytes.empty());
        // The deleter releases the list on each way out of the loop body, including the early
        // return of a failed ASSERT.
        std::unique_ptr<sDataDescriptions, ResultCode (*)(sDataDescriptions*)> list(
            tavlex::UnpackDataDescriptions(bytes.data(), static_cast<int>(bytes.size()), v),
            &TavlexHelper::FreeDescriptions);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->count, static_cast<int32_t>(scene.entries.size()));
        int kinds[5] = {0, 0, 0, 0, 0};
        for (size_t i = 0; i < scene.entries.size(); ++i) {
            const sDataDescription& entry = list->descriptions[i];
            // This check is what makes the casts below valid: the branch is chosen from the
            // scene's entry, while the data pointer belongs to the decoded one. It also guards the
            // index into kinds, which has room for codes 0 to 4.
            ASSERT_EQ(entry.type, tavlexsim::DescriptionTypeCode(scene.entries[i]));
            ASSERT_NE(entry.data, nullptr);
            ++kinds[entry.type];
            if (const auto* set = std::get_if<tavlexsim::SimMarkerSetDescription>(&scene.entries[i])) {
                const auto& got = *static_cast<const sMarkerSetDescription*>(entry.data);
                EXPECT_EQ(got.name, set->name);
                ASSERT_EQ(got.markerCount, static_cast<int32_t>(set->markerNames.size()));
                for (size_t m = 0; m < set->markerNames.size(); ++m)
                    EXPECT_EQ(got.markerNames[m], set->markerNames[m]);
            } else if (const auto* body = std::get_if<tavlexsim::SimRigidBodyDescription>(&scene.entries[i])) {
                ExpectBodyDescription(*static_cast<const sRigidBodyDescription*>(entry.data), *body, v);
            } else if (const auto* skeleton = std::get_if<tavlexsim::SimSkeletonDescription>(&scene.entries[i])) {
                const auto& got = *static_cast<const sSkeletonDescription*>(entry.data);
                EXPECT_EQ(got.name, skeleton->name);
                EXPECT_EQ(got.id, skeleton->id);
                ASSERT_EQ(got.rigidBodyCount, static_cast<int32_t>(skeleton->bodies.size()));
                for (size_t b = 0; b < skeleton->bodies.size(); ++b)
                    ExpectBodyDescription(got.rigidBodies[b], skeleton->bodies[b], v);
            } else if (const auto* plate = std::get_if<tavlexsim::SimForcePlateDescription>(&scene.entries[i])) {
                const auto& got = *static_cast<const sForcePlateDescription*>(entry.data);
                EXPECT_EQ(got.id, plate->id);
                EXPECT_EQ(got.label, plate->label);
                // The length comes from the record's own array, so the scene's geometry, matrix
                // and corners must each hold at least that many bytes, in the same order.
                EXPECT_EQ(std::memcmp(got.geometry, plate->geometry.data(), sizeof got.geometry), 0);
                EXPECT_EQ(std::memcmp(got.matrix, plate->matrix.data(), sizeof got.matrix), 0);
                EXPECT_EQ(std::memcmp(got.corners, plate->corners.data(), sizeof got.corners), 0);
                EXPECT_EQ(got.plateCode, plate->plateCode);
                EXPECT_EQ(got.channelCode, plate->channelCode);
                ASSERT_EQ(got.channelCount, static_cast<int32_t>(plate->channelNames.size()));
                for (size_t c = 0; c < plate->channelNames.size(); ++c)
                    EXPECT_EQ(got.channelNames[c], plate->channelNames[c]);
            } else if (const auto* device = std::get_if<tavlexsim::SimDeviceDescription>(&scene.entries[i])) {
                const auto& got = *static_cast<const sDeviceDescription*>(entry.data);
                EXPECT_EQ(got.id, device->id);
                EXPECT_EQ(got.name, device->name);
                EXPECT_EQ(got.label, device->label);
                EXPECT_EQ(got.deviceCode, device->deviceCode);
                EXPECT_EQ(got.channelCode, device->channelCode);
                ASSERT_EQ(got.channelCount, static_cast<int32_t>(device->channelNames.size()));
                for (size_t c = 0; c < device->channelNames.size(); ++c)
                    EXPECT_EQ(got.channelNames[c], device->channelNames[c]);
            }
        }
        // Without this, a world that produced no entry of some type would pass, since its branch
        // above would simply not run.
        for (int k = 0; k < 5; ++k)
            EXPECT_GT(kinds[k], 0) << "description type " << k << " not covered";
    }
}
