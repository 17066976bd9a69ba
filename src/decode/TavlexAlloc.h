// TavlexAlloc.h - the one way the decoders and the frame copy allocate their arrays: new[]
// without exceptions (nothing may throw across the library's boundary), released with delete[].
#ifndef TAVLEX_ALLOC_H
#define TAVLEX_ALLOC_H

#include <cstddef>
#include <cstdlib>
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

// A plain record (a C struct of the public interface) zero-filled by calloc: memory the system
// hands out fresh is known to be zero and is not written again, so a large record (a skeleton
// description is 59 KB) costs only the pages its fields use. Released with ReleaseZeroedRecord.
template <typename T> T* NewZeroedRecord()
{
    static_assert(std::is_trivial<T>::value, "calloc makes plain records only");
    int& countdown = AllocationFailureCountdown();
    if (countdown > 0 && --countdown == 0)
        return nullptr;
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}
inline void ReleaseZeroedRecord(void* record) { std::free(record); }

} // namespace tavlex

#endif // TAVLEX_ALLOC_H
