// TavlexSimWorld.h - a scene that moves plausibly, and the descriptions that match it.
//
// Every frame is a pure function of the configuration (seed included) and the frame index, so a
// test can predict any frame and two servers with one configuration stream the same bytes.
//   - Rigid bodies travel on smooth closed paths and turn to face along them; their markers sit
//     at fixed offsets in the body (described from 3.0 on, listed in frames before 3.0).
//   - Skeletons are humanoid hierarchies: the root travels like a rigid body, and each bone hangs
//     from its parent at the offset its description gives, swinging gently about that joint.
//     Bone ids in frames carry the skeleton id in their upper 16 bits and the bone id of the
//     description in their lower 16.
//   - Marker sets are rigid clusters on paths of their own; other markers drift slowly; labeled
//     markers ride on the rigid bodies (or drift when there are none).
//   - Force plates and devices sample smooth signals, valuesPerChannel samples per frame.
//   - Frame numbers, timestamps (scene seconds), packed timecode and host clock
//     ticks all advance with the index.
#ifndef TAVLEX_SIM_WORLD_H
#define TAVLEX_SIM_WORLD_H

#include <cstdint>
#include <string>
#include <vector>

#include "TavlexEncoder.h"
#include "TavlexSimScene.h"

namespace tavlexsim {

struct SimWorldConfig {
    uint64_t seed = 1;
    double frameRate = 120.0;             // frames per second
    int32_t firstFrameNumber = 1;         // frame number of index 0
    uint64_t clockFrequency = 10000000;   // host clock ticks per second
    uint64_t firstHostTicks = 1000000000; // host clock at the exposure of index 0
    // Scene time of index 0, in seconds: a server that changes its rate can start a new run of
    // indices here so that the motion, the timestamp and the timecode carry on without a jump.
    double startSeconds = 0.0;

    int markerSets = 1;
    // Marker sets are named this and their number, taken as bytes (a client must cope with any).
    std::string markerSetStem = "MarkerSet";
    int markersPerSet = 4;
    int otherMarkers = 2;
    int rigidBodies = 2;
    int markersPerRigidBody = 3;
    int skeletons = 1;
    int bonesPerSkeleton = 21;
    int labeledMarkers = 6;
    int forcePlates = 1;
    int devices = 1;
    int channels = 8;          // per force plate and per device
    int valuesPerChannel = 10; // samples of each channel per frame
};

// Reference frame R: 4 marker sets of 25 markers, 20 other markers, 40 rigid bodies, 4 skeletons
// of 25 bones, 250 labeled markers, 2 force plates and 2 devices of 8 channels with 10 values
// each; about 15 KB at protocol 3.1.
SimWorldConfig ReferenceSceneR();
constexpr ProtocolVersion kReferenceProtocol{3, 1};

class SimWorld {
public:
    explicit SimWorld(const SimWorldConfig& config);

    const SimWorldConfig& config() const { return mConfig; }
    const SimDescriptions& Descriptions() const { return mDescriptions; }

    SimFrame FrameAt(uint64_t index) const;
    // Fills `frame` with frame `index`, reusing its storage (no allocation once it has the shape).
    void FillFrame(uint64_t index, SimFrame& frame) const;

    // The packed timecode of frame `index`: hh:mm:ss:ff counting timecode frames at a video rate
    // (30, 25 or 24 per second, whichever divides the frame rate), with the frames that share a
    // timecode frame told apart by the subframe word.
    static void TimecodeAt(uint64_t index, double frameRate, uint32_t& timecode, uint32_t& subframe);

private:
    struct Path {
        double cx, cy, cz, radius, lift, omega, phase;
    };
    struct Pose {
        double p[3];
        double q[4]; // x, y, z, w
    };
    struct Bone {
        int parent; // index in the skeleton, -1 for the root
        double offset[3];
        double swingAxis[3];
        double swingAmplitude, swingOmega, swingPhase;
    };

    Pose PathPose(const Path& path, double t) const;
    static Pose PoseOf(const SimRigidBody& body);
    // `offset` in the frame of `pose`, in world coordinates.
    static SimVec3 Place(const Pose& pose, const SimVec3& offset);
    // One per section of the frame, each at scene time `t`.
    void FillMarkerSets(double t, SimFrame& frame) const;
    void FillOtherMarkers(double t, SimFrame& frame) const;
    void FillRigidBodies(double t, SimFrame& frame) const;
    void FillSkeletons(double t, SimFrame& frame) const;
    void FillLabeledMarkers(uint64_t index, double t, SimFrame& frame) const;
    void FillChannels(double t, std::vector<SimChannelDevice>& devices, int count, size_t signalBase,
                      bool plates) const;
    void FillTiming(uint64_t index, double t, SimFrame& frame) const;
    void BuildDescriptions();

    SimWorldConfig mConfig;
    uint64_t mStartFrames = 0; // startSeconds in frames, for the timecode
    std::vector<Path> mMarkerSetPaths, mOtherPaths, mBodyPaths, mSkeletonPaths, mLabeledPaths;
    std::vector<SimVec3> mSetOffsets;                          // markersPerSet offsets per set, set after set
    std::vector<SimVec3> mBodyOffsets;                         // markersPerRigidBody offsets per body, body after body
    std::vector<SimVec3> mLabeledOffsets;                      // offset of each labeled marker on its body
    std::vector<Bone> mBones;                                  // one hierarchy, shared by every skeleton
    std::vector<double> mSignalFreq, mSignalAmp, mSignalPhase; // per (device, channel), plates first
    SimDescriptions mDescriptions;
};

} // namespace tavlexsim

#endif // TAVLEX_SIM_WORLD_H
