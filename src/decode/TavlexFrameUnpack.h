// TavlexFrameUnpack.h - decoding of a TVX_FRAME payload into a frame record. Pure: bytes, their
// count and the protocol version in, the record out; no socket, thread or lock.
#ifndef TAVLEX_FRAME_UNPACK_H
#define TAVLEX_FRAME_UNPACK_H

#include <cstdint>

#include "decode/TavlexFrameRecord.h"
#include "decode/TavlexItemRuns.h"
#include "wire/TavlexProtocolVersion.h"
#include "TavlexTypes.h"

namespace tavlex {

// Decodes a TVX_FRAME payload of byteCount bytes into record. Returns the bytes consumed, or 1
// on failure (logged at Error, except for a null argument); *outOfMemory (if given) tells a
// failure for want of memory from bytes that do not decode. Never reads at or past
// payload[byteCount]. A field the version does not carry (flags before 2.6, the second aux
// value and host timestamps before 3.0, a whole section) reads 0, whatever the record held. The record's arrays are reused while they hold
// the new counts and grown when they do not; every count always stays within its array and
// every pointer paired with a count that describes it, also after a failure. No count stored
// is negative. A steady stream makes no heap call.
int UnpackFrameOfData(const uint8_t* payload, int byteCount, ProtocolVersion version, FrameRecord* record,
                      bool* outOfMemory = nullptr);

// The same with the item copies of one path (UnpackFrameOfData takes ChosenDecodePath()); a
// path that this build or processor cannot take decodes with the portable copies. Every path
// gives the same result, the same log lines and, for a frame that decodes, the same value in
// every field the frame describes (TavlexItemRuns.h says what bytes outside them may hold).
int UnpackFrameOfDataWith(DecodePath path, const uint8_t* payload, int byteCount, ProtocolVersion version,
                          FrameRecord* record, bool* outOfMemory = nullptr);

} // namespace tavlex

#endif // TAVLEX_FRAME_UNPACK_H
