// TavlexSimScene.h - the plain scene that the simulated server streams: one frame of tracking
// data and the descriptions of the tracked assets, in standard containers.
//
// These types say what a frame holds, not how it travels: every count on the wire is the size
// of the matching vector, and the encoder (TavlexEncoder.h) decides per protocol version which
// sections and fields are written. Values the server only passes through (aux values, flags,
// channel values) are held with the width they have on the wire.
#ifndef TAVLEX_SIM_SCENE_H
#define TAVLEX_SIM_SCENE_H

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tavlexsim {

struct SimVec3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;
};

// ---- Frame ------------------------------------------------------------------------------------

struct SimMarkerSet {
    std::string name;
    std::vector<SimVec3> markers;
};

// One rigid body, in the frame's rigid body section or as a bone of a skeleton.
struct SimRigidBody {
    int32_t id = 0;
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float qx = 0.0f, qy = 0.0f, qz = 0.0f, qw = 1.0f;
    float auxValue = 0.0f; // written after the pose (mean marker error on a real server)
    uint16_t flags = 0;    // written from 2.6 on
    // The per-body marker list that frames before 3.0 carry. Its count is the size of
    // legacyMarkers; identifiers and values (written for major version 2 only) that are missing
    // from the shorter vectors go out as 0.
    std::vector<SimVec3> legacyMarkers;
    std::vector<int32_t> legacyMarkerIds;
    std::vector<float> legacyMarkerValues;
};

struct SimSkeleton {
    int32_t id = 0;
    std::vector<SimRigidBody> bodies;
};

struct SimLabeledMarker {
    int32_t id = 0;
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float auxValue = 0.0f;  // marker size on a real server
    uint16_t flags = 0;     // written from 2.6 on
    float auxValue2 = 0.0f; // written from 3.0 on (residual on a real server)
};

// A force plate or another device with channels: channels[c] holds the values of channel c in
// this frame.
struct SimChannelDevice {
    int32_t id = 0;
    std::vector<std::vector<float>> channels;
};

struct SimFrame {
    int32_t frameNumber = 0;
    std::vector<SimMarkerSet> markerSets;
    std::vector<SimVec3> otherMarkers;
    std::vector<SimRigidBody> rigidBodies;
    std::vector<SimSkeleton> skeletons;           // written from 2.1 on
    std::vector<SimLabeledMarker> labeledMarkers; // written from 2.3 on
    std::vector<SimChannelDevice> forcePlates;    // written from 2.9 on
    std::vector<SimChannelDevice> devices;        // written from 3.0 on
    float legacyLatency = 0.0f;                   // the 32-bit float before the timecode, before 3.0
    uint32_t timecode = 0;                        // packed hh:mm:ss:ff
    uint32_t timecodeSubframe = 0;
    double timestamp = 0.0;                   // seconds; sent as a 32-bit float before 2.7
    std::array<uint64_t, 3> hostTimestamps{}; // host clock ticks, written from 3.0 on
    uint16_t flags = 0;
    uint32_t trailer = 0;
};

// ---- Descriptions -------------------------------------------------------------------------------

struct SimMarkerSetDescription {
    std::string name;
    std::vector<std::string> markerNames;
};

// A rigid body description, standalone or inside a skeleton description. The name is written
// from major version 2 on, the marker data from major version 3 on; the marker count is the
// size of markerOffsets, and labels missing from a shorter markerLabels go out as 0.
struct SimRigidBodyDescription {
    std::string name;
    int32_t id = 0;
    int32_t parentId = -1;
    float offsetX = 0.0f, offsetY = 0.0f, offsetZ = 0.0f;
    std::vector<SimVec3> markerOffsets;
    std::vector<int32_t> markerLabels;
};

struct SimSkeletonDescription {
    std::string name;
    int32_t id = 0;
    std::vector<SimRigidBodyDescription> bodies;
};

struct SimForcePlateDescription {
    int32_t id = 0;
    std::string label;
    std::array<float, 5> geometry{};
    std::array<float, 144> matrix{}; // 12 x 12, row after row as on the wire
    std::array<float, 12> corners{}; // 4 corners x (x, y, z)
    int32_t plateCode = 0;
    int32_t channelCode = 0;
    std::vector<std::string> channelNames;
};

struct SimDeviceDescription {
    int32_t id = 0;
    std::string name;
    std::string label;
    int32_t deviceCode = 0;
    int32_t channelCode = 0;
    std::vector<std::string> channelNames;
};

// An entry with a type code the client does not know, for tests: the code, then `body` as is.
struct SimUnknownDescription {
    int32_t typeCode = 99;
    std::vector<uint8_t> body;
};

// One description; its type code on the wire follows from the alternative held
// (0 marker set, 1 rigid body, 2 skeleton, 3 force plate, 4 device, or the unknown code).
using SimDescription = std::variant<SimMarkerSetDescription, SimRigidBodyDescription, SimSkeletonDescription,
                                    SimForcePlateDescription, SimDeviceDescription, SimUnknownDescription>;

struct SimDescriptions {
    std::vector<SimDescription> entries;
};

} // namespace tavlexsim

#endif // TAVLEX_SIM_SCENE_H
