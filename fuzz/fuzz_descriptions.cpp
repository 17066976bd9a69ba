// Description decoder under arbitrary payloads of every protocol version: the list it returns
// must describe exactly what it holds (every text terminated inside its field, every array as
// long as its count), and must release cleanly.
#include <cstdint>
#include <cstring>

#include "FuzzChecks.h"
#include "FuzzInput.h"
#include "decode/TavlexDescriptionUnpack.h"
#include "TavlexHelper.h"

namespace {

using tavlexfuzz::Check;
using tavlexfuzz::Touch;

// N is deduced from the array, so the search for the terminating zero covers exactly the field,
// and a plain pointer, whose length is unknown, does not compile here.
template <size_t N> void CheckText(const char (&text)[N]) { Check(std::memchr(text, 0, N) != nullptr); }

// Serves both a rigid body listed on its own and each one inside a skeleton, so both keep the same
// rules.
void CheckBody(const sRigidBodyDescription& d)
{
    CheckText(d.name);
    Check(d.markerCount >= 0);
    // Comparing the two truths checks both directions: a count of 0 with an array left behind
    // fails just as a count of 3 with a null pointer does.
    Check((d.markerOffsets != nullptr) == (d.markerCount > 0));
    Check((d.markerLabels != nullptr) == (d.markerCount > 0));
    if (d.markerCount > 0) {
        Touch(d.markerOffsets, sizeof(sMarkerPosition) * static_cast<size_t>(d.markerCount));
        Touch(d.markerLabels, sizeof(int32_t) * static_cast<size_t>(d.markerCount));
    }
}

void CheckList(const sDataDescriptions& list)
{
    // Must hold before the loop, which indexes descriptions by this count.
    Check(list.count >= 0 && list.count <= TAVLEX_MAX_DESCRIPTIONS);
    for (int i = 0; i < list.count; ++i) {
        const sDataDescription& e = list.descriptions[i];
        switch (e.type) {
        case DescriptionType_MarkerSet: {
            const auto& d = *static_cast<const sMarkerSetDescription*>(e.data);
            CheckText(d.name);
            // Unlike a rigid body's arrays, markerNames must be non-null even when the count is 0.
            Check(d.markerCount >= 0 && d.markerNames);
            for (int m = 0; m < d.markerCount; ++m)
                Check(std::memchr(d.markerNames[m], 0, TAVLEX_MAX_NAME_LENGTH) != nullptr);
            break;
        }
        case DescriptionType_RigidBody:
            CheckBody(*static_cast<const sRigidBodyDescription*>(e.data));
            break;
        case DescriptionType_Skeleton: {
            const auto& d = *static_cast<const sSkeletonDescription*>(e.data);
            CheckText(d.name);
            Check(d.rigidBodyCount >= 0 && d.rigidBodyCount <= TAVLEX_MAX_SKELETON_RIGID_BODIES);
            for (int b = 0; b < d.rigidBodyCount; ++b)
                CheckBody(d.rigidBodies[b]);
            break;
        }
        case DescriptionType_ForcePlate: {
            const auto& d = *static_cast<const sForcePlateDescription*>(e.data);
            CheckText(d.label);
            Check(d.channelCount >= 0 && d.channelCount <= TAVLEX_MAX_CHANNELS);
            for (int c = 0; c < d.channelCount; ++c)
                CheckText(d.channelNames[c]);
            break;
        }
        case DescriptionType_Device: {
            const auto& d = *static_cast<const sDeviceDescription*>(e.data);
            CheckText(d.name);
            CheckText(d.label);
            Check(d.channelCount >= 0 && d.channelCount <= TAVLEX_MAX_CHANNELS);
            for (int c = 0; c < d.channelCount; ++c)
                CheckText(d.channelNames[c]);
            break;
        }
        default:
            // Without a known type nothing here could tell what data points to, so it has to be
            // null.
            Check(e.data == nullptr);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Keeps the subtraction below from wrapping; exactly two bytes pass and give the decoder an
    // empty payload.
    if (size < tavlexfuzz::kVersionBytes)
        return 0;
    // Bytes 7 and 23 give 7 % 5 = 2 and 23 % 10 = 3, so version 2.3.
    const tavlex::ProtocolVersion version{tavlexfuzz::MajorOf(data[0]), tavlexfuzz::MinorOf(data[1])};
    sDataDescriptions* list = tavlex::UnpackDataDescriptions(
        data + tavlexfuzz::kVersionBytes, static_cast<int>(size - tavlexfuzz::kVersionBytes), version);
    // A payload that cannot be decoded must still yield a list; null stops the run.
    Check(list != nullptr);
    CheckList(*list);
    // CheckList only reads the list, so it is released here, once, after the last read.
    TavlexHelper::FreeDescriptions(list);
    return 0;
}
