// FuzzChecks.h - what every fuzzer checks with: a failed condition stops the run at once, and
// reading every byte of an array lets the address sanitizer see one shorter than its count.
#ifndef TAVLEX_FUZZ_CHECKS_H
#define TAVLEX_FUZZ_CHECKS_H

#include <cstddef>
#include <cstdint>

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

} // namespace tavlexfuzz

#endif // TAVLEX_FUZZ_CHECKS_H
