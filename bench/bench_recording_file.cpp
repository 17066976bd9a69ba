// bench_recording_file - writes a recorded session of the simulated scene straight into a pcap
// file, as `tavlex record` would have captured it, without streaming it in real time: the input
// of the recording-reading benchmark in bench_python.py. No sockets.
//
//     build/bench/bench_recording_file OUT.pcap [SECONDS [RATE [LABELED-MARKERS]]]   (600 240 50)
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "TavlexCaptureFile.h"
#include "TavlexEncoder.h"
#include "TavlexSimWorld.h"
#include "wire/TavlexPacket.h"
#include "wire/TavlexWire.h"

namespace {

// Lays out a datagram as a 16-bit message id, a 16-bit payload length, then the payload. The
// length counts the payload alone, without the header, and its field limits a payload to 65535
// bytes.
std::vector<uint8_t> Datagram(uint16_t message, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> datagram(tavlex::kPacketHeaderBytes + payload.size());
    tavlex::StoreU16(datagram.data(), message);
    tavlex::StoreU16(datagram.data() + 2, static_cast<uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), datagram.begin() + tavlex::kPacketHeaderBytes);
    return datagram;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.pcap [SECONDS [RATE [LABELED-MARKERS]]]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 600.0;
    tavlexsim::SimWorldConfig config;
    config.frameRate = argc > 3 ? std::atof(argv[3]) : 240.0;
    config.labeledMarkers = argc > 4 ? std::atoi(argv[4]) : 50;
    // Negated comparisons also reject NaN, which a plain "seconds <= 0" would let through. Text
    // that atof cannot parse becomes 0 and is refused here too.
    if (!(seconds > 0) || !(config.frameRate > 0) || config.labeledMarkers < 0) {
        std::fprintf(stderr, "%s: SECONDS and RATE must be positive, LABELED-MARKERS 0 or more\n", argv[0]);
        return 2;
    }
    const tavlexsim::SimWorld world(config);
    const tavlexsim::ProtocolVersion version;
    // Kept in network byte order, so the host info below can take the group's four bytes just as
    // they lie in memory.
    const uint32_t server = htonl(0x7F000001), client = htonl(0x7F000001), group = htonl(0xEFFF2A63);
    const uint16_t commandPort = 1510, clientPort = 40000, dataPort = 1511, streamPort = 40001;

    tavlexsim::CaptureWriter writer;
    std::string error;
    if (!writer.Open(argv[1], error)) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], error.c_str());
        return 1;
    }
    uint64_t now = 1767225600ull * 1000000000ull; // 2026-01-01
    std::vector<uint8_t> hostInfo(tavlex::kHostInfoLongBytes, 0);
    {
        tavlex::WireWriter w(hostInfo.data(), hostInfo.size());
        w.PutFixedString("TavlexSim", 256);
        const uint8_t appVersion[4] = {3, 0, 0, 0};
        const uint8_t protocol[4] = {version.major, version.minor, 0, 0};
        w.PutBytes(appVersion, 4);
        w.PutBytes(protocol, 4);
        w.PutU64(config.clockFrequency);
        // The port and group announced here must be the ones the frames below are addressed to, or
        // a reader that follows the host info would look for the stream elsewhere.
        w.PutU16(dataPort);
        w.PutU8(1);
        w.PutBytes(&group, 4);
    }
    // The two replies go ahead of the frames, from the command port to the client's port, so that
    // the description of the scene is in the file before the first frame that relies on it. Both
    // carry the same time as frame 0.
    const std::vector<uint8_t> info = Datagram(tavlex::TVX_HOSTINFO, hostInfo);
    writer.Write(server, commandPort, client, clientPort, now, info.data(), info.size());
    const std::vector<uint8_t> descriptions =
        Datagram(tavlex::TVX_DESCRIPTIONS, tavlexsim::EncodeDescriptions(world.Descriptions(), version));
    writer.Write(server, commandPort, client, clientPort, now, descriptions.data(), descriptions.size());

    // Fractions of a frame are cut off: 600 s at 240 Hz gives 144000 frames, while 0.004 s gives
    // 0.96 and so none, which is why the average at the end guards its division.
    const uint64_t frames = static_cast<uint64_t>(seconds * config.frameRate);
    tavlexsim::SimFrame frame;
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < frames; ++i) {
        world.FillFrame(i, frame);
        const std::vector<uint8_t> datagram = Datagram(tavlex::TVX_FRAME, tavlexsim::EncodeFrame(frame, version));
        // Worked out from the index rather than by adding up a rounded period, so the error never
        // grows. At 240 Hz frame 1 lies 4166666 ns after the start and frame 3 exactly 12500000
        // ns, where three truncated periods would give 12499998.
        const uint64_t at = now + static_cast<uint64_t>(static_cast<double>(i) * 1e9 / config.frameRate);
        if (!writer.Write(server, streamPort, group, dataPort, at, datagram.data(), datagram.size())) {
            std::fprintf(stderr, "%s: a frame of %zu bytes does not fit a datagram\n", argv[0], datagram.size());
            return 1;
        }
        bytes += datagram.size();
    }
    // The summary is printed only once closing has succeeded, so a failed write ends with status 1
    // instead of a plausible line of figures.
    if (!writer.Close()) {
        std::fprintf(stderr, "%s: writing %s failed\n", argv[0], argv[1]);
        return 1;
    }
    std::printf("%s: %llu frames of %llu bytes each on average (%.0f s at %.0f Hz, %d labeled markers)\n", argv[1],
                static_cast<unsigned long long>(frames), static_cast<unsigned long long>(frames ? bytes / frames : 0),
                seconds, config.frameRate, config.labeledMarkers);
    return 0;
}
