// TavlexPyFrameSnapshot.cpp - copying a library frame into flat buffers.
#include "TavlexPyFrameSnapshot.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>

#include "TavlexFrameSections.h"

namespace tavlexpy {

namespace {


// Appends one rectangular block of channels x values per device, as wide as its longest channel;
// shorter channels end in NaN. With 10 floats already stored, a device whose two channels have 3
// and 2 values gets first = 10 and 6 new floats: the second channel fills 13 and 14, and 15 stays
// NaN.
template <typename Device>
void AddChannels(const Device* devices, size_t count, std::vector<float>& values, std::vector<ChannelBlock>& blocks)
{
    for (size_t d = 0; d < count; ++d) {
        const Device& device = devices[d];
        ChannelBlock block;
        block.id = device.id;
        // An index and not a pointer, since the resize for this or a later device may move the
        // buffer.
        block.first = values.size();
        block.channels = static_cast<size_t>(tavlex::BoundedCount(device.channelCount, TAVLEX_MAX_CHANNELS));
        for (size_t c = 0; c < block.channels; ++c) {
            block.values = std::max(block.values, static_cast<size_t>(tavlex::BoundedCount(device.channels[c].frameCount, TAVLEX_MAX_CHANNEL_FRAMES)));
        }
        // resize writes NaN only into elements it adds, so the padding is right only if the buffer
        // did not already extend past `first`.
        values.resize(block.first + block.channels * block.values, std::numeric_limits<float>::quiet_NaN());
        for (size_t c = 0; c < block.channels; ++c) {
            const sChannelData& channel = device.channels[c];
            const size_t n = static_cast<size_t>(tavlex::BoundedCount(channel.frameCount, TAVLEX_MAX_CHANNEL_FRAMES));
            std::memcpy(values.data() + block.first + c * block.values, channel.values, n * sizeof(float));
        }
        blocks.push_back(block);
    }
}

// Snapshots kept for reuse, at most this many (a few MB with frames of the size of R).
constexpr size_t kRecycledSnapshots = 64;

std::mutex gRecycledMutex;
// Allocated once and not deleted, so the pool still exists if an array's owner returns a snapshot
// while the process shuts down.
std::vector<std::unique_ptr<FrameSnapshot>>* gRecycled = new std::vector<std::unique_ptr<FrameSnapshot>>();

} // namespace

RigidBodyRecord RigidBodyRecordOf(const sRigidBodyData& b)
{
    RigidBodyRecord r;
    r.id = b.id;
    r.position[0] = b.x;
    r.position[1] = b.y;
    r.position[2] = b.z;
    r.orientation[0] = b.qx;
    r.orientation[1] = b.qy;
    r.orientation[2] = b.qz;
    r.orientation[3] = b.qw;
    r.error = b.auxValue;
    r.valid = (b.flags & kRigidBodyTrackingValid) ? 1 : 0;
    // Zeroed so that the raw bytes of a record, which NumPy exposes, hold no leftover memory.
    r.padding[0] = r.padding[1] = r.padding[2] = 0;
    return r;
}

// A reused snapshot still has the contents of its former frame along with the capacity of its
// buffers, which saves allocations. The caller must run Fill before reading it.
std::unique_ptr<FrameSnapshot> AcquireSnapshot()
{
    {
        std::lock_guard<std::mutex> lock(gRecycledMutex);
        if (!gRecycled->empty()) {
            std::unique_ptr<FrameSnapshot> snapshot = std::move(gRecycled->back());
            gRecycled->pop_back();
            return snapshot;
        }
    }
    return std::make_unique<FrameSnapshot>();
}

void RecycleSnapshot(FrameSnapshot* snapshot)
{
    // Takes ownership at once. Declared before the lock, it is destroyed after it, so a snapshot
    // that finds the pool full is freed with the mutex already released.
    std::unique_ptr<FrameSnapshot> owned(snapshot);
    std::lock_guard<std::mutex> lock(gRecycledMutex);
    if (gRecycled->size() < kRecycledSnapshots) {
        gRecycled->push_back(std::move(owned));
    }
}

void FrameSnapshot::Fill(const sFrameOfMocapData& frame)
{
    frameNumber = frame.frameNumber;
    timestamp = frame.timestamp;
    timecode = frame.timecode;
    timecodeSubframe = frame.timecodeSubframe;
    std::memcpy(hostTimestamps, frame.hostTimestamps, sizeof hostTimestamps);
    params = frame.flags;
    // Fill does not work out an age; it clears the one a recycled snapshot may carry from an
    // earlier frame.
    hasAge = false;
    age = 0.0;

    // Rigid bodies and the bones of every skeleton share one buffer.
    frameBodies = static_cast<size_t>(tavlex::BoundedCount(frame.rigidBodyCount, TAVLEX_MAX_RIGID_BODIES));
    const size_t skeletonCount = static_cast<size_t>(tavlex::BoundedCount(frame.skeletonCount, TAVLEX_MAX_SKELETONS));
    // Bones are counted first so that the buffer is sized once and `out` stays valid while
    // writing. With 3 rigid bodies and skeletons of 2 and 4 bones it holds 9 records, and the
    // spans start at 3 and 5.
    size_t bones = 0;
    for (size_t s = 0; s < skeletonCount; ++s) {
        if (frame.skeletons[s].rigidBodies) {
            bones += static_cast<size_t>(std::max(0, frame.skeletons[s].rigidBodyCount));
        }
    }
    bodies.resize(frameBodies + bones);
    RigidBodyRecord* out = bodies.data();
    for (size_t i = 0; i < frameBodies; ++i) {
        *out++ = RigidBodyRecordOf(frame.rigidBodies[i]);
    }
    skeletons.resize(skeletonCount);
    for (size_t s = 0; s < skeletonCount; ++s) {
        const sSkeletonData& skeleton = frame.skeletons[s];
        SkeletonSpan& span = skeletons[s];
        span.id = skeleton.id;
        span.bodies.first = static_cast<size_t>(out - bodies.data());
        // Must follow the same rule as the counting loop above, null and negative counts included,
        // or `out` would run past the end of the buffer.
        span.bodies.count = skeleton.rigidBodies ? static_cast<size_t>(std::max(0, skeleton.rigidBodyCount)) : 0;
        for (size_t i = 0; i < span.bodies.count; ++i) {
            *out++ = RigidBodyRecordOf(skeleton.rigidBodies[i]);
        }
    }

    const size_t markerCount = static_cast<size_t>(tavlex::BoundedCount(frame.labeledMarkerCount, TAVLEX_MAX_LABELED_MARKERS));
    markers.resize(markerCount);
    for (size_t i = 0; i < markerCount; ++i) {
        const sLabeledMarkerData& m = frame.labeledMarkers[i];
        MarkerRecord& r = markers[i];
        r.id = m.id;
        r.position[0] = m.x;
        r.position[1] = m.y;
        r.position[2] = m.z;
        r.size = m.auxValue;
        r.residual = m.auxValue2;
        r.occluded = (m.flags & kMarkerOccluded) ? 1 : 0;
        r.pointCloudSolved = (m.flags & kMarkerPointCloudSolved) ? 1 : 0;
        r.modelSolved = (m.flags & kMarkerModelSolved) ? 1 : 0;
        r.hasModel = (m.flags & kMarkerHasModel) ? 1 : 0;
        r.unlabeled = (m.flags & kMarkerUnlabeled) ? 1 : 0;
        r.active = (m.flags & kMarkerActive) ? 1 : 0;
        r.padding[0] = r.padding[1] = 0;
    }

    // Other markers, then the points of each marker set, in one buffer of x, y, z.
    otherMarkers = frame.otherMarkers ? static_cast<size_t>(std::max(0, frame.otherMarkerCount)) : 0;
    const size_t setCount = static_cast<size_t>(tavlex::BoundedCount(frame.markerSetCount, TAVLEX_MAX_MARKER_SETS));
    size_t setPoints = 0;
    for (size_t s = 0; s < setCount; ++s) {
        if (frame.markerSets[s].markers) {
            setPoints += static_cast<size_t>(std::max(0, frame.markerSets[s].markerCount));
        }
    }
    // Spans count points while the buffer counts floats, hence the factor 3. With 4 other markers
    // and sets of 2 and 5 there are 33 floats; the sets start at points 4 and 6, that is at floats
    // 12 and 18.
    points.resize(3 * (otherMarkers + setPoints));
    if (otherMarkers) {
        std::memcpy(points.data(), frame.otherMarkers, otherMarkers * sizeof(sMarkerPosition));
    }
    markerSets.clear();
    markerSets.reserve(setCount);
    size_t at = otherMarkers;
    for (size_t s = 0; s < setCount; ++s) {
        const sMarkerSetData& set = frame.markerSets[s];
        MarkerSetSpan span;
        // strnlen stops at the array's size, so a name that fills it without a terminator is still
        // read within bounds.
        span.name.assign(set.name, strnlen(set.name, sizeof set.name));
        span.points.first = at;
        span.points.count = set.markers ? static_cast<size_t>(std::max(0, set.markerCount)) : 0;
        if (span.points.count) {
            std::memcpy(points.data() + 3 * at, set.markers, span.points.count * sizeof(sMarkerPosition));
        }
        at += span.points.count;
        markerSets.push_back(std::move(span));
    }

    // Must be emptied before AddChannels: it appends, and its NaN fill reaches new elements only.
    // clear keeps the capacity for reuse.
    values.clear();
    forcePlates.clear();
    devices.clear();
    // Plates and devices share `values`, devices after plates; each block's `first` is an offset
    // into that common buffer.
    AddChannels(frame.forcePlates, static_cast<size_t>(tavlex::BoundedCount(frame.forcePlateCount, TAVLEX_MAX_FORCE_PLATES)), values, forcePlates);
    AddChannels(frame.devices, static_cast<size_t>(tavlex::BoundedCount(frame.deviceCount, TAVLEX_MAX_DEVICES)), values, devices);
}

} // namespace tavlexpy
