// TavlexItemRuns.h - the copies of fixed-size item runs from checked wire bytes into the frame
// record, in a portable form and in wide forms for the x86-64 vector units. The frame decoder
// checks every size through its WireReader; these functions only move bytes that it has checked
// (and, for the channel items, check the rest through the reader they are given).
//
// Paths: Portable (plain fixed-size copies, what every target builds), Sse2 (the x86-64
// baseline, chosen at compile time), Ssse3, Avx2 and Avx512 (AVX-512 with its byte permutes,
// VBMI), chosen at run time, once, by what the processor reports. Every path gives the same
// value to every field a decoded frame describes. (A frame that fails may leave a count raised
// over entries it did not write, which then hold what the earlier frames' moves left there:
// such a record is never delivered, and the next decoded frame writes all it describes.)
//
// What the wide forms may leave in bytes no field describes: the two padding bytes of a
// labeled marker and of a rigid body, the values of a channel past its frameCount, and the
// entry right after the last labeled marker of a run (when the array has one) may hold bytes
// of the payload or zeros; the portable form leaves what the reused entry held. Nothing is ever
// written past a record's array or into a plate's or device's reserved bytes, and nothing is
// read past the bytes the reader checked.
#ifndef TAVLEX_ITEM_RUNS_H
#define TAVLEX_ITEM_RUNS_H

#include <cstddef>
#include <cstdint>

#include "TavlexTypes.h"
#include "wire/TavlexWire.h"

namespace tavlex {

// From the narrowest to the widest.
enum class DecodePath { Portable, Sse2, Ssse3, Avx2, Avx512 };
constexpr int kDecodePathCount = 5;
const char* DecodePathName(DecodePath path);

// Why a channel item did not decode.
enum class ChannelItemResult { Decoded, BytesExceeded, ChannelCount, ValueCount };

struct ItemRuns {
    // n rigid bodies of protocol 3.0 and later: 38 wire bytes each, the record's first 38.
    void (*modernBodies)(sRigidBodyData* out, const uint8_t* wire, size_t n);
    // n labeled markers of protocol 3.0 and later (26 wire bytes each: id, position, aux value
    // and flags at the record's offsets, the second aux value 2 bytes before its own).
    // readAhead: checked bytes that follow the run; entryAfter: the array has an entry out[n].
    void (*modernLabeledMarkers)(sLabeledMarkerData* out, const uint8_t* wire, size_t n, size_t readAhead,
                                 bool entryAfter);
    // One force plate or device item read from reader: [id][channel count] into the record's
    // first 8 bytes (head), then the channels. Fails on a channel count above 32, a value count
    // above 30, a negative one, or bytes that are not there.
    ChannelItemResult (*channelItem)(WireReader& reader, void* head, sChannelData* channels);
};

// The narrow form of n channels, each [value count][values] checked one by one: the portable
// path's, and the wide paths' for the channels too close to the payload's end for a window.
ChannelItemResult DecodeChannels(WireReader& reader, sChannelData* channels, int32_t n);

// Whether this build and this processor can take the path.
bool DecodePathAvailable(DecodePath path);
// The widest available path, chosen on the first call.
DecodePath ChosenDecodePath();
// The copies of an available path (the portable ones for a path that is not).
const ItemRuns& ItemRunsFor(DecodePath path);
// Those of the chosen path.
const ItemRuns& ChosenItemRuns();

// The portable and the x86-64 forms, for ItemRunsFor.
extern const ItemRuns kPortableItemRuns;
#if defined(__x86_64__)
extern const ItemRuns kSse2ItemRuns;
extern const ItemRuns kSsse3ItemRuns;
extern const ItemRuns kAvx2ItemRuns;
extern const ItemRuns kAvx512ItemRuns;
#endif

} // namespace tavlex

#endif // TAVLEX_ITEM_RUNS_H
