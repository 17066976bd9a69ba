// TestAllocator.cpp - the replacement allocation functions of the unit test program (see
// TestAllocator.h). Every form goes to one malloc/free pair, so that no block is released by
// another allocator than the one that made it.
#include "TestAllocator.h"

#include <cstdlib>
#include <new>

namespace tavlextest {

std::atomic<std::size_t> gFailAllocationsFrom{0};
thread_local bool gFailOnThisThread = false;

namespace {
thread_local long tBlocksHeld = 0;
} // namespace

long BlocksHeldByThisThread() { return tBlocksHeld; }

} // namespace tavlextest

namespace {

void Release(void* block) noexcept
{
    if (!block)
        return;
    --tavlextest::tBlocksHeld;
    std::free(block);
}

} // namespace

void* operator new(std::size_t size)
{
    const std::size_t limit = tavlextest::gFailAllocationsFrom.load(std::memory_order_relaxed);
    if ((limit != 0 && size >= limit) || tavlextest::gFailOnThisThread)
        throw std::bad_alloc();
    void* block = std::malloc(size ? size : 1);
    if (!block)
        throw std::bad_alloc();
    ++tavlextest::tBlocksHeld;
    return block;
}
// The replacement pair is malloc and free on both sides; the compiler cannot tell.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// <new> declares the sized forms only where sized deallocation is on (clang leaves it off by
// default), so they are declared here for the replacements below.
void operator delete(void* block, std::size_t) noexcept;
void operator delete[](void* block, std::size_t) noexcept;

void operator delete(void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
