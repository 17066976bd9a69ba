// make_seeds DIR - writes the seed corpora of the fuzz targets, made by the simulated server's
// encoder: DIR/fuzz_frame/ and DIR/fuzz_descriptions/, one file per protocol generation and
// scene. Each file is two version bytes (see FuzzInput.h) followed by the payload.
// DIR/fuzz_handlers/ holds one session per protocol generation as records of fuzz_handlers.cpp,
// DIR/fuzz_connection/ one connection's life per engine kind as records of fuzz_connection.cpp.
#include <cstdio>
#include <cstring>
#include <string>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <vector>

#include "FrameSeeds.h"
#include "FuzzInput.h"
#include "TavlexCaptureFile.h"
#include "TavlexEncoder.h"
#include "TavlexSimWorld.h"

namespace {

bool Write(const std::string& path, tavlexsim::ProtocolVersion v, const std::vector<uint8_t>& payload)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    // MajorOf/MinorOf take the value modulo 5 and 10: the version bytes go out as they are.
    const uint8_t head[tavlexfuzz::kVersionBytes] = {v.major, v.minor};
    const bool ok = std::fwrite(head, 1, sizeof head, file) == sizeof head &&
                    std::fwrite(payload.data(), 1, payload.size(), file) == payload.size();
    return std::fclose(file) == 0 && ok;
}

// One record of fuzz_connection: what to do, its argument, two bytes of length, the bytes.
void Step(std::vector<uint8_t>& out, uint8_t what, uint8_t argument, const std::vector<uint8_t>& bytes = {})
{
    if (bytes.size() > 0xFFFF)
        return;
    out.push_back(what);
    out.push_back(argument);
    out.push_back(static_cast<uint8_t>(bytes.size()));
    out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// One record of fuzz_handlers: what to do, two bytes of length, the bytes.
void Record(std::vector<uint8_t>& out, uint8_t what, const std::vector<uint8_t>& bytes)
{
    if (bytes.size() > 0xFFFF)
        return;
    out.push_back(what);
    out.push_back(static_cast<uint8_t>(bytes.size()));
    out.push_back(static_cast<uint8_t>(bytes.size() >> 8));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> Datagram(uint16_t message, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> out = {static_cast<uint8_t>(message), static_cast<uint8_t>(message >> 8),
                                static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The server's 279-byte host information: its name, the protocol version and a clock of 10 MHz.
std::vector<uint8_t> HostInfoPayload(tavlexsim::ProtocolVersion v)
{
    std::vector<uint8_t> hostInfo(279, 0);
    std::memcpy(hostInfo.data(), "TavlexSim", 10);
    hostInfo[260] = v.major;
    hostInfo[261] = v.minor;
    hostInfo[264] = 0x80;
    hostInfo[265] = 0x96;
    hostInfo[266] = 0x98;
    return hostInfo;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string frames = dir + "/fuzz_frame";
    const std::string descriptions = dir + "/fuzz_descriptions";
    mkdir(dir.c_str(), 0755);
    mkdir(frames.c_str(), 0755);
    mkdir(descriptions.c_str(), 0755);

    const std::vector<tavlexsim::SimWorld> worlds = tavlexfuzz::SeedWorlds();
    const std::vector<tavlexsim::ProtocolVersion> versions = tavlexfuzz::SeedVersions();
    int written = 0;
    for (const tavlexfuzz::FrameSeed& seed : tavlexfuzz::FrameSeeds()) {
        if (seed.bytes.size() <= tavlexfuzz::kVersionBytes || !WriteBytes(frames + "/" + seed.name, seed.bytes)) {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", seed.name.c_str());
            return 1;
        }
        ++written;
    }
    for (size_t w = 0; w < worlds.size(); ++w) {
        for (const tavlexsim::ProtocolVersion v : versions) {
            const std::string tag = std::to_string(w) + "_" + std::to_string(v.major) + "_" + std::to_string(v.minor);
            const std::vector<uint8_t> list = tavlexsim::EncodeDescriptions(worlds[w].Descriptions(), v);
            if (list.empty() || !Write(descriptions + "/" + tag, v, list)) {
                std::fprintf(stderr, "make_seeds: cannot write %s\n", tag.c_str());
                return 1;
            }
            ++written;
        }
    }
    // Sessions for the handler fuzzer: the server's view, its host information, a streamed
    // frame, an armed exchange answered by a frame and by a description set, an echo, a
    // discovery answer and a challenge reply.
    const std::string handlers = dir + "/fuzz_handlers";
    mkdir(handlers.c_str(), 0755);
    for (const tavlexsim::ProtocolVersion v : versions) {
        std::vector<uint8_t> session;
        Record(session, 7, {v.major, v.minor, 0x80, 0x96, 0x98, 0, 0, 0, 0, 0});
        const std::vector<uint8_t> hostInfo = HostInfoPayload(v);
        Record(session, 0, Datagram(1, hostInfo));
        const std::vector<uint8_t> frame = tavlexsim::EncodeFrame(worlds[0].FrameAt(1), v);
        Record(session, 2, Datagram(7, frame));
        Record(session, 0x32, Datagram(7, frame)); // from a stranger
        Record(session, 6, {16});                  // a frame request waits
        Record(session, 0, Datagram(7, frame));
        Record(session, 4, Datagram(7, frame));
        Record(session, 0x44, Datagram(7, frame)); // streamed to the unicast engine
        Record(session, 6, {8});                   // a description request waits
        Record(session, 0, Datagram(5, tavlexsim::EncodeDescriptions(worlds[0].Descriptions(), v)));
        Record(session, 6, {6}); // a text command waits
        Record(session, 0, Datagram(3, {'o', 'k', 0}));
        Record(session, 0, Datagram(8, {'h', 'i', 0}));
        std::vector<uint8_t> echo(16, 0);
        echo[0] = 1;
        echo[8] = 2;
        Record(session, 0, Datagram(13, echo));
        Record(session, 8, std::vector<uint8_t>(24, 1));
        Record(session, 9, Datagram(1, hostInfo));
        std::vector<uint8_t> challenge(17, 7);
        Record(session, 10, challenge);
        const std::string tag = "session_" + std::to_string(v.major) + "_" + std::to_string(v.minor);
        if (!WriteBytes(handlers + "/" + tag, session)) {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", tag.c_str());
            return 1;
        }
        ++written;
    }
    // Recordings for the capture fuzzer: a session per protocol generation as `tavlex record`
    // writes it (host information, descriptions, a requested and three streamed frames, a
    // stranger's frame), raw IPv4 in classic pcap.
    const std::string captures = dir + "/fuzz_capture";
    mkdir(captures.c_str(), 0755);
    for (const tavlexsim::ProtocolVersion v : versions) {
        const std::string tag = "recording_" + std::to_string(v.major) + "_" + std::to_string(v.minor);
        tavlexsim::CaptureWriter writer;
        std::string error;
        if (!writer.Open(captures + "/" + tag, error)) {
            std::fprintf(stderr, "make_seeds: cannot write %s: %s\n", tag.c_str(), error.c_str());
            return 1;
        }
        const uint32_t server = htonl(0x7F000001), client = htonl(0x7F000001), stranger = htonl(0x7F000002);
        const uint32_t group = htonl(0xEFFF2A63);
        const std::vector<uint8_t> hostInfo = HostInfoPayload(v);
        const uint64_t t = 1766500000000000000ull;
        auto put = [&](uint32_t from, uint16_t fromPort, uint32_t to, uint16_t toPort, uint64_t at,
                       const std::vector<uint8_t>& d) { writer.Write(from, fromPort, to, toPort, at, d.data(), d.size()); };
        put(server, 1510, client, 40000, t, Datagram(1, hostInfo));
        put(server, 1510, client, 40000, t + 1000, Datagram(5, tavlexsim::EncodeDescriptions(worlds[0].Descriptions(), v)));
        put(server, 1510, client, 40000, t + 2000, Datagram(7, tavlexsim::EncodeFrame(worlds[0].FrameAt(0), v)));
        for (uint64_t i = 1; i <= 3; ++i)
            put(server, 45000, group, 1511, t + i * 8333333,
                Datagram(7, tavlexsim::EncodeFrame(worlds[0].FrameAt(i), v)));
        put(stranger, 45000, group, 1511, t + 30000000, Datagram(7, tavlexsim::EncodeFrame(worlds[0].FrameAt(9), v)));
        if (!writer.Close()) {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", tag.c_str());
            return 1;
        }
        ++written;
    }
    // Connections for the connection fuzzer, one per engine kind: a steady stream, a lost and a
    // late frame, a silence and its end, a second source, a server that restarts its numbering
    // and comes back on another version, undecodable frames, a reconnect.
    const std::string connections = dir + "/fuzz_connection";
    mkdir(connections.c_str(), 0755);
    const std::vector<uint8_t> streamed = tavlexsim::EncodeFrame(worlds[0].FrameAt(1), {3, 1});
    const std::vector<uint8_t> older = tavlexsim::EncodeFrame(worlds[0].FrameAt(1), {2, 5});
    for (uint8_t kind = 0; kind < 2; ++kind) {
        std::vector<uint8_t> life = {kind};
        for (int i = 0; i < 10; ++i) {
            Step(life, 1, 1, streamed); // from the server, numbered on
            Step(life, 10, 7);          // 8 ms pass
        }
        Step(life, 1, 2, streamed);      // one lost
        Step(life, 1, 0x81, streamed);   // the lost one, late
        Step(life, 1, 2, streamed);
        Step(life, 7, 0);                // statistics
        Step(life, 0x10, 100);           // 2 s of silence
        Step(life, 1, 1, streamed);      // frames again: held while the host information is asked
        Step(life, 3, 0, {0x80, 0x96, 0x98, 0, 0, 0, 0, 0});
        Step(life, 1, 1, streamed);
        Step(life, 0xA1, 1, streamed);   // a second source while the server streams
        Step(life, 0, 120);              // 1.2 s without the server
        Step(life, 0xA1, 1, streamed);   // the second source alone
        Step(life, 1, 0xE4, streamed);   // the numbering starts again far below
        Step(life, 1, 1, streamed);
        Step(life, 3, 3, {0x40, 0x42, 0x0F, 0, 0, 0, 0, 0}); // back on 2.5 with a 1 MHz clock
        Step(life, 1, 1, older);
        Step(life, 1, 1, std::vector<uint8_t>(9, 0xFF)); // frames that do not decode
        Step(life, 1, 1, std::vector<uint8_t>(9, 0xFF));
        Step(life, 1, 1, std::vector<uint8_t>(9, 0xFF));
        Step(life, 0x50, 10);
        Step(life, 4, 8, {'h', 'i', 0});  // a message string
        Step(life, 9, 0, {1, 2, 3, 4, 5, 6, 7, 8});
        Step(life, 7, 0);
        Step(life, 8, 0);                // a reconnect
        Step(life, 1, 1, streamed);
        Step(life, 7, 0);
        const std::string tag = std::string("life_") + (kind ? "unicast" : "multicast");
        if (!WriteBytes(connections + "/" + tag, life)) {
            std::fprintf(stderr, "make_seeds: cannot write %s\n", tag.c_str());
            return 1;
        }
        ++written;
    }
    std::printf("make_seeds: %d seeds in %s\n", written, dir.c_str());
    return 0;
}
