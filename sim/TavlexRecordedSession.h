// TavlexRecordedSession.h - a recorded session: what one server sent to one client, read back
// from a capture file. The replaying server and the offline decoder both start here.
#ifndef TAVLEX_RECORDED_SESSION_H
#define TAVLEX_RECORDED_SESSION_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavlexsim {

// One streamed frame: the whole datagram as it was received (header and payload).
struct RecordedFrame {
    uint64_t timeNanoseconds = 0; // receive time, since 1970
    std::vector<uint8_t> datagram;
};

struct RecordedSession {
    uint32_t serverAddress = 0;   // network order: the sender of the first host information
    uint16_t serverCommandPort = 0; // host order: the port that host information came from
    std::vector<uint8_t> hostInfo;  // its payload, 264 or 279 bytes as recorded
    // Taken from it:
    std::string appName;
    std::array<uint8_t, 4> appVersion{};
    std::array<uint8_t, 4> protocolVersion{};
    uint64_t clockFrequency = 0; // 0 after the short form
    bool longHostInfo = false;
    bool hasDescriptions = false;
    std::vector<uint8_t> descriptions; // the payload of the first description set the server sent
    std::vector<RecordedFrame> frames; // streamed frames of that server, in file order
    size_t otherDatagrams = 0;         // everything else the capture holds
};

// Loads a session from a capture file. False with a one-line reason in `error` (without the
// file name) when the file is empty, no capture, truncated, holds no host information of this
// protocol, or no frames.
bool LoadRecordedSession(const std::string& path, RecordedSession& session, std::string& error);

} // namespace tavlexsim

#endif // TAVLEX_RECORDED_SESSION_H
