// TavlexPyFrameSnapshot.h - a frame copied out of the library's record into flat buffers that
// NumPy arrays can take over without another copy. Filling one needs no Python and no GIL, so
// it runs on the library thread inside the frame callback.
#ifndef TAVLEX_PY_FRAME_SNAPSHOT_H
#define TAVLEX_PY_FRAME_SNAPSHOT_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TavlexTypes.h"

namespace tavlexpy {

// One element of a rigid body array, the layout of the NumPy dtype RigidBodyDtype().
struct RigidBodyRecord {
    int32_t id;
    float position[3];
    float orientation[4]; // qx, qy, qz, qw
    float error;
    uint8_t valid;
    uint8_t padding[3];
};
static_assert(sizeof(RigidBodyRecord) == 40, "rigid body record layout");

// A rigid body (or bone) of a frame record as the dtype's row: one conversion for the live
// snapshot and the recording's arrays.
RigidBodyRecord RigidBodyRecordOf(const sRigidBodyData& body);

// One element of the labeled marker array, the layout of MarkerDtype().
struct MarkerRecord {
    int32_t id;
    float position[3];
    float size;
    float residual;
    uint8_t occluded;
    uint8_t pointCloudSolved;
    uint8_t modelSolved;
    uint8_t hasModel;
    uint8_t unlabeled;
    uint8_t active;
    uint8_t padding[2];
};
static_assert(sizeof(MarkerRecord) == 32, "marker record layout");

// Bits the server sets in the flags words. The library passes them through; the module gives
// them names because every user of the arrays asks for them.
constexpr uint16_t kRigidBodyTrackingValid = 0x01;
constexpr uint16_t kMarkerOccluded = 0x01;
constexpr uint16_t kMarkerPointCloudSolved = 0x02;
constexpr uint16_t kMarkerModelSolved = 0x04;
constexpr uint16_t kMarkerHasModel = 0x08;
constexpr uint16_t kMarkerUnlabeled = 0x10;
constexpr uint16_t kMarkerActive = 0x20;

// A run of entries in one of the flat buffers.
struct Span {
    size_t first = 0;
    size_t count = 0;
};

struct MarkerSetSpan {
    std::string name;
    Span points; // in FrameSnapshot::points, 3 floats each
};

struct SkeletonSpan {
    int32_t id = 0;
    Span bodies; // in FrameSnapshot::bodies
};

// A force plate or device: channels x values floats, row after row, in FrameSnapshot::values.
struct ChannelBlock {
    int32_t id = 0;
    size_t first = 0;
    size_t channels = 0;
    size_t values = 0;
};

struct FrameSnapshot {
    int32_t frameNumber = 0;
    double timestamp = 0.0;
    uint32_t timecode = 0;
    uint32_t timecodeSubframe = 0;
    uint64_t hostTimestamps[3] = {0, 0, 0};
    uint16_t params = 0;
    bool hasAge = false;
    double age = 0.0;

    std::vector<RigidBodyRecord> bodies; // the frame's rigid bodies, then every skeleton's bones
    size_t frameBodies = 0;
    std::vector<MarkerRecord> markers;
    std::vector<float> points; // other markers, then the points of every marker set
    size_t otherMarkers = 0;
    std::vector<MarkerSetSpan> markerSets;
    std::vector<SkeletonSpan> skeletons;
    std::vector<float> values; // force plates, then devices
    std::vector<ChannelBlock> forcePlates;
    std::vector<ChannelBlock> devices;

    // For the benchmark: when the library's callback began (steady clock, nanoseconds) and how
    // long the copy took.
    int64_t receivedNanoseconds = 0;
    int64_t copyNanoseconds = 0;

    // Copies everything the frame holds. Counts outside a section's capacity are cut to it;
    // channels with fewer values than the longest one of their device are padded with NaN.
    void Fill(const sFrameOfMocapData& frame);
};

// Snapshots are recycled: one whose frame Python has let go keeps the capacity of its buffers,
// so the library thread fills memory it filled before instead of asking the allocator for half
// a dozen blocks per frame. Any thread, no GIL needed.
std::unique_ptr<FrameSnapshot> AcquireSnapshot();
void RecycleSnapshot(FrameSnapshot* snapshot);

} // namespace tavlexpy

#endif // TAVLEX_PY_FRAME_SNAPSHOT_H
