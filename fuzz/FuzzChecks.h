// FuzzChecks.h - what every fuzzer checks with: a failed condition stops the run at once, and
// reading every byte of an array lets the address sanitizer see one shorter than its count;
// and the bounds every count of a frame record keeps.
#ifndef TAVLEX_FUZZ_CHECKS_H
#define TAVLEX_FUZZ_CHECKS_H

#include <cstddef>
#include <cstdint>

#include "TavlexFrameSections.h"
#include "TavlexTypes.h"

// libFuzzer's entry points, declared for the targets that define them.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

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

// No count negative, none beyond what the decoder accepts for its section (a heap array's count
// is bounded by the datagram alone): one check per section of the frame's table.
inline void CheckFrameCounts(const sFrameOfMocapData& f)
{
#define TAVLEX_FUZZ_CHECK_COUNT(array, countField, itemType, capacity, accepted, major, minor)                    \
    Check(f.countField >= 0 && ((accepted) == tavlex::kHeapArray || f.countField <= (accepted)));
    TAVLEX_FRAME_SECTIONS(TAVLEX_FUZZ_CHECK_COUNT)
#undef TAVLEX_FUZZ_CHECK_COUNT
}

} // namespace tavlexfuzz

#endif // TAVLEX_FUZZ_CHECKS_H
