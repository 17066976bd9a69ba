// TavlexSimWorld.cpp - paths, hierarchies and signals of the simulated scene.
#include "TavlexSimWorld.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace tavlexsim {
namespace {

// Builds a moving scene from a seed and answers for any frame by index. The constructor clamps the
// configuration, draws paths, offsets, bones and signals into tables, and finally derives the
// descriptions from them. FillFrame then turns an index into a scene time and runs one filler per
// section, reading those tables without changing them. Most positions come from PathPose, which
// gives a pose on a closed path, and Place, which carries a local offset into the world. Rigid
// bodies must be filled before labeled markers, which read them back from the frame.
constexpr double kPi = 3.14159265358979323846;
// Bounds that keep every conversion to an integer defined; far beyond any real stream.
constexpr double kMaxFrameRate = 1e6;
// With the rate bound above, the start offset is at most 1e9 * 1e6 = 1e15 frames, which fits a
// 64-bit integer and is still exact in a double.
constexpr double kMaxStartSeconds = 1e9;

// SplitMix64: a fixed, portable generator, so a seed means the same scene everywhere (the
// standard distributions are not specified bit for bit across library versions).
class Rng {
public:
    // The stream number gives each group of draws its own sequence, so adding rigid bodies, for
    // example, leaves the paths of the marker sets as they were.
    Rng(uint64_t seed, uint64_t stream) : mState(seed * 0x9E3779B97F4A7C15ull ^ (stream + 1) * 0xD1B54A32D192ED03ull) {}
    uint64_t Next()
    {
        // The step is odd, so the state passes through all 2^64 values before it repeats; the
        // shifts and multiplications below only scramble the result and do not feed back into the
        // state.
        uint64_t z = (mState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The top 53 bits, as many as a double holds exactly, are scaled by 2^-53 to a fraction in [0,
    // 1). A call uses up one Next, so adding or reordering draws changes the values that follow in
    // the same stream.
    double Uniform(double lo, double hi) { return lo + (hi - lo) * (static_cast<double>(Next() >> 11) * 0x1.0p-53); }

private:
    uint64_t mState;
};

struct Quat {
    double x, y, z, w;
};

// Hamilton product. As a rotation it applies b first and then a, so callers put the outer rotation
// (the heading, the parent bone) on the left.
Quat Mul(const Quat& a, const Quat& b)
{
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// The axis must have unit length for the result to be a unit quaternion; a quaternion carries half
// the angle.
Quat AxisAngle(const double axis[3], double angle)
{
    const double s = std::sin(angle / 2);
    return {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(angle / 2)};
}

// Takes out the small drift in length left by rounding and by axes that are not quite unit. q must
// not be zero, because its length is the divisor.
Quat Normalized(const Quat& q)
{
    const double n = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}

// v rotated by the unit quaternion q.
void Rotate(const Quat& q, const double v[3], double out[3])
{
    // t = 2 (q.xyz x v); v' = v + w t + q.xyz x t
    const double tx = 2 * (q.y * v[2] - q.z * v[1]);
    const double ty = 2 * (q.z * v[0] - q.x * v[2]);
    const double tz = 2 * (q.x * v[1] - q.y * v[0]);
    out[0] = v[0] + q.w * tx + (q.y * tz - q.z * ty);
    out[1] = v[1] + q.w * ty + (q.z * tx - q.x * tz);
    out[2] = v[2] + q.w * tz + (q.x * ty - q.y * tx);
}

// Positions are worked out in double and narrowed here, as the last step.
SimVec3 ToVec(const double p[3])
{
    return {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
}

// The parent is an index into the same table, and the offset is expressed in the parent's frame. A
// parent must come before its children, because FillSkeletons reads the parent's finished pose
// while it walks the bones in order.
struct BoneTemplate {
    const char* name;
    int parent;
    double offset[3];
};

// A humanoid in metres, y up, facing +z.
const BoneTemplate kHumanoid[] = {
    {"Hips", -1, {0, 0, 0}},        {"Ab", 0, {0, 0.10, 0}},
    {"Chest", 1, {0, 0.20, 0}},     {"Neck", 2, {0, 0.20, 0}},
    {"Head", 3, {0, 0.10, 0}},      {"LShoulder", 2, {0.05, 0.15, 0}},
    {"LUArm", 5, {0.12, 0, 0}},     {"LFArm", 6, {0.28, 0, 0}},
    {"LHand", 7, {0.25, 0, 0}},     {"RShoulder", 2, {-0.05, 0.15, 0}},
    {"RUArm", 9, {-0.12, 0, 0}},    {"RFArm", 10, {-0.28, 0, 0}},
    {"RHand", 11, {-0.25, 0, 0}},   {"LThigh", 0, {0.09, 0, 0}},
    {"LShin", 13, {0, -0.42, 0}},   {"LFoot", 14, {0, -0.42, 0}},
    {"LToe", 15, {0, -0.05, 0.13}}, {"RThigh", 0, {-0.09, 0, 0}},
    {"RShin", 17, {0, -0.42, 0}},   {"RFoot", 18, {0, -0.42, 0}},
    {"RToe", 19, {0, -0.05, 0.13}},
};
constexpr int kHumanoidBones = static_cast<int>(sizeof kHumanoid / sizeof kHumanoid[0]);
// Index of "RHand" in kHumanoid; it has to follow if rows are inserted above that one.
constexpr int kRightHand = 12;

// Names by channel index. FillChannels adds the standing weight at index 2, so "Fz" has to stay
// third.
const char* const kPlateChannels[] = {"Fx", "Fy", "Fz", "Mx", "My", "Mz", "Cx", "Cy", "Cz"};

std::string Numbered(const char* stem, int n) { return stem + std::to_string(n); }

// Bones past the table are numbered from one, so index 21, the first extra bone, becomes "Bone22".
std::string BoneName(int b) { return b < kHumanoidBones ? kHumanoid[b].name : Numbered("Bone", b + 1); }

// A negative count becomes an empty section; cast to size_t unclamped, -1 would ask for an
// enormous vector.
int Positive(int n) { return n > 0 ? n : 0; }

} // namespace

// markersPerRigidBody is left at its default. With 25 bones a skeleton has the 21 humanoid ones
// and a chain of 4 more.
SimWorldConfig ReferenceSceneR()
{
    SimWorldConfig c;
    c.markerSets = 4;
    c.markersPerSet = 25;
    c.otherMarkers = 20;
    c.rigidBodies = 40;
    c.skeletons = 4;
    c.bonesPerSkeleton = 25;
    c.labeledMarkers = 250;
    c.forcePlates = 2;
    c.devices = 2;
    c.channels = 8;
    c.valuesPerChannel = 10;
    return c;
}

SimWorld::SimWorld(const SimWorldConfig& config) : mConfig(config)
{
    // A reference to the stored copy, so the corrected values are what config() returns and what
    // the fillers use.
    SimWorldConfig& c = mConfig;
    c.markerSets = Positive(c.markerSets);
    c.markersPerSet = Positive(c.markersPerSet);
    c.otherMarkers = Positive(c.otherMarkers);
    c.rigidBodies = Positive(c.rigidBodies);
    c.markersPerRigidBody = Positive(c.markersPerRigidBody);
    c.skeletons = Positive(c.skeletons);
    c.bonesPerSkeleton = Positive(c.bonesPerSkeleton);
    c.labeledMarkers = Positive(c.labeledMarkers);
    c.forcePlates = Positive(c.forcePlates);
    c.devices = Positive(c.devices);
    c.channels = Positive(c.channels);
    c.valuesPerChannel = Positive(c.valuesPerChannel);
    // Written as a negated range test so that NaN, which fails every comparison, also falls back
    // to the default.
    if (!(c.frameRate > 0 && c.frameRate <= kMaxFrameRate))
        c.frameRate = 120.0;
    if (!(c.startSeconds >= 0 && c.startSeconds <= kMaxStartSeconds))
        c.startSeconds = 0.0;
    // The timecode counts whole frames, so the start is rounded to the nearest one: 0.5 s at 120
    // Hz is 60 frames. The timestamp keeps the unrounded start.
    mStartFrames = static_cast<uint64_t>(std::llround(c.startSeconds * c.frameRate));

    // Draws n paths from one stream, centred within 2 m of the origin in x and z and within 0.2 m
    // of the given height. Omega is in radians per second, and its sign decides which way round
    // the path is travelled.
    auto makePaths = [&](std::vector<Path>& paths, int n, uint64_t stream, double height, double radiusLo,
                         double radiusHi, double omegaLo, double omegaHi) {
        Rng rng(c.seed, stream);
        paths.resize(static_cast<size_t>(n));
        for (Path& p : paths) {
            p.cx = rng.Uniform(-2.0, 2.0);
            p.cy = height + rng.Uniform(-0.2, 0.2);
            p.cz = rng.Uniform(-2.0, 2.0);
            p.radius = rng.Uniform(radiusLo, radiusHi);
            p.lift = rng.Uniform(0.02, 0.12);
            p.omega = rng.Uniform(omegaLo, omegaHi) * (rng.Next() & 1 ? 1.0 : -1.0);
            p.phase = rng.Uniform(0.0, 2 * kPi);
        }
    };
    makePaths(mMarkerSetPaths, c.markerSets, 1, 1.2, 0.3, 0.9, 0.3, 0.9);
    makePaths(mOtherPaths, c.otherMarkers, 2, 0.8, 0.05, 0.3, 0.05, 0.3);
    makePaths(mBodyPaths, c.rigidBodies, 3, 1.2, 0.3, 1.0, 0.3, 0.9);
    // The height is that of the hips. At rest the legs reach 0.42 + 0.42 + 0.05 = 0.89 m below
    // them, so 0.95 leaves the toes about 0.06 m above y = 0 before the random shift and the lift.
    makePaths(mSkeletonPaths, c.skeletons, 4, 0.95, 0.8, 1.6, 0.2, 0.5);
    // Labeled markers need their own paths only when there is no body to ride on.
    // FillLabeledMarkers makes the same choice, and the two conditions must agree or it would
    // index an empty vector.
    makePaths(mLabeledPaths, c.rigidBodies > 0 ? 0 : c.labeledMarkers, 5, 1.0, 0.1, 0.6, 0.1, 0.6);

    // Draws n offsets inside a cube that reaches extent metres from the local origin along each
    // axis.
    auto makeOffsets = [&](std::vector<SimVec3>& offsets, size_t n, uint64_t stream, double extent) {
        Rng rng(c.seed, stream);
        offsets.resize(n);
        for (SimVec3& o : offsets) {
            o.x = static_cast<float>(rng.Uniform(-extent, extent));
            o.y = static_cast<float>(rng.Uniform(-extent, extent));
            o.z = static_cast<float>(rng.Uniform(-extent, extent));
        }
    };
    // One flat array, set after set: marker m of set s is at s * markersPerSet + m. The factors
    // are widened before multiplying so the product is not computed in int.
    makeOffsets(mSetOffsets, static_cast<size_t>(c.markerSets) * static_cast<size_t>(c.markersPerSet), 6, 0.15);
    makeOffsets(mBodyOffsets, static_cast<size_t>(c.rigidBodies) * static_cast<size_t>(c.markersPerRigidBody), 7, 0.08);
    makeOffsets(mLabeledOffsets, static_cast<size_t>(c.labeledMarkers), 8, 0.10);

    Rng boneRng(c.seed, 9);
    mBones.resize(static_cast<size_t>(c.bonesPerSkeleton));
    for (int b = 0; b < c.bonesPerSkeleton; ++b) {
        Bone& bone = mBones[static_cast<size_t>(b)];
        if (b < kHumanoidBones) {
            bone.parent = kHumanoid[b].parent;
            for (int k = 0; k < 3; ++k)
                bone.offset[k] = kHumanoid[b].offset[k];
        } else {
            // Extra bones hang in a chain from the right hand, like a held prop.
            bone.parent = b == kHumanoidBones ? std::min(kRightHand, b - 1) : b - 1;
            bone.offset[0] = 0;
            bone.offset[1] = -0.05;
            bone.offset[2] = 0;
        }
        const double ax = boneRng.Uniform(-1, 1), ay = boneRng.Uniform(-1, 1), az = boneRng.Uniform(-1, 1);
        // The small term avoids a division by zero if the three draws are all zero. It leaves the
        // axis very slightly short, which the Normalized call in FillSkeletons absorbs.
        const double n = std::sqrt(ax * ax + ay * ay + az * az) + 1e-9;
        bone.swingAxis[0] = ax / n;
        bone.swingAxis[1] = ay / n;
        bone.swingAxis[2] = az / n;
        // The root takes its pose straight from a path and does not swing. It also skips this
        // draw, so giving it an amplitude would change the values of every later bone.
        bone.swingAmplitude = b == 0 ? 0.0 : boneRng.Uniform(0.05, 0.4);
        bone.swingOmega = boneRng.Uniform(1.0, 4.0);
        bone.swingPhase = boneRng.Uniform(0.0, 2 * kPi);
    }

    Rng signalRng(c.seed, 10);
    // One entry per channel, plates first. With 1 plate and 8 channels, channel 3 of device 0 is
    // at 8 + 3 = 11; FillFrame passes the matching base to FillChannels.
    const size_t signals = static_cast<size_t>(c.forcePlates + c.devices) * static_cast<size_t>(c.channels);
    mSignalFreq.resize(signals);
    mSignalAmp.resize(signals);
    mSignalPhase.resize(signals);
    for (size_t i = 0; i < signals; ++i) {
        // In hertz; FillChannels multiplies by 2 pi.
        mSignalFreq[i] = signalRng.Uniform(0.5, 5.0);
        mSignalAmp[i] = signalRng.Uniform(1.0, 50.0);
        mSignalPhase[i] = signalRng.Uniform(0.0, 2 * kPi);
    }
    // Has to come last, since it copies the offsets and bones drawn above.
    BuildDescriptions();
}

// Reads a pose back from the floats in the frame, so whatever is placed from it agrees with the
// rounded values that the frame holds.
SimWorld::Pose SimWorld::PoseOf(const SimRigidBody& body)
{
    return {{body.x, body.y, body.z}, {body.qx, body.qy, body.qz, body.qw}};
}

// Evaluates the path directly at t, with no state from earlier frames, so frames can be asked for
// in any order. With phase 0, t = 0 and a positive omega the point is at cx + radius, moving along
// +z.
SimWorld::Pose SimWorld::PathPose(const Path& path, double t) const
{
    const double a = path.omega * t + path.phase;
    Pose pose;
    pose.p[0] = path.cx + path.radius * std::cos(a);
    // The doubled angle gives two rises and two dips per lap, and it still closes when the lap
    // does.
    pose.p[1] = path.cy + path.lift * std::sin(2 * a);
    pose.p[2] = path.cz + path.radius * std::sin(a);
    // Face along the direction of travel, leaning a little in and out of the turns.
    const double dx = -path.radius * std::sin(a) * path.omega;
    // dx and dz are the time derivatives of x and z. Multiplying by omega, sign included, turns
    // the body round on paths that run the other way; the vertical speed is left out, so the
    // heading stays level.
    const double dz = path.radius * std::cos(a) * path.omega;
    const double up[3] = {0, 1, 0}, side[3] = {1, 0, 0};
    // The lean is the right-hand factor, so it happens about the body's own x axis before the
    // heading turns it. It reaches at most 0.2 radians, about 11 degrees. For a direction of +z,
    // atan2(0, dz) is 0, which fits a model that faces +z.
    const Quat q = Normalized(Mul(AxisAngle(up, std::atan2(dx, dz)), AxisAngle(side, 0.2 * std::sin(a))));
    pose.q[0] = q.x;
    pose.q[1] = q.y;
    pose.q[2] = q.z;
    pose.q[3] = q.w;
    return pose;
}

void SimWorld::TimecodeAt(uint64_t index, double frameRate, uint32_t& timecode, uint32_t& subframe)
{
    // Works with a whole number of frames per second, so 59.94 is counted as 60. Rates below 1,
    // and NaN, become 1, which keeps the divisions below from dividing by zero.
    const uint64_t rate =
        frameRate >= 1.0 ? static_cast<uint64_t>(std::llround(std::min(frameRate, kMaxFrameRate))) : 1;
    // Timecode counts at a video rate, and faster cameras number their frames within a timecode
    // frame as subframes: 120 Hz is 30 timecode frames of 4 subframes. The rate is the first of
    // 30, 25 and 24 that divides the frame rate; a slower rate that none divides is its own
    // timecode rate, a faster one is counted at 30 with uneven subframes.
    uint64_t timecodeRate = rate <= 30 ? rate : 30;
    // The order matters when several rates divide: 120 is a multiple of both 30 and 24 and counts
    // at 30. 100 gives 25, 48 gives 24, and 15 keeps its own rate.
    for (const uint64_t video : {30u, 25u, 24u}) {
        if (rate % video == 0) {
            timecodeRate = video;
            break;
        }
    }
    const uint64_t seconds = index / rate;
    const uint64_t inSecond = index % rate;
    // Rounds down, and inSecond is below rate, so ff stays below timecodeRate, at most 29.
    const uint64_t ff = inSecond * timecodeRate / rate;
    // The same division rounded up: the first frame of the second that falls in timecode frame ff.
    // At 120 Hz, frame 7 has ff = 7 * 30 / 120 = 1, which starts at (120 + 29) / 30 = 4, so its
    // subframe is 3. At 45 Hz the timecode frames hold 2 and 1 frames in turn.
    const uint64_t firstOfTimecodeFrame = (ff * rate + timecodeRate - 1) / timecodeRate;
    // Hours wrap to 0 after a day.
    const uint32_t hh = static_cast<uint32_t>((seconds / 3600) % 24);
    const uint32_t mm = static_cast<uint32_t>((seconds / 60) % 60);
    const uint32_t ss = static_cast<uint32_t>(seconds % 60);
    // One byte per field, hours on top: 01:02:03:04 packs to 0x01020304.
    timecode = (hh << 24) | (mm << 16) | (ss << 8) | static_cast<uint32_t>(ff);
    subframe = static_cast<uint32_t>(inSecond - firstOfTimecodeFrame);
}

SimFrame SimWorld::FrameAt(uint64_t index) const
{
    SimFrame frame;
    FillFrame(index, frame);
    return frame;
}

// Turns the offset first and then moves it, in double, so rounding happens once at the end.
SimVec3 SimWorld::Place(const Pose& pose, const SimVec3& offset)
{
    const Quat q{pose.q[0], pose.q[1], pose.q[2], pose.q[3]};
    const double o[3] = {offset.x, offset.y, offset.z};
    double r[3];
    Rotate(q, o, r);
    const double p[3] = {pose.p[0] + r[0], pose.p[1] + r[1], pose.p[2] + r[2]};
    return ToVec(p);
}

void SimWorld::FillFrame(uint64_t index, SimFrame& f) const
{
    const SimWorldConfig& c = mConfig;
    // Computed from the index rather than summed frame by frame, so rounding errors do not build
    // up over a long run. Index 60 at 120 Hz is 0.5 s after the start.
    const double t = c.startSeconds + static_cast<double>(index) / c.frameRate;

    // Added as unsigned so that a long run wraps modulo 2^32 instead of overflowing a signed
    // integer.
    f.frameNumber = static_cast<int32_t>(static_cast<uint32_t>(c.firstFrameNumber) + static_cast<uint32_t>(index));
    FillMarkerSets(t, f);
    FillOtherMarkers(t, f);
    FillRigidBodies(t, f);
    FillSkeletons(t, f);
    // Labeled markers ride on the rigid bodies just placed.
    FillLabeledMarkers(index, t, f);
    FillChannels(t, f.forcePlates, c.forcePlates, 0, true);
    // The devices' signals start after those of the plates, hence forcePlates * channels as the
    // base.
    FillChannels(t, f.devices, c.devices, static_cast<size_t>(c.forcePlates) * static_cast<size_t>(c.channels), false);
    FillTiming(index, t, f);
}

void SimWorld::FillMarkerSets(double t, SimFrame& f) const
{
    const SimWorldConfig& c = mConfig;
    // Resizing a reused frame to the size it already has keeps its elements and their storage; the
    // values are then overwritten in place.
    f.markerSets.resize(static_cast<size_t>(c.markerSets));
    for (size_t s = 0; s < f.markerSets.size(); ++s) {
        SimMarkerSet& set = f.markerSets[s];
        // Must be built the same way as in BuildDescriptions, because the name is what ties a set
        // in a frame to its description.
        set.name = Numbered(c.markerSetStem.c_str(), static_cast<int>(s) + 1);
        const Pose pose = PathPose(mMarkerSetPaths[s], t);
        set.markers.resize(static_cast<size_t>(c.markersPerSet));
        for (size_t m = 0; m < set.markers.size(); ++m)
            set.markers[m] = Place(pose, mSetOffsets[s * static_cast<size_t>(c.markersPerSet) + m]);
    }
}

// These markers are bare points: the position on the path is used and the orientation dropped.
void SimWorld::FillOtherMarkers(double t, SimFrame& f) const
{
    f.otherMarkers.resize(static_cast<size_t>(mConfig.otherMarkers));
    for (size_t m = 0; m < f.otherMarkers.size(); ++m)
        f.otherMarkers[m] = ToVec(PathPose(mOtherPaths[m], t).p);
}

void SimWorld::FillRigidBodies(double t, SimFrame& f) const
{
    const SimWorldConfig& c = mConfig;
    f.rigidBodies.resize(static_cast<size_t>(c.rigidBodies));
    for (size_t b = 0; b < f.rigidBodies.size(); ++b) {
        const Pose pose = PathPose(mBodyPaths[b], t);
        SimRigidBody& body = f.rigidBodies[b];
        // Counts from one, like the id that BuildDescriptions gives the same body.
        body.id = static_cast<int32_t>(b) + 1;
        body.x = static_cast<float>(pose.p[0]);
        body.y = static_cast<float>(pose.p[1]);
        body.z = static_cast<float>(pose.p[2]);
        body.qx = static_cast<float>(pose.q[0]);
        body.qy = static_cast<float>(pose.q[1]);
        body.qz = static_cast<float>(pose.q[2]);
        body.qw = static_cast<float>(pose.q[3]);
        // Runs from 0.3 mm to 0.7 mm and repeats after five bodies, so neighbouring bodies can be
        // told apart by it.
        body.auxValue = 0.0003f + 0.0001f * static_cast<float>(b % 5); // mean marker error, metres
        body.flags = 0x0001;                                           // tracked
        const size_t k = static_cast<size_t>(c.markersPerRigidBody);
        body.legacyMarkers.resize(k);
        body.legacyMarkerIds.resize(k);
        body.legacyMarkerValues.resize(k);
        for (size_t m = 0; m < k; ++m) {
            // The offsets are the ones copied into the body's description, at the same flat index,
            // so the two stay consistent.
            body.legacyMarkers[m] = Place(pose, mBodyOffsets[b * k + m]);
            body.legacyMarkerIds[m] = static_cast<int32_t>(m) + 1;
            body.legacyMarkerValues[m] = 0.014f; // marker size, metres
        }
    }
}

// Walks the shared hierarchy once per skeleton, parents first. The root gets a path pose, and each
// later bone is derived from its parent's entry, already written in this same frame.
void SimWorld::FillSkeletons(double t, SimFrame& f) const
{
    f.skeletons.resize(static_cast<size_t>(mConfig.skeletons));
    for (size_t s = 0; s < f.skeletons.size(); ++s) {
        SimSkeleton& skeleton = f.skeletons[s];
        skeleton.id = static_cast<int32_t>(s) + 1;
        skeleton.bodies.resize(mBones.size());
        for (size_t b = 0; b < mBones.size(); ++b) {
            const Bone& bone = mBones[b];
            Pose pose;
            if (bone.parent < 0) {
                pose = PathPose(mSkeletonPaths[s], t);
            } else {
                // Children hang from the pose as sent, so a client sees each bone exactly where
                // its parent's pose and its description put it.
                const Pose parent = PoseOf(skeleton.bodies[static_cast<size_t>(bone.parent)]);
                const Quat pq{parent.q[0], parent.q[1], parent.q[2], parent.q[3]};
                double r[3];
                // The offset is in the parent's frame, so a turn of the parent carries the whole
                // limb with it.
                Rotate(pq, bone.offset, r);
                for (int k = 0; k < 3; ++k)
                    pose.p[k] = parent.p[k] + r[k];
                // Adding the skeleton's index, in radians, puts skeletons that share the same
                // bones out of step with each other.
                const double angle =
                    bone.swingAmplitude * std::sin(bone.swingOmega * t + bone.swingPhase + static_cast<double>(s));
                // The swing is applied inside the parent's orientation, about the bone's own
                // origin. It therefore leaves this bone's position alone and moves the bones below
                // it.
                const Quat q = Normalized(Mul(pq, AxisAngle(bone.swingAxis, angle)));
                pose.q[0] = q.x;
                pose.q[1] = q.y;
                pose.q[2] = q.z;
                pose.q[3] = q.w;
            }
            SimRigidBody& out = skeleton.bodies[b];
            // Bone 5 of skeleton 2 gets 0x00020005. The shift is done on unsigned values, so a
            // large skeleton number cannot overflow a signed one.
            out.id = static_cast<int32_t>((static_cast<uint32_t>(skeleton.id) << 16) | (static_cast<uint32_t>(b) + 1));
            out.x = static_cast<float>(pose.p[0]);
            out.y = static_cast<float>(pose.p[1]);
            out.z = static_cast<float>(pose.p[2]);
            out.qx = static_cast<float>(pose.q[0]);
            out.qy = static_cast<float>(pose.q[1]);
            out.qz = static_cast<float>(pose.q[2]);
            out.qw = static_cast<float>(pose.q[3]);
            out.auxValue = 0.0005f;
            out.flags = 0x0001;
            // A reused frame could still hold markers here; clearing drops them but keeps the
            // capacity.
            out.legacyMarkers.clear();
            out.legacyMarkerIds.clear();
            out.legacyMarkerValues.clear();
        }
    }
}

void SimWorld::FillLabeledMarkers(uint64_t index, double t, SimFrame& f) const
{
    f.labeledMarkers.resize(static_cast<size_t>(mConfig.labeledMarkers));
    for (size_t m = 0; m < f.labeledMarkers.size(); ++m) {
        SimLabeledMarker& marker = f.labeledMarkers[m];
        SimVec3 p;
        if (!f.rigidBodies.empty()) {
            // Markers are dealt out to the bodies in turn: with 2 bodies, markers 0, 2 and 4 ride
            // on the first. The pose is read from the frame, so this relies on FillRigidBodies
            // having run for the same index.
            p = Place(PoseOf(f.rigidBodies[m % f.rigidBodies.size()]), mLabeledOffsets[m]);
            marker.flags = 0x0004; // on a tracked body
        } else {
            p = ToVec(PathPose(mLabeledPaths[m], t).p);
            marker.flags = 0;
        }
        marker.id = static_cast<int32_t>(m) + 1;
        marker.x = p.x;
        marker.y = p.y;
        marker.z = p.z;
        marker.auxValue = 0.014f;                                             // size, metres
        // Cycles through 0.1 to 0.7 mm, one step further with each frame.
        marker.auxValue2 = 0.0001f * static_cast<float>(1 + (m + index) % 7); // residual, metres
    }
}

// Serves both plates and devices; signalBase is where the group's first channel sits in the signal
// tables.
void SimWorld::FillChannels(double t, std::vector<SimChannelDevice>& devices, int count, size_t signalBase,
                            bool plates) const
{
    const SimWorldConfig& c = mConfig;
    devices.resize(static_cast<size_t>(count));
    for (size_t d = 0; d < devices.size(); ++d) {
        SimChannelDevice& device = devices[d];
        device.id = static_cast<int32_t>(d) + 1;
        device.channels.resize(static_cast<size_t>(c.channels));
        for (size_t ch = 0; ch < device.channels.size(); ++ch) {
            const size_t i = signalBase + d * static_cast<size_t>(c.channels) + ch;
            // A plate's vertical force carries the weight of whoever stands on it.
            const double base = plates && ch == 2 ? 700.0 : 0.0;
            std::vector<float>& values = device.channels[ch];
            values.resize(static_cast<size_t>(c.valuesPerChannel));
            for (size_t v = 0; v < values.size(); ++v) {
                // Spreads the samples evenly over the frame: 10 values at 120 Hz are 1/1200 s
                // apart. The last one falls one step before the next frame's first, so the signal
                // runs on without a gap or a repeat.
                const double tau = t + static_cast<double>(v) / (c.frameRate * c.valuesPerChannel);
                values[v] = static_cast<float>(
                    base + mSignalAmp[i] * std::sin(2 * kPi * mSignalFreq[i] * tau + mSignalPhase[i]));
            }
        }
    }
}

void SimWorld::FillTiming(uint64_t index, double t, SimFrame& f) const
{
    const SimWorldConfig& c = mConfig;
    f.legacyLatency = 0.004f; // seconds from exposure to transmission
    // The index is shifted by the start frames, so the timecode continues from startSeconds.
    TimecodeAt(index + mStartFrames, c.frameRate, f.timecode, f.timecodeSubframe);
    f.timestamp = t;
    const double ticksPerSecond = static_cast<double>(c.clockFrequency);
    // Leaves startSeconds out, because firstHostTicks is already the clock at index 0. With the
    // default clock and rate, index 12 is 0.1 s, or 1000000 ticks later.
    const double sinceIndexZero = static_cast<double>(index) / c.frameRate;
    const uint64_t exposure = c.firstHostTicks + static_cast<uint64_t>(std::llround(sinceIndexZero * ticksPerSecond));
    f.hostTimestamps[0] = exposure;                                                               // mid-exposure
    f.hostTimestamps[1] = exposure + static_cast<uint64_t>(std::llround(0.002 * ticksPerSecond)); // data received
    f.hostTimestamps[2] = exposure + static_cast<uint64_t>(std::llround(0.003 * ticksPerSecond)); // transmitted
    f.flags = 0;
    f.trailer = 0;
}

// Lists sets, bodies, skeletons, plates and devices, in that order, with the same counts,
// numbering and offsets that the fillers use. A change to ids or names there has to be made here
// too.
void SimWorld::BuildDescriptions()
{
    const SimWorldConfig& c = mConfig;
    std::vector<SimDescription>& entries = mDescriptions.entries;
    entries.clear();

    for (int s = 0; s < c.markerSets; ++s) {
        SimMarkerSetDescription d;
        d.name = Numbered(c.markerSetStem.c_str(), s + 1);
        for (int m = 0; m < c.markersPerSet; ++m)
            d.markerNames.push_back(d.name + "_" + Numbered("Marker", m + 1));
        entries.push_back(std::move(d));
    }

    const size_t k = static_cast<size_t>(c.markersPerRigidBody);
    for (int b = 0; b < c.rigidBodies; ++b) {
        SimRigidBodyDescription d;
        d.name = Numbered("RigidBody", b + 1);
        d.id = b + 1;
        d.parentId = -1;
        for (size_t m = 0; m < k; ++m) {
            d.markerOffsets.push_back(mBodyOffsets[static_cast<size_t>(b) * k + m]);
            // The same numbers as legacyMarkerIds in the frames.
            d.markerLabels.push_back(static_cast<int32_t>(m) + 1);
        }
        entries.push_back(std::move(d));
    }

    for (int s = 0; s < c.skeletons; ++s) {
        SimSkeletonDescription d;
        d.name = Numbered("Skeleton", s + 1);
        d.id = s + 1;
        for (size_t b = 0; b < mBones.size(); ++b) {
            const Bone& bone = mBones[b];
            SimRigidBodyDescription body;
            body.name = d.name + "_" + BoneName(static_cast<int>(b));
            body.id = static_cast<int32_t>(b) + 1;
            // Turns an index into a one-based id: the parent of "LUArm" is index 5, so id 6. The
            // root keeps -1, meaning no parent.
            body.parentId = bone.parent < 0 ? -1 : bone.parent + 1;
            body.offsetX = static_cast<float>(bone.offset[0]);
            body.offsetY = static_cast<float>(bone.offset[1]);
            body.offsetZ = static_cast<float>(bone.offset[2]);
            d.bodies.push_back(std::move(body));
        }
        entries.push_back(std::move(d));
    }

    // One bit per channel, so 8 channels give 0xFF. From 31 channels on the mask stays at its 31
    // low bits, which keeps it positive and avoids shifting by the width of the type or more.
    auto channelMask = [&]() {
        return c.channels >= 31 ? static_cast<int32_t>(0x7FFFFFFF) : static_cast<int32_t>((1u << c.channels) - 1u);
    };
    const int plateNames = static_cast<int>(sizeof kPlateChannels / sizeof kPlateChannels[0]);
    for (int p = 0; p < c.forcePlates; ++p) {
        SimForcePlateDescription d;
        d.id = p + 1;
        d.label = Numbered("ForcePlate", p + 1);
        // Plates are 0.6 m wide and placed 0.7 m apart, which leaves a gap of 0.1 m: the second
        // spans x from 0.7 to 1.3.
        const float width = 0.6f, length = 0.4f, x0 = 0.7f * static_cast<float>(p);
        d.geometry = {width, length, 0.0f, 0.0f, -0.04f};
        // i * 12 + i walks the diagonal of a 12 by 12 matrix stored as one flat array.
        for (int i = 0; i < 12; ++i)
            d.matrix[static_cast<size_t>(i * 12 + i)] = 1.0f; // unit calibration
        // Four x, y, z corners at floor height, going round the rectangle.
        d.corners = {x0, 0, 0, x0 + width, 0, 0, x0 + width, 0, length, x0, 0, length};
        d.plateCode = 2;
        d.channelCode = channelMask();
        for (int ch = 0; ch < c.channels; ++ch)
            d.channelNames.push_back(ch < plateNames ? kPlateChannels[ch] : Numbered("Ch", ch + 1));
        entries.push_back(std::move(d));
    }

    for (int v = 0; v < c.devices; ++v) {
        SimDeviceDescription d;
        d.id = v + 1;
        d.name = Numbered("Device", v + 1);
        d.label = Numbered("Analog", v + 1);
        d.deviceCode = 0;
        d.channelCode = channelMask();
        // Prefixed with the device's name, as in "Device1_Ch1", whereas plates share plain channel
        // names.
        for (int ch = 0; ch < c.channels; ++ch)
            d.channelNames.push_back(d.name + "_" + Numbered("Ch", ch + 1));
        entries.push_back(std::move(d));
    }
}

} // namespace tavlexsim
