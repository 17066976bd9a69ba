// TavlexEncoder.h - the payload bytes of frames and data descriptions, for every stream
// protocol generation a server may speak.
//
// The results are payloads only: the 4-byte packet header (message id, byte count) is the
// sender's. A payload is at most 65535 bytes because the header counts it in 16 bits; a scene
// that does not fit gives an empty result (or 0 from the *Into forms), never a cut payload.
//
// The encoder writes what it is given, limits included: a scene with 201 marker sets or a
// pre-3.0 rigid body with 21 markers is encoded faithfully, so tests can build the frames a
// client must refuse.
#ifndef TAVLEX_ENCODER_H
#define TAVLEX_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "TavlexSimScene.h"

namespace tavlexsim {

// The server's stream protocol version; only major and minor change the payload layout.
struct ProtocolVersion {
    uint8_t major = 3;
    uint8_t minor = 1;
};

// Largest payload one packet can carry.
constexpr size_t kMaxPayloadBytes = 65535;

// Which parts of a frame a version carries.
constexpr bool HasSkeletons(ProtocolVersion v) { return (v.major == 2 && v.minor > 0) || v.major > 2; }
constexpr bool HasLabeledMarkers(ProtocolVersion v) { return (v.major == 2 && v.minor > 2) || v.major > 2; }
constexpr bool HasItemFlags(ProtocolVersion v) { return (v.major == 2 && v.minor > 5) || v.major > 2; }
constexpr bool HasDoubleTimestamp(ProtocolVersion v) { return (v.major == 2 && v.minor > 6) || v.major > 2; }
constexpr bool HasForcePlates(ProtocolVersion v) { return (v.major == 2 && v.minor > 8) || v.major > 2; }
constexpr bool HasDevices(ProtocolVersion v) { return v.major > 2; }
constexpr bool HasLegacyBodyMarkers(ProtocolVersion v) { return v.major <= 2; }
constexpr bool HasLegacyMarkerIdsAndValues(ProtocolVersion v) { return v.major == 2; }

// Frame payload for `version`. Empty when it would exceed kMaxPayloadBytes.
std::vector<uint8_t> EncodeFrame(const SimFrame& frame, ProtocolVersion version);

// The same into a caller's buffer (no allocation, for streaming): returns the payload size, or
// 0 when it does not fit in `capacity` or in kMaxPayloadBytes.
size_t EncodeFrameInto(const SimFrame& frame, ProtocolVersion version, uint8_t* buffer, size_t capacity);

// Description payload for `version` (only the major version matters here). Empty when it
// would exceed kMaxPayloadBytes.
std::vector<uint8_t> EncodeDescriptions(const SimDescriptions& descriptions, ProtocolVersion version);

size_t EncodeDescriptionsInto(const SimDescriptions& descriptions, ProtocolVersion version, uint8_t* buffer,
                              size_t capacity);

// The wire type code of a description entry.
int32_t DescriptionTypeCode(const SimDescription& description);

} // namespace tavlexsim

#endif // TAVLEX_ENCODER_H
