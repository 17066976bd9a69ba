// GuardedBytes.h - test bytes that end where readable memory ends: the page after them may not
// be touched, so a load of one byte past them faults in every build.
#ifndef TAVLEX_TEST_GUARDED_BYTES_H
#define TAVLEX_TEST_GUARDED_BYTES_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavlextest {

// Bytes placed so that the last one is the last readable byte before a page that may not be
// touched: a load of one byte past a payload faults, whatever the build (the address sanitizer
// sees reads past a heap block, but not past a datagram inside a larger receive buffer, which
// is where the engine's payloads lie).
class GuardedBytes {
public:
    explicit GuardedBytes(size_t capacity)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        mReadable = (capacity + page - 1) / page * page;
        mSize = mReadable + page;
        void* map = mmap(nullptr, mSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return;
        mBase = static_cast<uint8_t*>(map);
        if (mprotect(mBase + mReadable, page, PROT_NONE) != 0) {
            munmap(mBase, mSize);
            mBase = nullptr;
        }
    }
    ~GuardedBytes()
    {
        if (mBase)
            munmap(mBase, mSize);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    bool ok() const { return mBase != nullptr; }
    // The first n bytes of source, ending at the guard page.
    const uint8_t* Place(const uint8_t* source, size_t n)
    {
        uint8_t* at = mBase + mReadable - n;
        if (n)
            std::memcpy(at, source, n);
        return at;
    }

private:
    uint8_t* mBase = nullptr;
    size_t mReadable = 0;
    size_t mSize = 0;
};

} // namespace tavlextest

#endif // TAVLEX_TEST_GUARDED_BYTES_H
