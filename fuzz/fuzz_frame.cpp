// Frame decoder under arbitrary payloads of every protocol version. One record is reused from
// input to input, as the engine reuses its own, so array replacement is exercised too; every
// decoded frame is also copied and released.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FuzzInput.h"
#include "decode/TavlexFrameUnpack.h"
#include "TavlexHelper.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

volatile uint8_t gSink;

// Reads every byte of an array, so that the address sanitizer sees one shorter than its count.
void Touch(const void* p, size_t n)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(p)[i]);
    gSink = sum;
}

// Every count within its capacity and every array paired with its count.
void CheckRecord(const sFrameOfMocapData& f)
{
    Check(f.markerSetCount >= 0 && f.markerSetCount <= TAVLEX_MAX_MARKER_SETS);
    Check(f.rigidBodyCount >= 0 && f.rigidBodyCount <= TAVLEX_MAX_RIGID_BODIES);
    Check(f.skeletonCount >= 0 && f.skeletonCount <= TAVLEX_MAX_SKELETONS);
    Check(f.labeledMarkerCount >= 0 && f.labeledMarkerCount <= TAVLEX_MAX_LABELED_MARKERS);
    Check(f.forcePlateCount >= 0 && f.forcePlateCount <= TAVLEX_MAX_FORCE_PLATES);
    Check(f.deviceCount >= 0 && f.deviceCount <= 8);
    for (const sMarkerSetData& s : f.markerSets) {
        Check(s.markerCount >= 0 && (s.markerCount == 0 || s.markers));
        Check(std::memchr(s.name, 0, sizeof s.name) != nullptr);
        if (s.markerCount > 0)
            Touch(s.markers, sizeof(sMarkerPosition) * static_cast<size_t>(s.markerCount));
    }
    for (const sSkeletonData& s : f.skeletons) {
        Check(s.rigidBodyCount >= 0 && (s.rigidBodyCount == 0 || s.rigidBodies));
        if (s.rigidBodyCount > 0)
            Touch(s.rigidBodies, sizeof(sRigidBodyData) * static_cast<size_t>(s.rigidBodyCount));
    }
    Check(f.otherMarkerCount <= 0 || f.otherMarkers);
    if (f.otherMarkerCount > 0)
        Touch(f.otherMarkers, sizeof(sMarkerPosition) * static_cast<size_t>(f.otherMarkerCount));
    for (int i = 0; i < f.forcePlateCount; ++i) {
        Check(f.forcePlates[i].channelCount >= 0 && f.forcePlates[i].channelCount <= TAVLEX_MAX_CHANNELS);
        for (const sChannelData& c : f.forcePlates[i].channels)
            Check(c.frameCount >= 0 && c.frameCount <= TAVLEX_MAX_CHANNEL_FRAMES);
    }
    for (int i = 0; i < f.deviceCount; ++i) {
        Check(f.devices[i].channelCount >= 0 && f.devices[i].channelCount <= TAVLEX_MAX_CHANNELS);
        for (const sChannelData& c : f.devices[i].channels)
            Check(c.frameCount >= 0 && c.frameCount <= TAVLEX_MAX_CHANNEL_FRAMES);
    }
}

sFrameOfMocapData* Record()
{
    static sFrameOfMocapData* frame = [] {
        auto* f = new sFrameOfMocapData;
        std::memset(static_cast<void*>(f), 0, sizeof *f);
        return f;
    }();
    return frame;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < tavlexfuzz::kVersionBytes)
        return 0;
    const tavlex::ProtocolVersion version{tavlexfuzz::MajorOf(data[0]), tavlexfuzz::MinorOf(data[1])};
    const uint8_t* payload = data + tavlexfuzz::kVersionBytes;
    const int bytes = static_cast<int>(size - tavlexfuzz::kVersionBytes);
    sFrameOfMocapData* frame = Record();
    const int result = tavlex::UnpackFrameOfData(payload, bytes, version, frame);
    Check(result == 1 || (result > 1 && result <= bytes));
    CheckRecord(*frame);
    if (result > 1) {
        std::unique_ptr<sFrameOfMocapData> copy(new sFrameOfMocapData);
        TavlexHelper::CopyFrame(frame, copy.get());
        CheckRecord(*copy);
        TavlexHelper::FreeFrame(copy.get());
    }
    return 0;
}
