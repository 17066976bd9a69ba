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

// The newest major version whose layouts the decoders know; a later major may lay its frames out
// in any way, so its frames are not read as if they were of this one.
constexpr uint8_t kNewestReadableMajor = 3;
constexpr const char* kReadableVersionsText = "1.x to 3.x";
constexpr bool IsReadableMajor(uint8_t major) { return major >= 1 && major <= kNewestReadableMajor; }

} // namespace tavlex

#endif // TAVLEX_PROTOCOL_VERSION_H
