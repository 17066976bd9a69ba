// TavlexDescriptionUnpack.h - decoding of a TVX_DESCRIPTIONS payload into a new description
// list. Pure: bytes, their count and the protocol version in, the list out.
#ifndef TAVLEX_DESCRIPTION_UNPACK_H
#define TAVLEX_DESCRIPTION_UNPACK_H

#include <cstdint>

#include "wire/TavlexProtocolVersion.h"
#include "TavlexTypes.h"

namespace tavlex {

// Decodes a TVX_DESCRIPTIONS payload of byteCount bytes into a new list that the caller owns
// (release with TavlexHelper::FreeDescriptions). Null for a null payload or when memory for the
// list cannot be had. A cut or malformed payload gives the entries decoded before the fault,
// with count equal to them, and an Error line; so does an entry whose arrays cannot be had, and
// then *outOfMemory (if given) is set, so that a caller can tell it from bytes that end early.
// A text longer than its field is cut to it (255 or 127 characters) with a Warning naming the
// entry, and the list goes on.
sDataDescriptions* UnpackDataDescriptions(const uint8_t* payload, int byteCount, ProtocolVersion version,
                                          bool* outOfMemory = nullptr);

// Releases what one entry owns (its typed record and the arrays inside) and nulls its data.
void ReleaseDescription(sDataDescription* entry);

} // namespace tavlex

#endif // TAVLEX_DESCRIPTION_UNPACK_H
