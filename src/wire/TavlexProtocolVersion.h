// TavlexProtocolVersion.h - the server's stream protocol version as the decoders see it, and the
// version tests that select the sections and fields of a frame.
#ifndef TAVLEX_PROTOCOL_VERSION_H
#define TAVLEX_PROTOCOL_VERSION_H

#include <cstdint>

namespace tavlex {

// Bytes 0 and 1 of the host's protocolVersion.
struct ProtocolVersion {
    uint8_t major;
    uint8_t minor;
};

// major.minor or later.
constexpr bool AtLeast(ProtocolVersion v, int major, int minor)
{
    return v.major > major || (v.major == major && v.minor >= minor);
}

} // namespace tavlex

#endif // TAVLEX_PROTOCOL_VERSION_H
