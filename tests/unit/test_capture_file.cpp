// Capture files: what the writer puts down reads back the same, tcpdump-style captures of other
// link types read too, and every kind of bad file gets its own reason. Then the session that is
// picked out of a capture: the server's host information, descriptions and streamed frames.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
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
    EXPECT_EQ(session.frameCount, 2u);
    EXPECT_EQ(session.firstFrame.datagram, Packet(tavlex::TVX_FRAME, {2, 2}));
    EXPECT_EQ(session.frameIntervalNanoseconds, 8333000u);
    EXPECT_TRUE(session.warning.empty());
    std::vector<tavlexsim::RecordedFrame> frames;
    ASSERT_TRUE(tavlexsim::ReadRecordedFrames(session, frames, error)) << error;
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].datagram, Packet(tavlex::TVX_FRAME, {2, 2}));
    EXPECT_EQ(frames[1].datagram, Packet(tavlex::TVX_FRAME, {3, 3, 3}));
    EXPECT_EQ(frames[1].timeNanoseconds - frames[0].timeNanoseconds, 8333000u);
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
        {"cut inside the file header", [&](const std::string& p) { writeBytes(p, whole.substr(0, 10)); },
         "truncated capture"},
        {"cut inside the first frame",
         [&](const std::string& p) {
             WriteSession(p, false); // the same records up to the frames
             std::ifstream prefix(p, std::ios::binary);
             const std::string head((std::istreambuf_iterator<char>(prefix)), std::istreambuf_iterator<char>());
             writeBytes(p, whole.substr(0, head.size() + 20));
         },
         "holds no frames streamed by the server at 127.0.0.1:1510"},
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

// The byte offsets at which the records of a classic pcap file start, and its end.
std::vector<size_t> RecordOffsets(const std::string& bytes)
{
    std::vector<size_t> offsets;
    size_t at = 24;
    while (at + 16 <= bytes.size()) {
        offsets.push_back(at);
        uint32_t caplen = 0;
        std::memcpy(&caplen, bytes.data() + at + 8, 4);
        at += 16 + caplen;
    }
    offsets.push_back(at);
    return offsets;
}

// A recorder killed, or a disk full, leaves the last record cut short: every whole record before
// it is read, and the warning names the cut record and where it starts.
TEST(CaptureReader, ACutLastRecordIsAWarningAndEveryWholeRecordIsRead)
{
    TempFile good;
    WriteSession(good.path, true);
    std::ifstream in(good.path, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<size_t> offsets = RecordOffsets(whole);
    ASSERT_EQ(offsets.size(), 7u); // six records and the end
    ASSERT_EQ(offsets.back(), whole.size());
    const size_t last = offsets[5];
    struct Case {
        const char* what;
        size_t keep; // bytes of the file kept
    };
    const Case cases[] = {
        {"cut inside the last record's data", whole.size() - 3},
        {"cut inside the last record's header", last + 7},
        {"cut just after the last record's header", last + 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file;
        {
            std::ofstream out(file.path, std::ios::binary);
            out << whole.substr(0, c.keep);
        }
        tavlexsim::CaptureReader reader;
        std::string error;
        ASSERT_EQ(reader.Open(file.path, error), CaptureError::None) << error;
        tavlexsim::CapturedDatagram d;
        size_t read = 0;
        tavlexsim::CaptureRead result;
        while ((result = reader.Next(d)) == tavlexsim::CaptureRead::Datagram && read < 100)
            ++read;
        EXPECT_EQ(result, tavlexsim::CaptureRead::Damaged);
        EXPECT_EQ(read, 5u);
        EXPECT_EQ(reader.Offset(), last);
        EXPECT_EQ(reader.Warning().rfind("record 6 at byte offset " + std::to_string(last) + " is cut short", 0), 0u)
            << reader.Warning();
        EXPECT_NE(reader.Warning().find("the 5 whole records before it are used"), std::string::npos);

        // The session keeps the frames before the cut.
        tavlexsim::RecordedSession session;
        ASSERT_TRUE(tavlexsim::LoadRecordedSession(file.path, session, error)) << error;
        EXPECT_EQ(session.warning, reader.Warning());
        EXPECT_EQ(session.frameCount, 1u);
        std::vector<tavlexsim::RecordedFrame> frames;
        ASSERT_TRUE(tavlexsim::ReadRecordedFrames(session, frames, error)) << error;
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].datagram, Packet(tavlex::TVX_FRAME, {2, 2}));
    }
}

// A file still being written: the frames are read as far as the load saw them, and no further.
TEST(CaptureReader, FramesAreReadAsFarAsTheLoadSawThem)
{
    TempFile file;
    WriteSession(file.path, true);
    tavlexsim::RecordedSession session;
    std::string error;
    ASSERT_TRUE(tavlexsim::LoadRecordedSession(file.path, session, error)) << error;
    {
        // More frames arrive after the load.
        pcap_t* pcap = pcap_open_dead(DLT_RAW, 65535);
        FILE* out = std::fopen(file.path.c_str(), "ab");
        ASSERT_NE(out, nullptr);
        const std::vector<uint8_t> payload = Packet(tavlex::TVX_FRAME, {4});
        const std::vector<uint8_t> packet = tavlexsim::BuildIPv4UdpPacket(Address("127.0.0.1"), 45000,
                                                                          Address("239.255.42.99"), 1511,
                                                                          payload.data(), payload.size(), 9);
        pcap_pkthdr h{};
        h.caplen = h.len = static_cast<bpf_u_int32>(packet.size());
        uint32_t words[4] = {1766500001u, 0, h.caplen, h.len};
        std::fwrite(words, 4, 4, out);
        std::fwrite(packet.data(), 1, packet.size(), out);
        std::fclose(out);
        pcap_close(pcap);
    }
    std::vector<tavlexsim::RecordedFrame> frames;
    ASSERT_TRUE(tavlexsim::ReadRecordedFrames(session, frames, error)) << error;
    EXPECT_EQ(frames.size(), 2u);
}

// Frames of the server that come before its host information (a capture started while it
// streamed) belong to the session as they always did.
TEST(RecordedSession, FramesBeforeTheHostInformationAreKept)
{
    TempFile file;
    {
        CaptureWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(file.path, error)) << error;
        const uint32_t server = Address("127.0.0.1"), group = Address("239.255.42.99");
        const uint64_t t = 1766500000000000000ull;
        const std::vector<uint8_t> early = Packet(tavlex::TVX_FRAME, {1}), late = Packet(tavlex::TVX_FRAME, {2});
        const std::vector<uint8_t> host = HostInfo(3, 1, false);
        writer.Write(server, 45000, group, 1511, t, early.data(), early.size());
        writer.Write(server, 1510, server, 40000, t + 1000, host.data(), host.size());
        writer.Write(server, 45000, group, 1511, t + 8000000, late.data(), late.size());
        ASSERT_TRUE(writer.Close());
    }
    tavlexsim::RecordedSession session;
    std::string error;
    ASSERT_TRUE(tavlexsim::LoadRecordedSession(file.path, session, error)) << error;
    EXPECT_EQ(session.frameCount, 2u);
    EXPECT_EQ(session.otherDatagrams, 1u);
    EXPECT_EQ(session.firstFrame.datagram, Packet(tavlex::TVX_FRAME, {1}));
    std::vector<tavlexsim::RecordedFrame> frames;
    ASSERT_TRUE(tavlexsim::ReadRecordedFrames(session, frames, error)) << error;
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].datagram, Packet(tavlex::TVX_FRAME, {2}));
}

// What is not a regular file is refused at once: a FIFO without a writer would hold an open()
// for ever. Files of /proc, which say they hold 0 bytes, are read for what they hold.
TEST(CaptureReader, AFifoIsRefusedAtOnceAndProcFilesAreRead)
{
    TempFile file;
    std::remove(file.path.c_str());
    ASSERT_EQ(mkfifo(file.path.c_str(), 0600), 0);
    auto opened = std::async(std::launch::async, [&] {
        tavlexsim::CaptureReader reader;
        std::string error;
        const CaptureError result = reader.Open(file.path, error);
        return std::make_pair(result, error);
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release the blocked open so that the test can end, then fail.
        const int writer = open(file.path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            close(writer);
        FAIL() << "opening a FIFO without a writer blocked";
    }
    const auto [result, error] = opened.get();
    EXPECT_EQ(result, CaptureError::Unreadable);
    EXPECT_EQ(error.rfind("not a regular file", 0), 0u) << error;

    tavlexsim::CaptureReader reader;
    std::string procError;
    EXPECT_EQ(reader.Open("/proc/self/status", procError), CaptureError::NotACapture) << procError;
}

// A long read asks its interrupt check now and then, and stops when it says so.
TEST(CaptureReader, TheInterruptCheckStopsTheRead)
{
    TempFile file;
    WriteSession(file.path, true);
    tavlexsim::CaptureReader reader;
    std::string error;
    ASSERT_EQ(reader.Open(file.path, error), CaptureError::None) << error;
    int asked = 0;
    reader.SetInterruptCheck([&asked] { return ++asked > 0; });
    tavlexsim::CapturedDatagram d;
    EXPECT_EQ(reader.Next(d), tavlexsim::CaptureRead::Interrupted);
    EXPECT_EQ(asked, 1);
    tavlexsim::RecordedSession session;
    EXPECT_FALSE(tavlexsim::LoadRecordedSession(file.path, session, error, [] { return true; }));
    EXPECT_EQ(error, "interrupted");
}

// Packets cut when captured (a small snap length) and IPv4 fragments are passed over and
// counted; the datagrams around them are read.
TEST(CaptureReader, CutPacketsAndFragmentsArePassedOverAndCounted)
{
    TempFile file;
    pcap_t* pcap = pcap_open_dead(DLT_RAW, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(pcap, file.path.c_str());
    ASSERT_NE(dumper, nullptr);
    const std::vector<uint8_t> payload(100, 0x42);
    auto packet = [&](uint16_t fragmentField) {
        std::vector<uint8_t> p = tavlexsim::BuildIPv4UdpPacket(Address("127.0.0.1"), 1, Address("127.0.0.1"), 2,
                                                               payload.data(), payload.size(), 1);
        p[6] = static_cast<uint8_t>(fragmentField >> 8);
        p[7] = static_cast<uint8_t>(fragmentField);
        return p;
    };
    auto dump = [&](const std::vector<uint8_t>& p, size_t caplen) {
        pcap_pkthdr h{};
        h.caplen = static_cast<bpf_u_int32>(caplen);
        h.len = static_cast<bpf_u_int32>(p.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &h, p.data());
    };
    dump(packet(0), 128);          // whole
    dump(packet(0), 60);           // cut when captured
    dump(packet(0x2000), 128);     // first fragment of several
    dump(packet(0x0010), 128);     // a later fragment
    dump(packet(0x4000), 128);     // don't fragment: whole
    pcap_dump_close(dumper);
    pcap_close(pcap);

    tavlexsim::CaptureReader reader;
    std::string error;
    ASSERT_EQ(reader.Open(file.path, error), CaptureError::None) << error;
    tavlexsim::CapturedDatagram d;
    size_t read = 0;
    while (reader.Next(d) == tavlexsim::CaptureRead::Datagram && read < 10) {
        EXPECT_EQ(d.bytes, payload);
        ++read;
    }
    EXPECT_EQ(read, 2u);
    EXPECT_EQ(reader.Counts().records, 5u);
    EXPECT_EQ(reader.Counts().cutWhenCaptured, 1u);
    EXPECT_EQ(reader.Counts().fragments, 2u);
    EXPECT_EQ(reader.Counts().otherPackets, 0u);
}

// Stamps that stall or step back: the replay's pace falls back to the median interval, so a
// replay never runs faster than the recording's own pace.
TEST(RecordedSession, StalledAndBackwardStampsArePacedAtTheMedianInterval)
{
    TempFile file;
    const uint64_t t = 1766500000000000000ull;
    const uint64_t step = 10000000; // 100 Hz
    // Advancing, then the same stamp three times, then a step back by an hour, then advancing.
    const std::vector<uint64_t> stamps = {t, t + step, t + 2 * step, t + 2 * step, t + 2 * step,
                                          t - 3600000000000ull, t - 3600000000000ull + step};
    {
        CaptureWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(file.path, error)) << error;
        const std::vector<uint8_t> host = HostInfo(3, 1, false), frame = Packet(tavlex::TVX_FRAME, {1});
        writer.Write(Address("127.0.0.1"), 1510, Address("127.0.0.1"), 40000, t, host.data(), host.size());
        for (uint64_t stamp : stamps)
            writer.Write(Address("127.0.0.1"), 45000, Address("239.255.42.99"), 1511, stamp, frame.data(),
                         frame.size());
        ASSERT_TRUE(writer.Close());
    }
    tavlexsim::RecordedSession session;
    std::string error;
    ASSERT_TRUE(tavlexsim::LoadRecordedSession(file.path, session, error)) << error;
    EXPECT_EQ(session.frameCount, stamps.size());
    EXPECT_EQ(session.frameIntervalNanoseconds, step);
    EXPECT_EQ(session.stalledIntervals, 3u);
    std::vector<tavlexsim::RecordedFrame> frames;
    ASSERT_TRUE(tavlexsim::ReadRecordedFrames(session, frames, error)) << error;
    ASSERT_EQ(frames.size(), stamps.size());
    for (size_t i = 1; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tavlexsim::ReplayInterval(session, frames[i - 1].timeNanoseconds, frames[i].timeNanoseconds, 1),
                  step);
    }
    // With no stamp that advances, the fallback paces it.
    tavlexsim::RecordedSession still = session;
    still.frameIntervalNanoseconds = 0;
    EXPECT_EQ(tavlexsim::ReplayInterval(still, t, t, 8333333), 8333333u);
}

// Stamps that leap far forward (a recorder's clock set by decades, or back to 1970 and then
// right again): the replay does not wait out the leap, it paces that frame as a stalled one.
// A pause the replay keeps, up to a minute, is played as recorded.
TEST(RecordedSession, StampsThatLeapForwardArePacedAtTheMedianInterval)
{
    TempFile file;
    const uint64_t t = 1766500000000000000ull;
    const uint64_t step = 10000000; // 100 Hz
    const uint64_t decades = 40ull * 365 * 86400 * 1000000000ull;
    const uint64_t pause = 30000000000ull; // 30 s: a server paused while recording
    const std::vector<uint64_t> stamps = {t,           t + step,     1000000000ull,  t + 2 * step,
                                          t + 3 * step, t + 3 * step + pause, t + decades, t + decades + step};
    const std::vector<uint64_t> paced = {step, step, step, step, pause, step, step};
    {
        CaptureWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(file.path, error)) << error;
        const std::vector<uint8_t> host = HostInfo(3, 1, false), frame = Packet(tavlex::TVX_FRAME, {1});
        writer.Write(Address("127.0.0.1"), 1510, Address("127.0.0.1"), 40000, t, host.data(), host.size());
        for (uint64_t stamp : stamps)
            writer.Write(Address("127.0.0.1"), 45000, Address("239.255.42.99"), 1511, stamp, frame.data(),
                         frame.size());
        ASSERT_TRUE(writer.Close());
    }
    tavlexsim::RecordedSession session;
    std::string error;
    ASSERT_TRUE(tavlexsim::LoadRecordedSession(file.path, session, error)) << error;
    EXPECT_EQ(session.frameIntervalNanoseconds, step);
    EXPECT_EQ(session.stalledIntervals, 3u); // the step back and the two leaps
    EXPECT_EQ(session.advancedNanoseconds, 3 * step + pause);
    std::vector<tavlexsim::RecordedFrame> frames;
    ASSERT_TRUE(tavlexsim::ReadRecordedFrames(session, frames, error)) << error;
    ASSERT_EQ(frames.size(), stamps.size());
    for (size_t i = 1; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tavlexsim::ReplayInterval(session, frames[i - 1].timeNanoseconds, frames[i].timeNanoseconds, 1),
                  paced[i - 1]);
    }
}

} // namespace
