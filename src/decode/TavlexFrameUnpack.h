// TavlexFrameUnpack.h - decoding of a TVX_FRAME payload into a frame record. Pure: bytes, their
// count and the protocol version in, the record out; no socket, thread or lock.
#ifndef TAVLEX_FRAME_UNPACK_H
#define TAVLEX_FRAME_UNPACK_H

#include <cstdint>

#include "wire/TavlexProtocolVersion.h"
#include "TavlexTypes.h"

namespace tavlex {

// Decodes a TVX_FRAME payload of byteCount bytes into frame. Returns the bytes consumed, or 1
// on failure (logged at Error, except for a null argument or a bad legacy body marker count).
// Never reads at or past payload[byteCount]. The frame's marker set, skeleton and other marker
// arrays are managed here: each is replaced when its entry is filled, and every pointer always
// stays paired with a count that describes it, also after a failure.
int UnpackFrameOfData(const uint8_t* payload, int byteCount, ProtocolVersion version, sFrameOfMocapData* frame);

// Releases every array of a frame filled by UnpackFrameOfData - in all entries, not only those
// below the counts, since entries past a count keep the arrays of earlier frames - and leaves
// null pointers and zero counts. For the owner of such a frame, before it zeroes or drops it.
void ReleaseUnpackedFrame(sFrameOfMocapData* frame);

} // namespace tavlex

#endif // TAVLEX_FRAME_UNPACK_H
