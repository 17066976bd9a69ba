// Capture files: what the writer puts down reads back the same, tcpdump-style captures of other
// link types read too, and every kind of bad file gets its own reason. Then the session that is
// picked out of a capture: the server's host information, descriptions and streamed frames.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "TavlexCaptureFile.h"
#include "TavlexRecordedSession.h"
#include "wire/TavlexPacket.h"
#include "wire/TavlexWire.h"

using tavlexsim::CaptureContents;
using tavlexsim::CaptureError;
using tavlexsim::CaptureWriter;

namespace {

uint32_t Address(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A file in the test's own temporary folder, removed at the end.
struct TempFile {
    TempFile()
    {
        char pattern[] = "/tmp/tavlex-capture-XXXXXX";
        const int fd = mkstemp(pattern);
        close(fd);
        path = pattern;
    }
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

std::vector<uint8_t> Packet(uint16_t message, std::vector<uint8_t> payload)
{
    std::vector<uint8_t> d(4 + payload.size());
    tavlex::StoreU16(d.data(), message);
    tavlex::StoreU16(d.data() + 2, static_cast<uint16_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), d.begin() + 4);
    return d;
}

std::vector<uint8_t> HostInfo(uint8_t major, uint8_t minor, bool longForm)
{
    std::vector<uint8_t> p(longForm ? 279 : 264, 0);
    std::memcpy(p.data(), "Recorded", 9);
    p[256] = 3;
    p[257] = 2;
    p[260] = major;
    p[261] = minor;
    if (longForm)
        tavlex::StoreU64(p.data() + 264, 10000000);
    return Packet(tavlex::TVX_HOSTINFO, p);
}

// Words of a header summed the RFC 1071 way: 0xFFFF when its checksum is right.
uint16_t OnesSum(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    for (; n >= 2; p += 2, n -= 2)
        sum += static_cast<uint32_t>((p[0] << 8) | p[1]);
    if (n)
        sum += static_cast<uint32_t>(p[0] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

TEST(CaptureFile, DatagramsReadBackAsWritten)
{
    TempFile file;
    const std::vector<uint8_t> a = Packet(7, {1, 2, 3, 4, 5});
    const std::vector<uint8_t> b(3000, 0xAB);
    const uint64_t t0 = 1766500000123456000ull; // microseconds survive, nanoseconds below do not
    {
        CaptureWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(file.path, error)) << error;
        ASSERT_TRUE(writer.Write(Address("127.0.0.1"), 40001, Address("239.255.42.99"), 1511, t0 + 789, a.data(),
                                 a.size()));
        ASSERT_TRUE(writer.Write(Address("198.51.100.10"), 1510, Address("198.51.100.20"), 50123, t0 + 8333000,
                                 b.data(), b.size()));
        const std::vector<uint8_t> tooLong(tavlexsim::kMaxCapturedPayload + 1);
        EXPECT_FALSE(writer.Write(1, 2, 3, 4, t0, tooLong.data(), tooLong.size()));
        EXPECT_EQ(writer.DatagramsWritten(), 2u);
        ASSERT_TRUE(writer.Close());
    }
    CaptureContents contents;
    std::string error;
    ASSERT_EQ(tavlexsim::ReadCapture(file.path, contents, error), CaptureError::None) << error;
    ASSERT_EQ(contents.datagrams.size(), 2u);
    const auto& first = contents.datagrams[0];
    EXPECT_EQ(first.sourceAddress, Address("127.0.0.1"));
    EXPECT_EQ(first.sourcePort, 40001);
    EXPECT_EQ(first.destinationAddress, Address("239.255.42.99"));
    EXPECT_EQ(first.destinationPort, 1511);
    EXPECT_EQ(first.timeNanoseconds, t0);
    EXPECT_EQ(first.bytes, a);
    const auto& second = contents.datagrams[1];
    EXPECT_EQ(second.sourcePort, 1510);
    EXPECT_EQ(second.destinationAddress, Address("198.51.100.20"));
    EXPECT_EQ(second.destinationPort, 50123);
    EXPECT_EQ(second.timeNanoseconds, t0 + 8333000);
    EXPECT_EQ(second.bytes, b);

    // The file is classic pcap (microsecond magic) of raw IPv4, as every reader knows it.
    std::ifstream in(file.path, std::ios::binary);
    uint32_t magic = 0, linkType = 0;
    in.read(reinterpret_cast<char*>(&magic), 4);
    in.seekg(20);
    in.read(reinterpret_cast<char*>(&linkType), 4);
    EXPECT_EQ(magic, 0xA1B2C3D4u);
    EXPECT_EQ(linkType, 101u); // LINKTYPE_RAW
}

TEST(CaptureFile, SynthesizedHeadersCarryAddressesPortsAndRightChecksums)
{
    const std::vector<uint8_t> payload = {9, 8, 7};
    const auto packet = tavlexsim::BuildIPv4UdpPacket(Address("127.0.0.1"), 1510, Address("239.255.42.99"), 1511,
                                                      payload.data(), payload.size(), 77);
    ASSERT_EQ(packet.size(), 20u + 8u + 3u);
    EXPECT_EQ(packet[0], 0x45);
    EXPECT_EQ((packet[2] << 8) | packet[3], 31);
    EXPECT_EQ(packet[8], 1) << "multicast keeps a time-to-live of 1";
    EXPECT_EQ(packet[9], 17);
    EXPECT_EQ(OnesSum(packet.data(), 20), 0xFFFF);
    EXPECT_EQ((packet[20] << 8) | packet[21], 1510);
    EXPECT_EQ((packet[22] << 8) | packet[23], 1511);
    EXPECT_EQ((packet[24] << 8) | packet[25], 11);
    // UDP checksum over the pseudo-header (addresses, protocol, length) and the datagram.
    const uint32_t pseudo = OnesSum(packet.data() + 12, 8) + 17u + 11u;
    EXPECT_EQ(OnesSum(packet.data() + 20, 11, pseudo), 0xFFFF);
}

// A capture as tcpdump writes it on a Linux interface: Ethernet frames, one of them ARP.
TEST(CaptureFile, EthernetCapturesReadToo)
{
    TempFile file;
    const std::vector<uint8_t> payload = Packet(1, std::vector<uint8_t>(264, 0));
    const auto ip = tavlexsim::BuildIPv4UdpPacket(Address("127.0.0.1"), 1510, Address("127.0.0.1"), 40000,
                                                  payload.data(), payload.size(), 1);
    pcap_t* pcap = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(pcap, file.path.c_str());
    ASSERT_NE(dumper, nullptr);
    auto dump = [&](uint16_t etherType, const std::vector<uint8_t>& body) {
        std::vector<uint8_t> frame(14, 0);
        frame[12] = static_cast<uint8_t>(etherType >> 8);
        frame[13] = static_cast<uint8_t>(etherType);
        frame.insert(frame.end(), body.begin(), body.end());
        pcap_pkthdr h{};
        h.caplen = h.len = static_cast<bpf_u_int32>(frame.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &h, frame.data());
    };
    dump(0x0806, std::vector<uint8_t>(28, 0));
    dump(0x0800, ip);
    pcap_dump_close(dumper);
    pcap_close(pcap);

    CaptureContents contents;
    std::string error;
    ASSERT_EQ(tavlexsim::ReadCapture(file.path, contents, error), CaptureError::None) << error;
    ASSERT_EQ(contents.datagrams.size(), 1u);
    EXPECT_EQ(contents.otherPackets, 1u);
    EXPECT_EQ(contents.datagrams[0].bytes, payload);
    EXPECT_EQ(contents.datagrams[0].destinationPort, 40000);
}

// What one session writes: host information from the command port, descriptions, a frame that
// answers a frame request (from the command port) and streamed frames (from another port), and
// some traffic of a stranger.
void WriteSession(const std::string& path, bool withFrames, uint8_t major = 2, uint8_t minor = 5)
{
    CaptureWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, error)) << error;
    const uint32_t server = Address("127.0.0.1"), client = Address("127.0.0.1"), group = Address("239.255.42.99");
    const uint32_t stranger = Address("127.0.0.2");
    auto put = [&](uint32_t from, uint16_t fromPort, uint32_t to, uint16_t toPort, uint64_t t,
                   const std::vector<uint8_t>& d) { writer.Write(from, fromPort, to, toPort, t, d.data(), d.size()); };
    const uint64_t t = 1766500000000000000ull;
    put(server, 1510, client, 40000, t + 1000, HostInfo(major, minor, false));
    put(server, 1510, client, 40000, t + 2000, Packet(tavlex::TVX_DESCRIPTIONS, {0, 0, 0, 0}));
    put(server, 1510, client, 40000, t + 3000, Packet(tavlex::TVX_FRAME, {1}));
    if (withFrames) {
        put(server, 45000, group, 1511, t + 10000000, Packet(tavlex::TVX_FRAME, {2, 2}));
        put(stranger, 45000, group, 1511, t + 15000000, Packet(tavlex::TVX_FRAME, {9}));
        put(server, 45000, group, 1511, t + 18333000, Packet(tavlex::TVX_FRAME, {3, 3, 3}));
    }
    ASSERT_TRUE(writer.Close());
}

TEST(RecordedSession, HostInformationDescriptionsAndStreamedFramesOfTheServer)
{
    TempFile file;
    WriteSession(file.path, true);
    tavlexsim::RecordedSession session;
    std::string error;
    ASSERT_TRUE(tavlexsim::LoadRecordedSession(file.path, session, error)) << error;
    EXPECT_EQ(session.serverAddress, Address("127.0.0.1"));
    EXPECT_EQ(session.serverCommandPort, 1510);
    EXPECT_EQ(session.appName, "Recorded");
    EXPECT_EQ(session.appVersion[0], 3);
    EXPECT_EQ(session.protocolVersion[0], 2);
    EXPECT_EQ(session.protocolVersion[1], 5);
    EXPECT_FALSE(session.longHostInfo);
    EXPECT_EQ(session.hostInfo.size(), 264u);
    ASSERT_TRUE(session.hasDescriptions);
    EXPECT_EQ(session.descriptions, (std::vector<uint8_t>{0, 0, 0, 0}));
    // Neither the frame request's answer nor the stranger's frame is part of the stream.
    ASSERT_EQ(session.frames.size(), 2u);
    EXPECT_EQ(session.frames[0].datagram, Packet(tavlex::TVX_FRAME, {2, 2}));
    EXPECT_EQ(session.frames[1].datagram, Packet(tavlex::TVX_FRAME, {3, 3, 3}));
    EXPECT_EQ(session.frames[1].timeNanoseconds - session.frames[0].timeNanoseconds, 8333000u);
}

// Each bad file gets its own one-line reason.
TEST(RecordedSession, BadFilesAreRefusedWithTheirReason)
{
    TempFile good;
    WriteSession(good.path, true);
    std::ifstream in(good.path, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* reason; // beginning of the text
    };
    auto writeBytes = [](const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    };
    const Case cases[] = {
        {"empty file", [&](const std::string& p) { writeBytes(p, ""); }, "empty file, not a capture"},
        {"text file", [&](const std::string& p) { writeBytes(p, "frame 1 2 3\nframe 4 5 6\n"); },
         "not a capture file"},
        {"cut inside the last record", [&](const std::string& p) { writeBytes(p, whole.substr(0, whole.size() - 3)); },
         "truncated capture after"},
        {"cut inside the file header", [&](const std::string& p) { writeBytes(p, whole.substr(0, 10)); },
         "truncated capture"},
        {"other traffic", [&](const std::string& p) {
             CaptureWriter w;
             std::string e;
             w.Open(p, e);
             const std::vector<uint8_t> dns(40, 0x11);
             w.Write(Address("127.0.0.1"), 5353, Address("224.0.0.251"), 5353, 1, dns.data(), dns.size());
             w.Close();
         },
         "holds no host information of a Tavlex server"},
        {"no frames", [&](const std::string& p) { WriteSession(p, false); }, "holds no frames streamed by the server"},
        {"unknown protocol version", [&](const std::string& p) { WriteSession(p, true, 0, 0); },
         "its host information gives no protocol version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file;
        c.make(file.path);
        tavlexsim::RecordedSession session;
        std::string error;
        EXPECT_FALSE(tavlexsim::LoadRecordedSession(file.path, session, error));
        EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

} // namespace
