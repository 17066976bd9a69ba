// FrameDifferences.h - which fields of two frame records differ, among those the frames
// describe, named; for the test and the fuzzer that hold the decoder's paths to one another.
#ifndef TAVLEX_FUZZ_FRAME_DIFFERENCES_H
#define TAVLEX_FUZZ_FRAME_DIFFERENCES_H

#include <cstring>
#include <string>
#include <vector>

#include "TavlexTypes.h"
#include "sections/TavlexFrameSections.h"

namespace tavlexfuzz {

namespace detail {

using tavlex::FieldRole;

// The place being compared, named only when something differs there (names cost more than the
// comparison): a stack of array names and indexes.
struct Differences {
    struct Step {
        const char* name;
        int index;
    };
    std::vector<Step> at;
    std::vector<std::string> names;
    void Bytes(const void* a, const void* b, size_t n, const char* field)
    {
        if (n == 0 || std::memcmp(a, b, n) == 0)
            return;
        std::string name;
        for (const Step& s : at)
            name += std::string(s.name) + "[" + std::to_string(s.index) + "].";
        names.push_back(name + field);
    }
};

// Names the entry that a block compares.
class Entry {
public:
    Entry(Differences& d, const char* name, int index) : mD(d) { mD.at.push_back({name, index}); }
    ~Entry() { mD.at.pop_back(); }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

private:
    Differences& mD;
};

// The fields a section table row calls values, compared bit for bit; counts and arrays below.
#define TAVLEX_COMPARE_VALUE(type, field, role, what)                                                             \
    if (FieldRole::role == FieldRole::Value)                                                                      \
        d.Bytes(&a.field, &b.field, sizeof a.field, #field);

inline void CompareItem(const sRigidBodyData& a, const sRigidBodyData& b, Differences& d)
{
    TAVLEX_RIGID_BODY_FIELDS(TAVLEX_COMPARE_VALUE)
}
inline void CompareItem(const sLabeledMarkerData& a, const sLabeledMarkerData& b, Differences& d)
{
    TAVLEX_LABELED_MARKER_FIELDS(TAVLEX_COMPARE_VALUE)
}
inline void CompareItem(const sMarkerSetData& a, const sMarkerSetData& b, Differences& d)
{
    TAVLEX_MARKER_SET_FIELDS(TAVLEX_COMPARE_VALUE)
    d.Bytes(&a.markerCount, &b.markerCount, 4, "markerCount");
    if (a.markerCount == b.markerCount && a.markerCount > 0)
        d.Bytes(a.markers, b.markers, sizeof(sMarkerPosition) * static_cast<size_t>(a.markerCount), "markers");
}
inline void CompareItem(const sSkeletonData& a, const sSkeletonData& b, Differences& d)
{
    TAVLEX_SKELETON_FIELDS(TAVLEX_COMPARE_VALUE)
    d.Bytes(&a.rigidBodyCount, &b.rigidBodyCount, 4, "rigidBodyCount");
    if (a.rigidBodyCount == b.rigidBodyCount) {
        for (int i = 0; i < a.rigidBodyCount; ++i) {
            Entry entry(d, "rigidBodies", i);
            CompareItem(a.rigidBodies[i], b.rigidBodies[i], d);
        }
    }
}
template <typename T> void CompareChannelItem(const T& a, const T& b, Differences& d)
{
    d.Bytes(&a.channelCount, &b.channelCount, 4, "channelCount");
    if (a.channelCount != b.channelCount)
        return;
    for (int c = 0; c < tavlex::BoundedCount(a.channelCount, TAVLEX_MAX_CHANNELS); ++c) {
        const sChannelData &x = a.channels[c], &y = b.channels[c];
        Entry entry(d, "channels", c);
        d.Bytes(&x.frameCount, &y.frameCount, 4, "frameCount");
        if (x.frameCount == y.frameCount)
            d.Bytes(x.values, y.values,
                    4 * static_cast<size_t>(tavlex::BoundedCount(x.frameCount, TAVLEX_MAX_CHANNEL_FRAMES)),
                    "values");
    }
}
inline void CompareItem(const sForcePlateData& a, const sForcePlateData& b, Differences& d)
{
    TAVLEX_FORCE_PLATE_FIELDS(TAVLEX_COMPARE_VALUE)
    CompareChannelItem(a, b, d);
}
inline void CompareItem(const sDeviceData& a, const sDeviceData& b, Differences& d)
{
    TAVLEX_DEVICE_FIELDS(TAVLEX_COMPARE_VALUE)
    CompareChannelItem(a, b, d);
}
#undef TAVLEX_COMPARE_VALUE
// The heap array of other markers is compared whole (below); this is never called.
inline void CompareItem(const sMarkerPosition&, const sMarkerPosition&, Differences&) {}

} // namespace detail

// The fields in which two frames differ, named ("labeledMarkers[3].auxValue2"), among those a
// frame describes: every count and the items below it, field by field as the section table
// lists them, bit for bit. Bytes no field describes (padding, entries past a count) are not
// compared.
inline std::vector<std::string> FrameDifferences(const sFrameOfMocapData& a, const sFrameOfMocapData& b)
{
    using namespace detail;
    Differences d;
    d.Bytes(&a.frameNumber, &b.frameNumber, 4, "frameNumber");
    d.Bytes(&a.otherMarkerCount, &b.otherMarkerCount, 4, "otherMarkerCount");
    if (a.otherMarkerCount == b.otherMarkerCount && a.otherMarkerCount > 0)
        d.Bytes(a.otherMarkers, b.otherMarkers, sizeof(sMarkerPosition) * static_cast<size_t>(a.otherMarkerCount),
                "otherMarkers");
    // Every fixed-array section of the table: its count, then its items up to the count.
#define TAVLEX_COMPARE_SECTION(array, countField, itemType, capacity, accepted, sinceMajor, sinceMinor)            \
    if (capacity != tavlex::kHeapArray) {                                                                         \
        d.Bytes(&a.countField, &b.countField, 4, #countField);                                                    \
        if (a.countField == b.countField) {                                                                       \
            for (int i = 0; i < tavlex::BoundedCount(a.countField, capacity); ++i)                                \
                CompareArrayItem(a, b, &sFrameOfMocapData::array, i, #array, d);                                  \
        }                                                                                                         \
    }
    auto CompareArrayItem = [](const sFrameOfMocapData& x, const sFrameOfMocapData& y, auto member, int i,
                               const char* name, Differences& out) {
        Entry entry(out, name, i);
        CompareItem((x.*member)[i], (y.*member)[i], out);
    };
    TAVLEX_FRAME_SECTIONS(TAVLEX_COMPARE_SECTION)
#undef TAVLEX_COMPARE_SECTION
#define TAVLEX_COMPARE_TRAILER(field, what) d.Bytes(&a.field, &b.field, sizeof a.field, #field);
    TAVLEX_FRAME_TRAILER_FIELDS(TAVLEX_COMPARE_TRAILER)
#undef TAVLEX_COMPARE_TRAILER
    return d.names;
}

} // namespace tavlexfuzz

#endif // TAVLEX_FUZZ_FRAME_DIFFERENCES_H
