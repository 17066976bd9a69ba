// TavlexItemRunsX86.cpp - the wide copies of the fixed-size item runs for x86-64: SSE2 (the
// baseline every x86-64 processor has), SSSE3 and AVX2 (compiled for those units by function
// attributes and taken only where the processor reports them, TavlexItemRuns.cpp).
//
// Per item, the wire bytes are moved in 16- or 32-byte unaligned loads and stores, and the one
// field that sits elsewhere in the record (a labeled marker's second aux value, 2 bytes further
// on) is put in place by a byte shuffle in the same register. A move may take bytes past the
// item when the reader checked them (they land in padding or in the next entry, which is
// written after), and may write the entry after the last one only when the array has it.
#if defined(__x86_64__)

#include "decode/TavlexItemRuns.h"

#include <immintrin.h>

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
// A marker's 32-byte move reads 6 bytes past its 26 and writes 4 past its 28.
constexpr size_t kMarkerReadPast = 32 - kMarkerWire;

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void Move8(uint8_t* d, const uint8_t* s)
{
    uint64_t v;
    std::memcpy(&v, s, 8);
    std::memcpy(d, &v, 8);
}

// The markers a 32-byte move may take: all when the bytes past the run were checked and the
// array has an entry after the run, else all but the last.
inline size_t WideMarkers(size_t n, size_t readAhead, bool entryAfter)
{
    if (n == 0)
        return 0;
    return readAhead >= kMarkerReadPast && entryAfter ? n : n - 1;
}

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

// The next channel as a whole record's worth of checked bytes: null (nothing taken) when fewer
// remain, else the window, with the channel itself ([count][count values], inside the window)
// taken; its count is checked before anything is copied.
inline const uint8_t* TakeChannelWindow(WireReader& reader, ChannelItemResult& result)
{
    const uint8_t* window = reader.Ahead(kChannelRecord);
    if (!window)
        return nullptr;
    const int32_t values = LoadI32(window);
    if (values < 0 || values > TAVLEX_MAX_CHANNEL_FRAMES) {
        result = ChannelItemResult::ValueCount;
        return nullptr;
    }
    reader.Take(4 + 4 * static_cast<size_t>(values)); // within the window: cannot fail
    return window;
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

void ModernLabeledMarkersSse2(sLabeledMarkerData* out, const uint8_t* wire, size_t n, size_t readAhead,
                              bool entryAfter)
{
    // The 8-byte move reads 4 bytes past the item and writes 4 past the entry.
    const size_t wide = n == 0 ? 0 : (readAhead >= 4 && entryAfter ? n : n - 1);
    uint8_t* r = reinterpret_cast<uint8_t*>(out);
    size_t i = 0;
    for (; i + 4 <= wide; i += 4, r += 4 * kMarkerRecord, wire += 4 * kMarkerWire) {
        MarkerSse2(r, wire);
        MarkerSse2(r + kMarkerRecord, wire + kMarkerWire);
        MarkerSse2(r + 2 * kMarkerRecord, wire + 2 * kMarkerWire);
        MarkerSse2(r + 3 * kMarkerRecord, wire + 3 * kMarkerWire);
    }
    for (; i < wide; ++i, r += kMarkerRecord, wire += kMarkerWire)
        MarkerSse2(r, wire);
    for (; i < n; ++i, r += kMarkerRecord, wire += kMarkerWire)
        NarrowMarker(r, wire);
}

inline void ChannelSse2(uint8_t* r, const uint8_t* w)
{
    // 124 bytes: seven 16-byte moves and one that overlaps the seventh.
    const __m128i a = Load16(w), b = Load16(w + 16), c = Load16(w + 32), d = Load16(w + 48);
    const __m128i e = Load16(w + 64), f = Load16(w + 80), g = Load16(w + 96), h = Load16(w + 108);
    Store16(r, a);
    Store16(r + 16, b);
    Store16(r + 32, c);
    Store16(r + 48, d);
    Store16(r + 64, e);
    Store16(r + 80, f);
    Store16(r + 96, g);
    Store16(r + 108, h);
}

ChannelItemResult ChannelItemSse2(WireReader& reader, void* head, sChannelData* channels)
{
    int32_t n;
    ChannelItemResult result = TakeChannelHead(reader, head, n);
    if (result != ChannelItemResult::Decoded)
        return result;
    int32_t c = 0;
    for (; c < n; ++c) {
        const uint8_t* window = TakeChannelWindow(reader, result);
        if (!window)
            break;
        ChannelSse2(reinterpret_cast<uint8_t*>(&channels[c]), window);
    }
    if (result != ChannelItemResult::Decoded)
        return result;
    return DecodeChannels(reader, channels + c, n - c); // those too near the end for a window
}

// ---- SSSE3 ----------------------------------------------------------------------------------

// Bytes 0..31 of a 26-byte marker (and 6 after it) as bytes 0..31 of its record, per 16-byte
// half: the lower half stays; in the upper, bytes 16..21 stay, 22 and 23 (padding) become 0,
// 22..29 go to 24..31 (the second aux value and the next entry's first 4 bytes).
alignas(32) constexpr int8_t kMarkerOrder[32] = {0, 1, 2,  3,  4,  5,  6,    7,    8, 9, 10, 11, 12, 13, 14, 15,
                                                 0, 1, 2,  3,  4,  5,  -128, -128, 6, 7, 8,  9,  10, 11, 12, 13};

__attribute__((target("ssse3"), always_inline)) inline void MarkerSsse3(uint8_t* r, const uint8_t* w, __m128i upper)
{
    Store16(r, Load16(w));
    Store16(r + 16, _mm_shuffle_epi8(Load16(w + 16), upper));
}

__attribute__((target("ssse3"))) void ModernLabeledMarkersSsse3(sLabeledMarkerData* out, const uint8_t* wire,
                                                                 size_t n, size_t readAhead, bool entryAfter)
{
    const __m128i upper = _mm_load_si128(reinterpret_cast<const __m128i*>(kMarkerOrder + 16));
    const size_t wide = WideMarkers(n, readAhead, entryAfter);
    uint8_t* r = reinterpret_cast<uint8_t*>(out);
    size_t i = 0;
    for (; i + 4 <= wide; i += 4, r += 4 * kMarkerRecord, wire += 4 * kMarkerWire) {
        MarkerSsse3(r, wire, upper);
        MarkerSsse3(r + kMarkerRecord, wire + kMarkerWire, upper);
        MarkerSsse3(r + 2 * kMarkerRecord, wire + 2 * kMarkerWire, upper);
        MarkerSsse3(r + 3 * kMarkerRecord, wire + 3 * kMarkerWire, upper);
    }
    for (; i < wide; ++i, r += kMarkerRecord, wire += kMarkerWire)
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

__attribute__((target("avx2"))) void ModernLabeledMarkersAvx2(sLabeledMarkerData* out, const uint8_t* wire,
                                                               size_t n, size_t readAhead, bool entryAfter)
{
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kMarkerOrder));
    const size_t wide = WideMarkers(n, readAhead, entryAfter);
    uint8_t* r = reinterpret_cast<uint8_t*>(out);
    size_t i = 0;
    for (; i + 4 <= wide; i += 4, r += 4 * kMarkerRecord, wire += 4 * kMarkerWire) {
        MarkerAvx2(r, wire, order);
        MarkerAvx2(r + kMarkerRecord, wire + kMarkerWire, order);
        MarkerAvx2(r + 2 * kMarkerRecord, wire + 2 * kMarkerWire, order);
        MarkerAvx2(r + 3 * kMarkerRecord, wire + 3 * kMarkerWire, order);
    }
    for (; i < wide; ++i, r += kMarkerRecord, wire += kMarkerWire)
        MarkerAvx2(r, wire, order);
    for (; i < n; ++i, r += kMarkerRecord, wire += kMarkerWire)
        NarrowMarker(r, wire);
}

__attribute__((target("avx2"))) ChannelItemResult ChannelItemAvx2(WireReader& reader, void* head,
                                                                   sChannelData* channels)
{
    int32_t n;
    ChannelItemResult result = TakeChannelHead(reader, head, n);
    if (result != ChannelItemResult::Decoded)
        return result;
    int32_t c = 0;
    for (; c < n; ++c) {
        const uint8_t* window = TakeChannelWindow(reader, result);
        if (!window)
            break;
        // 124 bytes: three 32-byte moves and one that overlaps the third.
        uint8_t* r = reinterpret_cast<uint8_t*>(&channels[c]);
        const __m256i a = Load32(window), b = Load32(window + 32), d = Load32(window + 64),
                      e = Load32(window + kChannelRecord - 32);
        Store32(r, a);
        Store32(r + 32, b);
        Store32(r + 64, d);
        Store32(r + kChannelRecord - 32, e);
    }
    if (result != ChannelItemResult::Decoded)
        return result;
    return DecodeChannels(reader, channels + c, n - c);
}

} // namespace

const ItemRuns kSse2ItemRuns = {ModernBodiesSse2, ModernLabeledMarkersSse2, ChannelItemSse2};
const ItemRuns kSsse3ItemRuns = {ModernBodiesSse2, ModernLabeledMarkersSsse3, ChannelItemSse2};
const ItemRuns kAvx2ItemRuns = {ModernBodiesAvx2, ModernLabeledMarkersAvx2, ChannelItemAvx2};

} // namespace tavlex

#endif // __x86_64__
