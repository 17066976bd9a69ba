// TestAllocator.h - the unit tests' replacement of the global allocation functions: allocation
// failure on demand, and a count of the blocks each thread holds, so that a test sees a release
// that is missing (a leak) or repeated without a sanitizer.
#ifndef TAVLEX_TEST_ALLOCATOR_H
#define TAVLEX_TEST_ALLOCATOR_H

#include <atomic>
#include <cstddef>

namespace tavlextest {

// While nonzero, every allocation of at least this many bytes fails as if memory ran out.
extern std::atomic<std::size_t> gFailAllocationsFrom;
// While set on a thread, every allocation of that thread fails.
extern thread_local bool gFailOnThisThread;

// Blocks allocated minus blocks released by the calling thread, through new/delete in every
// form (the library's nothrow new[] included; not its malloc-backed records). Compare two
// readings around a piece of work done on one thread.
long BlocksHeldByThisThread();

} // namespace tavlextest

#endif // TAVLEX_TEST_ALLOCATOR_H
