// FuzzChecks.h - what every fuzzer checks with: a failed condition stops the run at once, and
// reading every byte of an array lets the address sanitizer see one shorter than its count;
// and the bounds every count of a frame record keeps.
#ifndef TAVLEX_FUZZ_CHECKS_H
#define TAVLEX_FUZZ_CHECKS_H

#include <cstddef>
#include <cstdint>

#include "TavlexTypes.h"

namespace tavlexfuzz {

inline void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

inline volatile uint8_t gSink;

inline void Touch(const void* p, size_t n)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(p)[i]);
    gSink = sum;
}

// No count negative, none beyond its capacity.
inline void CheckFrameCounts(const sFrameOfMocapData& f)
{
    Check(f.markerSetCount >= 0 && f.markerSetCount <= TAVLEX_MAX_MARKER_SETS);
    Check(f.otherMarkerCount >= 0);
    Check(f.rigidBodyCount >= 0 && f.rigidBodyCount <= TAVLEX_MAX_RIGID_BODIES);
    Check(f.skeletonCount >= 0 && f.skeletonCount <= TAVLEX_MAX_SKELETONS);
    Check(f.labeledMarkerCount >= 0 && f.labeledMarkerCount <= TAVLEX_MAX_LABELED_MARKERS);
    Check(f.forcePlateCount >= 0 && f.forcePlateCount <= TAVLEX_MAX_FORCE_PLATES);
    Check(f.deviceCount >= 0 && f.deviceCount <= 8);
}

} // namespace tavlexfuzz

#endif // TAVLEX_FUZZ_CHECKS_H
