// TavlexAlloc.h - the one way the decoders and the frame copy allocate their arrays: new[]
// without exceptions (nothing may throw across the library's boundary), released with delete[].
#ifndef TAVLEX_ALLOC_H
#define TAVLEX_ALLOC_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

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

// A plain record (a C struct of the public interface) whose first `zeroedBytes` bytes are
// zero-filled; the rest - the slots of an inline array past its count, which the decoder fills
// entry by entry - is left as the heap gave it, so a large record (a skeleton description is
// 59 KB, of which a few KB are used) costs only what it holds. Released with ReleaseRecord.
template <typename T> T* NewPartlyZeroedRecord(size_t zeroedBytes)
{
    static_assert(std::is_trivial<T>::value, "malloc makes plain records only");
    int& countdown = AllocationFailureCountdown();
    if (countdown > 0 && --countdown == 0)
        return nullptr;
    void* record = std::malloc(sizeof(T));
    if (record)
        std::memset(record, 0, zeroedBytes < sizeof(T) ? zeroedBytes : sizeof(T));
    return static_cast<T*>(record);
}
inline void ReleaseRecord(void* record) { std::free(record); }

// Raw storage for arrays of plain values that share one block; released with std::free.
inline void* NewBlock(size_t bytes)
{
    int& countdown = AllocationFailureCountdown();
    if (countdown > 0 && --countdown == 0)
        return nullptr;
    return std::malloc(bytes);
}

} // namespace tavlex

#endif // TAVLEX_ALLOC_H
