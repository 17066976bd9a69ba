// TavlexItemRunsX86.cpp - the wide copies of the fixed-size item runs for x86-64: SSE2 (the
// baseline every x86-64 processor has), SSSE3, AVX2 and AVX-512 with VBMI (compiled for those
// units by function attributes and taken only where the processor reports them,
// TavlexItemRuns.cpp).
//
// Per item, the wire bytes are moved in 16- or 32-byte unaligned loads and stores, and the one
// field that sits elsewhere in the record (a labeled marker's second aux value, 2 bytes further
// on) is put in place by a byte shuffle in the same register. A move may take bytes past the
// item when the reader checked them (they land in padding or in the next entry, which is
// written after), and may write the entry after the last one only when the array has it.
#if defined(__x86_64__)

#include "decode/TavlexItemRuns.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tavlex {

namespace {

constexpr size_t kBodyWire = 38, kMarkerWire = 26;
constexpr size_t kBodyRecord = sizeof(sRigidBodyData), kMarkerRecord = sizeof(sLabeledMarkerData);
constexpr size_t kChannelRecord = sizeof(sChannelData);
static_assert(kBodyRecord == 40 && offsetof(sRigidBodyData, flags) == 36, "a body's 38 wire bytes lead its record");
static_assert(kMarkerRecord == 28 && offsetof(sLabeledMarkerData, flags) == 20 &&
                  offsetof(sLabeledMarkerData, auxValue2) == 24,
              "a labeled marker's first 22 wire bytes lead its record, the last 4 sit at 24");
static_assert(kChannelRecord == 124 && offsetof(sChannelData, values) == 4,
              "a channel's wire form [count][values] leads its record");
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void Move8(uint8_t* d, const uint8_t* s)
{
    uint64_t v;
    std::memcpy(&v, s, 8);
    std::memcpy(d, &v, 8);
}

// What the moves of a labeled marker run may touch: the run's wire bytes and the checked bytes
// after it; the run's entries and, when the array has one, the entry after them.
class MarkerRoom {
public:
    MarkerRoom(size_t n, size_t readAhead, bool entryAfter)
        : mN(n), mReadEnd(n * kMarkerWire + readAhead), mWriteEnd((n + (entryAfter ? 1 : 0)) * kMarkerRecord)
    {
    }
    // How many markers from the first on a move of `read` wire bytes from the marker's own and
    // `write` record bytes into its entry can take, staying within those bytes.
    size_t Movable(size_t read, size_t write) const
    {
        if (mReadEnd < read || mWriteEnd < write)
            return 0;
        return std::min({mN, (mReadEnd - read) / kMarkerWire + 1, (mWriteEnd - write) / kMarkerRecord + 1});
    }

private:
    size_t mN, mReadEnd, mWriteEnd;
};

inline void NarrowMarker(uint8_t* r, const uint8_t* w)
{
    std::memcpy(r, w, 22);
    std::memcpy(r + 24, w + 22, 4);
}

// A channel item's head: [id][channel count] checked and copied; the count, or a failure.
inline ChannelItemResult TakeChannelHead(WireReader& reader, void* head, int32_t& n)
{
    const uint8_t* p = reader.Take(8);
    if (!p)
        return ChannelItemResult::BytesExceeded;
    n = LoadI32(p + 4);
    if (n < 0 || n > TAVLEX_MAX_CHANNELS)
        return ChannelItemResult::ChannelCount;
    std::memcpy(head, p, 8);
    return ChannelItemResult::Decoded;
}

// A channel is moved as a window of fixed size: its first 64 bytes (the count and up to 15
// values, the usual case, which moves as few bytes as it must) or the whole record's 124.
constexpr int32_t kShortWindowValues = 15;
constexpr size_t kShortWindow = 4 + 4 * kShortWindowValues;

// The next channel's window: null when the checked bytes behind the channel do not hold it
// (nothing taken) or its count is refused (result says so); else the window, with the channel
// itself ([count][count values], inside the window) taken, and whole telling its size. The
// count is checked before anything is copied.
inline const uint8_t* TakeChannelWindow(WireReader& reader, ChannelItemResult& result, bool& whole)
{
    const uint8_t* count = reader.Ahead(4);
    if (!count)
        return nullptr;
    const int32_t values = LoadI32(count);
    if (values < 0 || values > TAVLEX_MAX_CHANNEL_FRAMES) {
        result = ChannelItemResult::ValueCount;
        return nullptr;
    }
    whole = values > kShortWindowValues;
    const uint8_t* window = reader.Ahead(whole ? kChannelRecord : kShortWindow);
    if (window)
        reader.Take(4 + 4 * static_cast<size_t>(values)); // within the window: cannot fail
    return window;
}

// The channels of an item most often all have one value count (a plate's or device's channels
// are sampled alike). When the first channel's count holds for all n and the checked bytes hold
// n short windows at the stride it gives, every count is read and checked first, at positions
// known from the first count alone, so that no channel's position waits on the previous
// channel's count. The first window, with `stride` set, or null (nothing taken) when that does
// not hold: the channels are then taken one by one, which refuses a count as before.
inline const uint8_t* UniformChannels(const WireReader& reader, int32_t n, size_t& stride)
{
    const uint8_t* first = n > 0 ? reader.Ahead(4) : nullptr;
    if (!first)
        return nullptr;
    const int32_t values = LoadI32(first);
    if (values < 0 || values > kShortWindowValues)
        return nullptr;
    stride = 4 + 4 * static_cast<size_t>(values);
    const uint8_t* window = reader.Ahead(stride * static_cast<size_t>(n - 1) + kShortWindow);
    if (!window)
        return nullptr;
    bool same = true;
    for (int32_t c = 1; c < n; ++c)
        same &= LoadI32(window + static_cast<size_t>(c) * stride) == values;
    return same ? window : nullptr;
}

// ---- SSE2 -----------------------------------------------------------------------------------

inline void BodySse2(uint8_t* r, const uint8_t* w)
{
    Store16(r, Load16(w));
    Store16(r + 16, Load16(w + 16));
    Move8(r + 30, w + 30);
}

void ModernBodiesSse2(sRigidBodyData* out, const uint8_t* wire, size_t n)
{
    uint8_t* r = reinterpret_cast<uint8_t*>(out);
    size_t i = 0;
    for (; i + 4 <= n; i += 4, r += 4 * kBodyRecord, wire += 4 * kBodyWire) {
        BodySse2(r, wire);
        BodySse2(r + kBodyRecord, wire + kBodyWire);
        BodySse2(r + 2 * kBodyRecord, wire + 2 * kBodyWire);
        BodySse2(r + 3 * kBodyRecord, wire + 3 * kBodyWire);
    }
    for (; i < n; ++i, r += kBodyRecord, wire += kBodyWire)
        BodySse2(r, wire);
}

// id, position, aux value and flags in one 16- and one 8-byte move; the second aux value in an
// 8-byte move from 2 bytes before it (the last 2 bytes of flags land in the padding) that
// writes 4 bytes into the next entry.
inline void MarkerSse2(uint8_t* r, const uint8_t* w)
{
    Store16(r, Load16(w));
    Move8(r + 16, w + 16);
    Move8(r + 24, w + 22);
}

void ModernLabeledMarkersSse2(sLabeledMarkerData* out, const uint8_t* wire, size_t n, size_t readAhead, bool entryAfter)
{
    const MarkerRoom room(n, readAhead, entryAfter);
    uint8_t* r = reinterpret_cast<uint8_t*>(out);
    size_t i = 0;
    const size_t movable = room.Movable(30, 32);
    for (; i + 3 < movable; i += 4, r += 4 * kMarkerRecord, wire += 4 * kMarkerWire) {
        MarkerSse2(r, wire);
        MarkerSse2(r + kMarkerRecord, wire + kMarkerWire);
        MarkerSse2(r + 2 * kMarkerRecord, wire + 2 * kMarkerWire);
        MarkerSse2(r + 3 * kMarkerRecord, wire + 3 * kMarkerWire);
    }
    for (; i < movable; ++i, r += kMarkerRecord, wire += kMarkerWire)
        MarkerSse2(r, wire);
    for (; i < n; ++i, r += kMarkerRecord, wire += kMarkerWire)
        NarrowMarker(r, wire);
}

inline void ChannelSse2(uint8_t* r, const uint8_t* w, bool whole)
{
    // 64 bytes in four 16-byte moves; 124 in seven and one that overlaps the seventh.
    const __m128i a = Load16(w), b = Load16(w + 16), c = Load16(w + 32), d = Load16(w + 48);
    if (whole) {
        const __m128i e = Load16(w + 64), f = Load16(w + 80), g = Load16(w + 96), h = Load16(w + 108);
        Store16(r + 64, e);
        Store16(r + 80, f);
        Store16(r + 96, g);
        Store16(r + 108, h);
    }
    Store16(r, a);
    Store16(r + 16, b);
    Store16(r + 32, c);
    Store16(r + 48, d);
}

ChannelItemResult ChannelItemSse2(WireReader& reader, void* head, sChannelData* channels)
{
    // A copy of the reader that nothing else sees stays in registers through the loop (the
    // position is what each channel's count is read from); it is given back before the tail.
    WireReader local = reader;
    int32_t n = 0;
    ChannelItemResult result = TakeChannelHead(local, head, n);
    int32_t c = 0;
    size_t stride = 0;
    if (const uint8_t* w = result == ChannelItemResult::Decoded ? UniformChannels(local, n, stride) : nullptr) {
        for (; c < n; ++c, w += stride)
            ChannelSse2(reinterpret_cast<uint8_t*>(&channels[c]), w, false);
        local.Take(stride * static_cast<size_t>(n)); // within the checked windows: cannot fail
    }
    for (; result == ChannelItemResult::Decoded && c < n; ++c) {
        bool whole = false;
        const uint8_t* window = TakeChannelWindow(local, result, whole);
        if (!window)
            break;
        ChannelSse2(reinterpret_cast<uint8_t*>(&channels[c]), window, whole);
    }
    reader = local;
    if (result == ChannelItemResult::Decoded)
        result = DecodeChannels(reader, channels + c, n - c); // those too near the end for a window
    return result;
}

// ---- SSSE3 ----------------------------------------------------------------------------------

// Bytes 0..31 of a 26-byte marker (and 6 after it) as bytes 0..31 of its record, per 16-byte
// half: the lower half stays; in the upper, bytes 16..21 stay, 22 and 23 (padding) become 0,
// 22..29 go to 24..31 (the second aux value and the next entry's first 4 bytes).
alignas(32) constexpr int8_t kMarkerOrder[32] = {0, 1, 2, 3, 4, 5, 6,    7,    8, 9, 10, 11, 12, 13, 14, 15,
                                                 0, 1, 2, 3, 4, 5, -128, -128, 6, 7, 8,  9,  10, 11, 12, 13};

__attribute__((target("ssse3"), always_inline)) inline void MarkerSsse3(uint8_t* r, const uint8_t* w, __m128i upper)
{
    Store16(r, Load16(w));
    Store16(r + 16, _mm_shuffle_epi8(Load16(w + 16), upper));
}

__attribute__((target("ssse3"))) void ModernLabeledMarkersSsse3(sLabeledMarkerData* out, const uint8_t* wire, size_t n,
                                                                size_t readAhead, bool entryAfter)
{
    const __m128i upper = _mm_load_si128(reinterpret_cast<const __m128i*>(kMarkerOrder + 16));
    const MarkerRoom room(n, readAhead, entryAfter);
    uint8_t* r = reinterpret_cast<uint8_t*>(out);
    size_t i = 0;
    const size_t movable = room.Movable(32, 32);
    for (; i + 3 < movable; i += 4, r += 4 * kMarkerRecord, wire += 4 * kMarkerWire) {
        MarkerSsse3(r, wire, upper);
        MarkerSsse3(r + kMarkerRecord, wire + kMarkerWire, upper);
        MarkerSsse3(r + 2 * kMarkerRecord, wire + 2 * kMarkerWire, upper);
        MarkerSsse3(r + 3 * kMarkerRecord, wire + 3 * kMarkerWire, upper);
    }
    for (; i < movable; ++i, r += kMarkerRecord, wire += kMarkerWire)
        MarkerSsse3(r, wire, upper);
    for (; i < n; ++i, r += kMarkerRecord, wire += kMarkerWire)
        NarrowMarker(r, wire);
}

// ---- AVX2 -----------------------------------------------------------------------------------

__attribute__((target("avx2"), always_inline)) inline __m256i Load32(const uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"), always_inline)) inline void Store32(uint8_t* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

__attribute__((target("avx2"), always_inline)) inline void BodyAvx2(uint8_t* r, const uint8_t* w)
{
    Store32(r, Load32(w));
    Move8(r + 30, w + 30);
}

__attribute__((target("avx2"))) void ModernBodiesAvx2(sRigidBodyData* out, const uint8_t* wire, size_t n)
{
    uint8_t* r = reinterpret_cast<uint8_t*>(out);
    size_t i = 0;
    for (; i + 4 <= n; i += 4, r += 4 * kBodyRecord, wire += 4 * kBodyWire) {
        BodyAvx2(r, wire);
        BodyAvx2(r + kBodyRecord, wire + kBodyWire);
        BodyAvx2(r + 2 * kBodyRecord, wire + 2 * kBodyWire);
        BodyAvx2(r + 3 * kBodyRecord, wire + 3 * kBodyWire);
    }
    for (; i < n; ++i, r += kBodyRecord, wire += kBodyWire)
        BodyAvx2(r, wire);
}

// One 32-byte load, shuffle (within each 16-byte half, as above) and store per marker.
__attribute__((target("avx2"), always_inline)) inline void MarkerAvx2(uint8_t* r, const uint8_t* w, __m256i order)
{
    Store32(r, _mm256_shuffle_epi8(Load32(w), order));
}

__attribute__((target("avx2"))) void ModernLabeledMarkersAvx2(sLabeledMarkerData* out, const uint8_t* wire, size_t n,
                                                              size_t readAhead, bool entryAfter)
{
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kMarkerOrder));
    const MarkerRoom room(n, readAhead, entryAfter);
    uint8_t* r = reinterpret_cast<uint8_t*>(out);
    size_t i = 0;
    const size_t movable = room.Movable(32, 32);
    for (; i + 3 < movable; i += 4, r += 4 * kMarkerRecord, wire += 4 * kMarkerWire) {
        MarkerAvx2(r, wire, order);
        MarkerAvx2(r + kMarkerRecord, wire + kMarkerWire, order);
        MarkerAvx2(r + 2 * kMarkerRecord, wire + 2 * kMarkerWire, order);
        MarkerAvx2(r + 3 * kMarkerRecord, wire + 3 * kMarkerWire, order);
    }
    for (; i < movable; ++i, r += kMarkerRecord, wire += kMarkerWire)
        MarkerAvx2(r, wire, order);
    for (; i < n; ++i, r += kMarkerRecord, wire += kMarkerWire)
        NarrowMarker(r, wire);
}

__attribute__((target("avx2"))) ChannelItemResult ChannelItemAvx2(WireReader& reader, void* head,
                                                                  sChannelData* channels)
{
    // A copy of the reader that nothing else sees stays in registers through the loop (the
    // position is what each channel's count is read from); it is given back before the tail.
    WireReader local = reader;
    int32_t n = 0;
    ChannelItemResult result = TakeChannelHead(local, head, n);
    int32_t c = 0;
    size_t stride = 0;
    if (const uint8_t* w = result == ChannelItemResult::Decoded ? UniformChannels(local, n, stride) : nullptr) {
        for (; c < n; ++c, w += stride) {
            uint8_t* r = reinterpret_cast<uint8_t*>(&channels[c]);
            const __m256i a = Load32(w), b = Load32(w + 32);
            Store32(r, a);
            Store32(r + 32, b);
        }
        local.Take(stride * static_cast<size_t>(n)); // within the checked windows: cannot fail
    }
    for (; result == ChannelItemResult::Decoded && c < n; ++c) {
        bool whole = false;
        const uint8_t* window = TakeChannelWindow(local, result, whole);
        if (!window)
            break;
        // 64 bytes in two 32-byte moves; 124 in three and one that overlaps the third.
        uint8_t* r = reinterpret_cast<uint8_t*>(&channels[c]);
        const __m256i a = Load32(window), b = Load32(window + 32);
        if (whole) {
            const __m256i d = Load32(window + 64), e = Load32(window + kChannelRecord - 32);
            Store32(r + 64, d);
            Store32(r + kChannelRecord - 32, e);
        }
        Store32(r, a);
        Store32(r + 32, b);
    }
    reader = local;
    if (result == ChannelItemResult::Decoded)
        result = DecodeChannels(reader, channels + c, n - c);
    return result;
}

// ---- AVX-512 (with the byte permutes of VBMI) ---------------------------------------------

#define TAVLEX_AVX512 "avx512f,avx512bw,avx512vl,avx512vbmi"

// Two items per 64-byte move: the bytes of a 64-byte wire load placed in a 64-byte store by one
// permute; a -1 is a padding byte, zeroed.
// Labeled markers i and i + 1 (wire 0..51) and the first 8 bytes of i + 2 (52..59) into record
// bytes 0..63.
alignas(64) constexpr int8_t kMarkerPairOrder[64] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                     16, 17, 18, 19, 20, 21, -1, -1, 22, 23, 24, 25, 26, 27, 28, 29,
                                                     30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45,
                                                     46, 47, -1, -1, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59};
// Bodies i (wire 0..37) and the first 24 bytes of i + 1 (38..61) into record bytes 0..63.
alignas(64) constexpr int8_t kBodyPairOrder[64] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                   16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
                                                   32, 33, 34, 35, 36, 37, -1, -1, 38, 39, 40, 41, 42, 43, 44, 45,
                                                   46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61};

// The bits of the bytes an order takes (its padding bytes are left out, so they come out 0).
constexpr __mmask64 Taken(const int8_t* order)
{
    __mmask64 mask = 0;
    for (int i = 0; i < 64; ++i) {
        if (order[i] >= 0)
            mask |= __mmask64{1} << i;
    }
    return mask;
}

__attribute__((target(TAVLEX_AVX512), always_inline)) inline __m512i Load64(const uint8_t* p)
{
    return _mm512_loadu_si512(p);
}
__attribute__((target(TAVLEX_AVX512), always_inline)) inline void Store64(uint8_t* p, __m512i v)
{
    _mm512_storeu_si512(p, v);
}
__attribute__((target(TAVLEX_AVX512), always_inline)) inline void Permute64(uint8_t* r, const uint8_t* w, __m512i order,
                                                                            __mmask64 taken)
{
    Store64(r, _mm512_maskz_permutexvar_epi8(taken, order, Load64(w)));
}

__attribute__((target(TAVLEX_AVX512), always_inline)) inline void BodyPairAvx512(uint8_t* r, const uint8_t* w,
                                                                                 __m512i order, __mmask64 taken)
{
    Permute64(r, w, order, taken);
    Store16(r + 2 * kBodyRecord - 18, Load16(w + 2 * kBodyWire - 16)); // record 62..77: wire 60..75
}

// Bodies by pairs: 76 wire bytes into 80 record bytes with one permute and one 16-byte move of
// the second body's last 16 bytes; neither reads nor writes past the pair.
__attribute__((target(TAVLEX_AVX512))) void ModernBodiesAvx512(sRigidBodyData* out, const uint8_t* wire, size_t n)
{
    const __m512i order = _mm512_load_si512(kBodyPairOrder);
    constexpr __mmask64 taken = Taken(kBodyPairOrder);
    uint8_t* r = reinterpret_cast<uint8_t*>(out);
    size_t i = 0;
    for (; i + 4 <= n; i += 4, r += 4 * kBodyRecord, wire += 4 * kBodyWire) {
        BodyPairAvx512(r, wire, order, taken);
        BodyPairAvx512(r + 2 * kBodyRecord, wire + 2 * kBodyWire, order, taken);
    }
    for (; i + 2 <= n; i += 2, r += 2 * kBodyRecord, wire += 2 * kBodyWire)
        BodyPairAvx512(r, wire, order, taken);
    if (i < n)
        BodyAvx2(r, wire);
}

// Labeled markers by pairs: one 64-byte load, permute and store per two markers (it reads 12
// bytes past the pair and writes 8 into the entry after it); a last one alone as on AVX2.
__attribute__((target(TAVLEX_AVX512))) void ModernLabeledMarkersAvx512(sLabeledMarkerData* out, const uint8_t* wire,
                                                                       size_t n, size_t readAhead, bool entryAfter)
{
    const __m512i order = _mm512_load_si512(kMarkerPairOrder);
    constexpr __mmask64 taken = Taken(kMarkerPairOrder);
    const __m256i single = _mm256_load_si256(reinterpret_cast<const __m256i*>(kMarkerOrder));
    const MarkerRoom room(n, readAhead, entryAfter);
    uint8_t* r = reinterpret_cast<uint8_t*>(out);
    size_t i = 0;
    // A pair at i also needs marker i + 1.
    const size_t pairs = std::min(room.Movable(64, 64), n > 0 ? n - 1 : 0);
    for (; i + 6 < pairs; i += 8, r += 8 * kMarkerRecord, wire += 8 * kMarkerWire) {
        Permute64(r, wire, order, taken);
        Permute64(r + 2 * kMarkerRecord, wire + 2 * kMarkerWire, order, taken);
        Permute64(r + 4 * kMarkerRecord, wire + 4 * kMarkerWire, order, taken);
        Permute64(r + 6 * kMarkerRecord, wire + 6 * kMarkerWire, order, taken);
    }
    for (; i < pairs; i += 2, r += 2 * kMarkerRecord, wire += 2 * kMarkerWire)
        Permute64(r, wire, order, taken);
    for (const size_t movable = room.Movable(32, 32); i < movable; ++i, r += kMarkerRecord, wire += kMarkerWire)
        MarkerAvx2(r, wire, single);
    for (; i < n; ++i, r += kMarkerRecord, wire += kMarkerWire)
        NarrowMarker(r, wire);
}

__attribute__((target(TAVLEX_AVX512))) ChannelItemResult ChannelItemAvx512(WireReader& reader, void* head,
                                                                           sChannelData* channels)
{
    WireReader local = reader;
    int32_t n = 0;
    ChannelItemResult result = TakeChannelHead(local, head, n);
    int32_t c = 0;
    size_t stride = 0;
    if (const uint8_t* w = result == ChannelItemResult::Decoded ? UniformChannels(local, n, stride) : nullptr) {
        for (; c < n; ++c, w += stride)
            Store64(reinterpret_cast<uint8_t*>(&channels[c]), Load64(w));
        local.Take(stride * static_cast<size_t>(n)); // within the checked windows: cannot fail
    }
    for (; result == ChannelItemResult::Decoded && c < n; ++c) {
        bool whole = false;
        const uint8_t* window = TakeChannelWindow(local, result, whole);
        if (!window)
            break;
        // 64 bytes in one move; 124 in two that overlap by 4.
        uint8_t* r = reinterpret_cast<uint8_t*>(&channels[c]);
        const __m512i a = Load64(window);
        if (whole)
            Store64(r + kChannelRecord - 64, Load64(window + kChannelRecord - 64));
        Store64(r, a);
    }
    reader = local;
    if (result == ChannelItemResult::Decoded)
        result = DecodeChannels(reader, channels + c, n - c);
    return result;
}

#undef TAVLEX_AVX512

} // namespace

const ItemRuns kSse2ItemRuns = {ModernBodiesSse2, ModernLabeledMarkersSse2, ChannelItemSse2};
const ItemRuns kSsse3ItemRuns = {ModernBodiesSse2, ModernLabeledMarkersSsse3, ChannelItemSse2};
const ItemRuns kAvx2ItemRuns = {ModernBodiesAvx2, ModernLabeledMarkersAvx2, ChannelItemAvx2};
const ItemRuns kAvx512ItemRuns = {ModernBodiesAvx512, ModernLabeledMarkersAvx512, ChannelItemAvx512};

} // namespace tavlex

#endif // __x86_64__
