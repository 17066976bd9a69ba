// Frame decoder under arbitrary payloads of every protocol version. An input is a sequence of
// payloads (FuzzInput.h) decoded one after the other into one record, as the engine decodes its
// stream, so arrays are reused, grown and kept across frames of any sizes; every decoded frame
// is also copied and released. Each payload is decoded twice, each into a record of its own: on
// a wide path this processor takes (the input's size picks which, so that every one is reached)
// and on the portable one: both give the same result, and a frame that decodes has the same
// value in every field it describes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "FrameDifferences.h"
#include "FuzzChecks.h"
#include "FuzzInput.h"
#include "decode/TavlexFrameUnpack.h"
#include "TavlexHelper.h"

namespace {

using tavlexfuzz::Check;
using tavlexfuzz::Touch;

// Every count within its capacity and none negative, every array paired with its count: in
// every entry of the decoder's record (entries past a count keep arrays for later frames), in
// the entries below the counts of a copy (the rest is not copied).
void CheckRecord(const sFrameOfMocapData& f, bool everyEntry)
{
    tavlexfuzz::CheckFrameCounts(f);
    const int sets = everyEntry ? TAVLEX_MAX_MARKER_SETS : f.markerSetCount;
    for (int i = 0; i < sets; ++i) {
        const sMarkerSetData& s = f.markerSets[i];
        Check(s.markerCount >= 0 && (s.markerCount == 0 || s.markers));
        Check(std::memchr(s.name, 0, sizeof s.name) != nullptr);
        if (s.markerCount > 0)
            Touch(s.markers, sizeof(sMarkerPosition) * static_cast<size_t>(s.markerCount));
    }
    const int skeletons = everyEntry ? TAVLEX_MAX_SKELETONS : f.skeletonCount;
    for (int i = 0; i < skeletons; ++i) {
        const sSkeletonData& s = f.skeletons[i];
        Check(s.rigidBodyCount >= 0 && (s.rigidBodyCount == 0 || s.rigidBodies));
        if (s.rigidBodyCount > 0)
            Touch(s.rigidBodies, sizeof(sRigidBodyData) * static_cast<size_t>(s.rigidBodyCount));
    }
    Check(f.otherMarkerCount == 0 || f.otherMarkers);
    if (f.otherMarkerCount > 0)
        Touch(f.otherMarkers, sizeof(sMarkerPosition) * static_cast<size_t>(f.otherMarkerCount));
    auto checkChannels = [everyEntry](const auto& item) {
        Check(item.channelCount >= 0 && item.channelCount <= TAVLEX_MAX_CHANNELS);
        const int channels = everyEntry ? TAVLEX_MAX_CHANNELS : item.channelCount;
        for (int c = 0; c < channels; ++c)
            Check(item.channels[c].frameCount >= 0 && item.channels[c].frameCount <= TAVLEX_MAX_CHANNEL_FRAMES);
    };
    for (int i = 0; i < f.forcePlateCount; ++i)
        checkChannels(f.forcePlates[i]);
    for (int i = 0; i < f.deviceCount; ++i)
        checkChannels(f.devices[i]);
}

// The decoder's own record: every count within what its array holds, and each array as long
// as its capacity says (the address sanitizer sees one that is shorter).
void CheckCapacities(const tavlex::FrameRecord& r)
{
    const sFrameOfMocapData& f = r.frame;
    for (int i = 0; i < TAVLEX_MAX_MARKER_SETS; ++i) {
        Check(f.markerSets[i].markerCount <= r.capacity.markers[i]);
        if (r.capacity.markers[i] > 0)
            Touch(f.markerSets[i].markers, sizeof(sMarkerPosition) * static_cast<size_t>(r.capacity.markers[i]));
    }
    for (int i = 0; i < TAVLEX_MAX_SKELETONS; ++i) {
        Check(f.skeletons[i].rigidBodyCount <= r.capacity.bones[i]);
        if (r.capacity.bones[i] > 0)
            Touch(f.skeletons[i].rigidBodies, sizeof(sRigidBodyData) * static_cast<size_t>(r.capacity.bones[i]));
    }
    Check(f.otherMarkerCount <= r.capacity.otherMarkers);
    if (r.capacity.otherMarkers > 0)
        Touch(f.otherMarkers, sizeof(sMarkerPosition) * static_cast<size_t>(r.capacity.otherMarkers));
}

// A copy holds its own arrays, never one of the source's; an empty section's pointer is null.
void CheckCopy(const sFrameOfMocapData& source, const sFrameOfMocapData& copy)
{
    CheckRecord(copy, false);
    for (int i = 0; i < copy.markerSetCount; ++i) {
        const sMarkerSetData& s = copy.markerSets[i];
        Check(s.markerCount > 0 ? s.markers != source.markerSets[i].markers : s.markers == nullptr);
    }
    for (int i = 0; i < copy.skeletonCount; ++i) {
        const sSkeletonData& s = copy.skeletons[i];
        Check(s.rigidBodyCount > 0 ? s.rigidBodies != source.skeletons[i].rigidBodies : s.rigidBodies == nullptr);
    }
    Check(copy.otherMarkerCount > 0 ? copy.otherMarkers != source.otherMarkers : copy.otherMarkers == nullptr);
}

void DecodeOne(tavlex::DecodePath path, tavlex::FrameRecord& record, tavlex::FrameRecord& portable,
               const uint8_t* input, size_t size, tavlex::ProtocolVersion version)
{
    // A block of exactly the payload's bytes: in the input the next payload follows, so a read
    // past this one's end would go unseen (as it would in the engine's receive buffer).
    const std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
    if (size)
        std::memcpy(block.get(), input, size);
    const uint8_t* payload = block.get();
    const int bytes = static_cast<int>(size);
    const int result = tavlex::UnpackFrameOfDataWith(path, payload, bytes, version, &record);
    const int portableResult =
        tavlex::UnpackFrameOfDataWith(tavlex::DecodePath::Portable, payload, bytes, version, &portable);
    Check(result == portableResult);
    // After a failure the paths may differ in entries the failed frame's counts describe but
    // did not write (what a wide move left past the earlier count); a frame that decodes writes
    // every field it describes.
    if (result > 1)
        Check(tavlexfuzz::FrameDifferences(record.frame, portable.frame).empty());
    Check(result == 1 || (result > 1 && result <= bytes));
    CheckRecord(record.frame, true);
    CheckCapacities(record);
    if (result > 1) {
        std::unique_ptr<sFrameOfMocapData> copy(new sFrameOfMocapData);
        TavlexHelper::CopyFrame(&record.frame, copy.get());
        CheckCopy(record.frame, *copy);
        TavlexHelper::FreeFrame(copy.get());
    }
}

// A wide path of this processor, by n; the chosen one where there is no other.
tavlex::DecodePath WidePath(size_t n)
{
    tavlex::DecodePath wide[tavlex::kDecodePathCount];
    size_t count = 0;
    for (int i = 1; i < tavlex::kDecodePathCount; ++i) {
        if (tavlex::DecodePathAvailable(static_cast<tavlex::DecodePath>(i)))
            wide[count++] = static_cast<tavlex::DecodePath>(i);
    }
    return count ? wide[n % count] : tavlex::ChosenDecodePath();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < tavlexfuzz::kVersionBytes)
        return 0;
    const tavlex::ProtocolVersion version{tavlexfuzz::MajorOf(data[0]), tavlexfuzz::MinorOf(data[1])};
    // A fresh record per input keeps every finding reproducible from its input alone.
    std::unique_ptr<tavlex::FrameRecord> record(new tavlex::FrameRecord), portable(new tavlex::FrameRecord);
    const tavlex::DecodePath path = WidePath(size);
    const uint8_t* at = data + tavlexfuzz::kVersionBytes;
    const uint8_t* const end = data + size;
    for (int n = 0; n < tavlexfuzz::kMaxPayloads; ++n) {
        const uint8_t* next = std::search(at, end, tavlexfuzz::kPayloadSeparator,
                                          tavlexfuzz::kPayloadSeparator + tavlexfuzz::kSeparatorBytes);
        DecodeOne(path, *record, *portable, at, static_cast<size_t>(next - at), version);
        if (next == end)
            break;
        at = next + tavlexfuzz::kSeparatorBytes;
    }
    return 0;
}
