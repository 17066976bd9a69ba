// TavlexAlloc.h - the one way the decoders and the frame copy allocate their arrays: new[]
// without exceptions (nothing may throw across the library's boundary), released with delete[].
#ifndef TAVLEX_ALLOC_H
#define TAVLEX_ALLOC_H

#include <cstddef>
#include <new>

namespace tavlex {

// Test seam: when set to n > 0, the n-th following allocation on this thread fails.
int& AllocationFailureCountdown();

template <typename T> T* NewArray(size_t n)
{
    int& countdown = AllocationFailureCountdown();
    if (countdown > 0 && --countdown == 0)
        return nullptr;
    return new (std::nothrow) T[n];
}

template <typename T> T* NewRecord()
{
    int& countdown = AllocationFailureCountdown();
    if (countdown > 0 && --countdown == 0)
        return nullptr;
    return new (std::nothrow) T(); // value-initialised: a plain record comes back zero-filled
}

} // namespace tavlex

#endif // TAVLEX_ALLOC_H
