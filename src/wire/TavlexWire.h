// TavlexWire.h - the bounds-checked reader and the writer of little-endian wire fields.
//
// Every byte that arrives from the network is read through WireReader: a read asks first
// whether enough bytes remain and fails (for good) when they do not, so nothing past the
// received bytes is ever touched. Fields are assembled little-endian explicitly, never by
// casting the buffer to a record. Header-only so that the simulated server shares it.
#ifndef TAVLEX_WIRE_H
#define TAVLEX_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>

namespace tavlex {

// Loads from a span that WireReader::Take has already checked.
inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadU64(const uint8_t* p)
{
    return static_cast<uint64_t>(LoadU32(p)) | (static_cast<uint64_t>(LoadU32(p + 4)) << 32);
}
inline int16_t LoadI16(const uint8_t* p) { return static_cast<int16_t>(LoadU16(p)); }
inline int32_t LoadI32(const uint8_t* p) { return static_cast<int32_t>(LoadU32(p)); }
inline float LoadF32(const uint8_t* p)
{
    const uint32_t bits = LoadU32(p);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
inline double LoadF64(const uint8_t* p)
{
    const uint64_t bits = LoadU64(p);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Copies n bytes of a short run (a few dozen bytes, already checked) with fixed-size moves: a
// variable-size memcpy of that length becomes a string instruction or a call, which costs more
// than the copy itself.
inline void CopyShortRun(void* destination, const void* source, size_t n)
{
    auto* d = static_cast<uint8_t*>(destination);
    const auto* s = static_cast<const uint8_t*>(source);
    if (n >= 16) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16)
            std::memcpy(d + i, s + i, 16);
        if (i < n)
            std::memcpy(d + n - 16, s + n - 16, 16); // the tail, overlapping the last chunk
    } else if (n >= 8) {
        std::memcpy(d, s, 8);
        std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(d, s, 4);
        std::memcpy(d + n - 4, s + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i)
            d[i] = s[i];
    }
}

inline void StoreU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreU64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreF32(uint8_t* p, float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    StoreU32(p, bits);
}
inline void StoreF64(uint8_t* p, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    StoreU64(p, bits);
}

// A position and an end over bytes that someone else owns. Once a read fails, every later
// read fails too, so a decoder may check ok() once at the end of a run of reads.
class WireReader {
public:
    WireReader(const uint8_t* data, size_t size) : mPos(data), mEnd(data + size) {}

    bool ok() const { return !mFailed; }
    size_t remaining() const { return mFailed ? 0 : static_cast<size_t>(mEnd - mPos); }
    const uint8_t* position() const { return mPos; }

    // The next n bytes, or null (and the reader failed) when fewer remain.
    const uint8_t* Take(size_t n)
    {
        if (mFailed || static_cast<size_t>(mEnd - mPos) < n) {
            mFailed = true;
            return nullptr;
        }
        const uint8_t* p = mPos;
        mPos += n;
        return p;
    }
    bool Skip(size_t n) { return Take(n) != nullptr; }
    // The position when at least n bytes remain, without taking them; else null, and the
    // reader stays as it was. For a fixed-size window that a copy moves whole while only its
    // leading part, taken after, is the item: every byte of the window has been checked.
    const uint8_t* Ahead(size_t n) const
    {
        return !mFailed && static_cast<size_t>(mEnd - mPos) >= n ? mPos : nullptr;
    }

    // A run of `count` items of `itemBytes` each, checked once for the whole run: the first
    // item, or null (and the reader failed) when the run does not fit or its size overflows.
    // Decoders take fixed-size runs this way and then read the items with the Load functions.
    const uint8_t* TakeRun(size_t count, size_t itemBytes)
    {
        if (itemBytes != 0 && count > static_cast<size_t>(mEnd - mPos) / itemBytes) {
            mFailed = true;
            return nullptr;
        }
        return Take(count * itemBytes);
    }
    // Copies a run of `count` items of `itemBytes` each into destination as one block.
    bool ReadRun(void* destination, size_t count, size_t itemBytes)
    {
        const uint8_t* p = TakeRun(count, itemBytes);
        if (p && count != 0 && itemBytes != 0)
            std::memcpy(destination, p, count * itemBytes);
        return p != nullptr;
    }

    bool ReadU8(uint8_t& v) { return Read(v, 1, [](const uint8_t* p) { return p[0]; }); }
    bool ReadU16(uint16_t& v) { return Read(v, 2, LoadU16); }
    bool ReadI16(int16_t& v) { return Read(v, 2, LoadI16); }
    bool ReadU32(uint32_t& v) { return Read(v, 4, LoadU32); }
    bool ReadI32(int32_t& v) { return Read(v, 4, LoadI32); }
    bool ReadU64(uint64_t& v) { return Read(v, 8, LoadU64); }
    bool ReadF32(float& v) { return Read(v, 4, LoadF32); }
    bool ReadF64(double& v) { return Read(v, 8, LoadF64); }
    bool ReadBytes(void* destination, size_t n)
    {
        const uint8_t* p = Take(n);
        if (p && n)
            std::memcpy(destination, p, n);
        return p != nullptr;
    }

    // A NUL-terminated string: consumes it and its NUL, and stores at most capacity - 1 of its
    // characters plus a NUL into destination. Fails when no NUL comes before the end of the
    // data. *truncated (if given) tells whether characters were left out.
    bool ReadString(char* destination, size_t capacity, bool* truncated = nullptr)
    {
        size_t length;
        if (!FindString(capacity, length))
            return false;
        CopyText(destination, capacity, mPos, length, truncated);
        mPos += length + 1;
        return true;
    }
    // The same into a field whose size the compiler knows: a text that fits is copied with its
    // NUL in fixed-size moves (a variable-size memcpy of a short name costs more than the copy).
    template <size_t N> bool ReadString(char (&destination)[N], bool* truncated = nullptr)
    {
        static_assert(N >= 16, "a field of at least one 16-byte move");
        size_t length;
        if (!FindString(N, length))
            return false;
        if (length < N) {
            if (truncated)
                *truncated = false;
            CopyShortRun(destination, mPos, length + 1);
        } else {
            CopyText(destination, N, mPos, length, truncated);
        }
        mPos += length + 1;
        return true;
    }

    // A fixed-width text field of `width` bytes: consumes all of them and stores the text up to
    // its first NUL (or the whole field), cut to capacity - 1 characters, NUL-terminated.
    bool ReadFixedString(char* destination, size_t capacity, size_t width, bool* truncated = nullptr)
    {
        const uint8_t* p = Take(width);
        if (!p)
            return false;
        const void* nul = std::memchr(p, 0, width);
        const size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : width;
        CopyText(destination, capacity, p, length, truncated);
        return true;
    }

private:
    template <typename T, typename F> bool Read(T& v, size_t n, F load)
    {
        const uint8_t* p = Take(n);
        if (!p)
            return false;
        v = static_cast<T>(load(p));
        return true;
    }
    // The length of the string at the position (false, and the reader failed, when no NUL comes
    // before the end). One that fits `capacity` is found within it, most often in a word or two,
    // so the scan looks there first; only a longer one is scanned on to its end.
    bool FindString(size_t capacity, size_t& length)
    {
        if (mFailed)
            return false;
        const size_t remaining = static_cast<size_t>(mEnd - mPos);
        const size_t near = std::min(remaining, capacity);
        length = FindNul(mPos, near);
        if (length < near)
            return true;
        const void* nul = near < remaining ? std::memchr(mPos + near, 0, remaining - near) : nullptr;
        if (!nul) {
            mFailed = true;
            return false;
        }
        length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - mPos);
        return true;
    }
    // The offset of the first NUL among the n bytes at p, or n when there is none; 8 bytes a step.
    static size_t FindNul(const uint8_t* p, size_t n)
    {
        constexpr uint64_t kLow = 0x0101010101010101u, kHigh = 0x8080808080808080u;
        size_t i = 0;
        for (; __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ && i + 8 <= n; i += 8) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            const uint64_t zero = (word - kLow) & ~word & kHigh; // the lowest set bit marks the first NUL
            if (zero)
                return i + static_cast<size_t>(__builtin_ctzll(zero)) / 8;
        }
        for (; i < n; ++i) {
            if (p[i] == 0)
                return i;
        }
        return n;
    }
    static void CopyText(char* destination, size_t capacity, const uint8_t* text, size_t length, bool* truncated)
    {
        const bool cut = capacity == 0 || length > capacity - 1;
        if (truncated)
            *truncated = cut;
        if (capacity == 0)
            return;
        const size_t n = cut ? capacity - 1 : length;
        std::memcpy(destination, text, n);
        destination[n] = '\0';
    }

    const uint8_t* mPos;
    const uint8_t* mEnd;
    bool mFailed = false;
};

// Writes little-endian fields into a buffer of fixed capacity. A write that does not fit
// fails, writes nothing, and marks the writer failed.
class WireWriter {
public:
    WireWriter(uint8_t* buffer, size_t capacity) : mBuf(buffer), mCap(capacity) {}

    bool ok() const { return !mFailed; }
    size_t size() const { return mPos; }

    uint8_t* Reserve(size_t n)
    {
        if (mFailed || mCap - mPos < n) {
            mFailed = true;
            return nullptr;
        }
        uint8_t* p = mBuf + mPos;
        mPos += n;
        return p;
    }
    bool PutU8(uint8_t v) { return Put(1, [v](uint8_t* p) { p[0] = v; }); }
    bool PutU16(uint16_t v) { return Put(2, [v](uint8_t* p) { StoreU16(p, v); }); }
    bool PutI16(int16_t v) { return PutU16(static_cast<uint16_t>(v)); }
    bool PutU32(uint32_t v) { return Put(4, [v](uint8_t* p) { StoreU32(p, v); }); }
    bool PutI32(int32_t v) { return PutU32(static_cast<uint32_t>(v)); }
    bool PutU64(uint64_t v) { return Put(8, [v](uint8_t* p) { StoreU64(p, v); }); }
    bool PutF32(float v) { return Put(4, [v](uint8_t* p) { StoreF32(p, v); }); }
    bool PutF64(double v) { return Put(8, [v](uint8_t* p) { StoreF64(p, v); }); }
    bool PutBytes(const void* data, size_t n)
    {
        return Put(n, [data, n](uint8_t* p) {
            if (n)
                std::memcpy(p, data, n);
        });
    }
    // The text and its NUL.
    bool PutString(const char* text) { return PutBytes(text, std::strlen(text) + 1); }
    // The text, NUL-padded to exactly `width` bytes (cut to width - 1 characters).
    bool PutFixedString(const char* text, size_t width)
    {
        uint8_t* p = Reserve(width);
        if (!p)
            return false;
        std::memset(p, 0, width);
        const size_t n = width ? std::min(std::strlen(text), width - 1) : 0;
        std::memcpy(p, text, n);
        return true;
    }

private:
    template <typename F> bool Put(size_t n, F store)
    {
        uint8_t* p = Reserve(n);
        if (!p)
            return false;
        store(p);
        return true;
    }

    uint8_t* mBuf;
    size_t mCap;
    size_t mPos = 0;
    bool mFailed = false;
};

} // namespace tavlex

#endif // TAVLEX_WIRE_H
