// HeapCallCounter.h - counts the heap calls of each thread of a benchmark program: malloc,
// calloc, realloc and free (so also operator new and delete, which call them) are taken over
// here and forwarded to glibc's own entry points. Include it in one file of a program only.
#ifndef TAVLEX_BENCH_HEAP_CALL_COUNTER_H
#define TAVLEX_BENCH_HEAP_CALL_COUNTER_H

#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace benchheap {
// Heap calls made so far by the calling thread.
inline thread_local long tCalls = 0;
inline long Calls() { return tCalls; }
} // namespace benchheap

extern "C" {
void* malloc(size_t n)
{
    ++benchheap::tCalls;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size)
{
    ++benchheap::tCalls;
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n)
{
    ++benchheap::tCalls;
    return __libc_realloc(p, n);
}
void free(void* p)
{
    if (p)
        ++benchheap::tCalls;
    __libc_free(p);
}
}

#endif // TAVLEX_BENCH_HEAP_CALL_COUNTER_H
