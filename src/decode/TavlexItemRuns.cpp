// TavlexItemRuns.cpp - the portable copies of the fixed-size item runs, and the choice of path.
#include "decode/TavlexItemRuns.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace tavlex {

// Moves fixed-size runs of wire items into record structs with plain copies, and decides which set
// of copies a decode uses. The copies come as a table of three function pointers, so a caller
// picks a table once and calls through it without caring about the path. The first query about a
// path builds a static table of what the build and processor can take, and later queries only read
// it. Body and marker copies rely on sizes checked beforehand, while channel items check their own
// bytes through the reader.
static_assert(std::is_trivially_copyable<sRigidBodyData>::value &&
                  std::is_trivially_copyable<sLabeledMarkerData>::value &&
                  std::is_trivially_copyable<sChannelData>::value,
              "records filled by block copies");
static_assert(offsetof(sForcePlateData, channels) == 8 && offsetof(sDeviceData, channels) == 8 &&
                  offsetof(sForcePlateData, channelCount) == 4 && offsetof(sDeviceData, channelCount) == 4,
              "a channel item's head is its record's first 8 bytes, the channels follow");

namespace {

void PortableModernBodies(sRigidBodyData* out, const uint8_t* wire, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        std::memcpy(static_cast<void*>(&out[i]), wire + i * 38, 38);
}

// The two unnamed parameters, read-ahead and spare entry, are not needed here: each copy stays
// inside its own 26 wire bytes and its own entry.
void PortableModernLabeledMarkers(sLabeledMarkerData* out, const uint8_t* wire, size_t n, size_t, bool)
{
    for (size_t i = 0; i < n; ++i, wire += 26) {
        std::memcpy(&out[i], wire, 22);
        // Wire bytes 22 to 25 go to the field's own offset, so the padding before it keeps its old
        // content.
        std::memcpy(&out[i].auxValue2, wire + 22, 4);
    }
}

ChannelItemResult PortableChannelItem(WireReader& reader, void* head, sChannelData* channels)
{
    const uint8_t* p = reader.Take(8);
    if (!p)
        return ChannelItemResult::BytesExceeded;
    const int32_t n = LoadI32(p + 4);
    if (n < 0 || n > TAVLEX_MAX_CHANNELS)
        return ChannelItemResult::ChannelCount;
    // Copied only once the count has passed, so a refused item leaves the head as it was. A
    // failure in a later channel does leave the new count in place.
    std::memcpy(head, p, 8);
    return DecodeChannels(reader, channels, n);
}

} // namespace

// The caller must have bounded n by the channel array. Each channel's length depends on its own
// count, so they are walked in order: a count of 3 takes 4 + 12 = 16 bytes. Channels before a
// failing one stay written.
ChannelItemResult DecodeChannels(WireReader& reader, sChannelData* channels, int32_t n)
{
    for (int32_t c = 0; c < n; ++c) {
        const uint8_t* q = reader.Take(4);
        if (!q)
            return ChannelItemResult::BytesExceeded;
        const int32_t values = LoadI32(q);
        // Must come before the cast to size_t, which would turn a negative count into a huge one.
        if (values < 0 || values > TAVLEX_MAX_CHANNEL_FRAMES)
            return ChannelItemResult::ValueCount;
        const uint8_t* v = reader.TakeRun(static_cast<size_t>(values), 4);
        if (!v)
            return ChannelItemResult::BytesExceeded;
        // Set only after the values' bytes are known to be there, so a channel that fails keeps
        // its earlier count and values.
        channels[c].frameCount = values;
        CopyShortRun(channels[c].values, v, static_cast<size_t>(values) * 4);
    }
    return ChannelItemResult::Decoded;
}

const ItemRuns kPortableItemRuns = {PortableModernBodies, PortableModernLabeledMarkers, PortableChannelItem};

const char* DecodePathName(DecodePath path)
{
    switch (path) {
    case DecodePath::Portable:
        return "portable";
    case DecodePath::Sse2:
        return "sse2";
    case DecodePath::Ssse3:
        return "ssse3";
    case DecodePath::Avx2:
        return "avx2";
    case DecodePath::Avx512:
        return "avx512";
    }
    return "unknown";
}

namespace {

bool ProcessorTakes(DecodePath path)
{
    switch (path) {
    case DecodePath::Portable:
        return true;
#if defined(__x86_64__)
    case DecodePath::Sse2:
        return true; // the x86-64 baseline
    case DecodePath::Ssse3:
        __builtin_cpu_init(); // also when asked before the constructors that would run it
        return __builtin_cpu_supports("ssse3");
    case DecodePath::Avx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    case DecodePath::Avx512:
        __builtin_cpu_init();
        // The AVX-512 copies also take the AVX2 ones for a run's last items.
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512vbmi");
#else
    default:
        return false;
#endif
    }
    return false;
}

// What the processor takes, asked once: a frame only reads the table.
struct PathTable {
    PathTable()
    {
        // The order must match DecodePath, whose values index this array.
        const ItemRuns* forms[kDecodePathCount] = {
            &kPortableItemRuns,
#if defined(__x86_64__)
            &kSse2ItemRuns,
            &kSsse3ItemRuns,
            &kAvx2ItemRuns,
            &kAvx512ItemRuns
#else
            nullptr,
            nullptr,
            nullptr,
            nullptr
#endif
        };
        chosen = DecodePath::Portable;
        for (int i = 0; i < kDecodePathCount; ++i) {
            runs[i] = forms[i] && ProcessorTakes(static_cast<DecodePath>(i)) ? forms[i] : nullptr;
            // The last available path wins: with AVX2 but not VBMI, entry 3 is set, entry 4 is
            // null and Avx2 is chosen. Portable is always available, so chosenRuns is never null.
            if (runs[i])
                chosen = static_cast<DecodePath>(i); // listed from the narrowest to the widest
        }
        chosenRuns = runs[static_cast<int>(chosen)];
    }
    const ItemRuns* runs[kDecodePathCount];
    DecodePath chosen;
    const ItemRuns* chosenRuns;
};

const PathTable& Paths()
{
    // Built on the first call; the language makes concurrent first callers wait for that one
    // initialization.
    static const PathTable table;
    return table;
}

// A value outside the enum maps to 0, the portable entry, so the table is never indexed out of
// bounds.
int IndexOf(DecodePath path)
{
    const int i = static_cast<int>(path);
    return i >= 0 && i < kDecodePathCount ? i : 0;
}

} // namespace

bool DecodePathAvailable(DecodePath path) { return Paths().runs[IndexOf(path)] != nullptr; }

DecodePath ChosenDecodePath() { return Paths().chosen; }

const ItemRuns& ChosenItemRuns() { return *Paths().chosenRuns; }

const ItemRuns& ItemRunsFor(DecodePath path)
{
    const ItemRuns* runs = Paths().runs[IndexOf(path)];
    return runs ? *runs : kPortableItemRuns;
}

} // namespace tavlex
