// Reading discovery answers: pure, from hand-made datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "discovery/TavlexServerDiscovery.h"

namespace {

using tavlex::DiscoveryDatagram;

in_addr Address(const char* text)
{
    in_addr address{};
    EXPECT_EQ(inet_pton(AF_INET, text, &address), 1);
    return address;
}

// Header, then payload bytes (as many as given), optionally announcing another byte count.
std::vector<uint8_t> Datagram(uint16_t message, const std::vector<uint8_t>& payload, int announced = -1)
{
    // A negative announced means the header tells the truth. Any other value replaces the count
    // but not the payload, so a datagram can claim 279 bytes while carrying 264.
    const uint16_t count = static_cast<uint16_t>(announced < 0 ? payload.size() : static_cast<size_t>(announced));
    std::vector<uint8_t> bytes(4 + payload.size());
    // Both header fields go out low byte first by shifting, whatever the byte order of the
    // machine: a count of 279 (0x0117) becomes 17 01.
    bytes[0] = static_cast<uint8_t>(message);
    bytes[1] = static_cast<uint8_t>(message >> 8);
    bytes[2] = static_cast<uint8_t>(count);
    bytes[3] = static_cast<uint8_t>(count >> 8);
    for (size_t i = 0; i < payload.size(); ++i)
        bytes[4 + i] = payload[i];
    return bytes;
}

// A host-info payload written from the field table: name, version, protocol version, then
// (long form) clock frequency, data port, multicast flag, multicast group.
std::vector<uint8_t> HostInfo(const std::string& name, bool longForm)
{
    // 264 is 256 for the name plus two 4-byte versions. The long form adds 8 + 2 + 1 + 4 = 15
    // bytes, giving 279. The zero fill also ends any name shorter than its field with a NUL.
    std::vector<uint8_t> payload(longForm ? 279 : 264, 0);
    // The terminator is not copied, so a name of 256 characters or more fills the field and leaves
    // no NUL in it.
    std::memcpy(payload.data(), name.data(), std::min<size_t>(name.size(), 256));
    const uint8_t version[4] = {4, 1, 2, 3};
    const uint8_t protocol[4] = {3, 1, 0, 0};
    std::memcpy(&payload[256], version, 4);
    std::memcpy(&payload[260], protocol, 4);
    if (longForm) {
        const uint8_t clock[8] = {0x80, 0x96, 0x98, 0x00, 0, 0, 0, 0}; // 10 000 000
        std::memcpy(&payload[264], clock, 8);
        // 0x05F7 = 5 * 256 + 247 = 1527, low byte first.
        payload[272] = 0xF7; // data port 1527
        payload[273] = 0x05;
        payload[274] = 1;
        payload[275] = 239;
        payload[276] = 255;
        payload[277] = 42;
        payload[278] = 99;
    }
    return payload;
}

// Fixes the interface address, command port and sender address, so that results differ between
// tests only by the bytes given. The reason may be left null by tests that do not look at it.
DiscoveryDatagram Read(const std::vector<uint8_t>& bytes, sTavlexDiscoveredServer& record,
                       const char** reason = nullptr)
{
    return tavlex::ReadDiscoveryDatagram(bytes.data(), bytes.size(), Address("198.51.100.1"), 1510,
                                         Address("198.51.100.2"), record, reason);
}

TEST(DiscoveryDatagram, ShortHostInfoFillsTheFirstFieldsOnly)
{
    sTavlexDiscoveredServer record;
    // A field the reader leaves alone keeps 0xAB bytes, so the zero and empty expectations below
    // cannot pass by luck.
    std::memset(&record, 0xAB, sizeof record);
    ASSERT_EQ(Read(Datagram(tavlex::TVX_HOSTINFO, HostInfo("Tracker", false)), record), DiscoveryDatagram::HostInfo);
    EXPECT_STREQ(record.interfaceAddress, "198.51.100.1");
    EXPECT_STREQ(record.hostAddress, "198.51.100.2");
    EXPECT_EQ(record.commandPort, 1510);
    const sServerDescription& d = record.hostDescription;
    EXPECT_TRUE(d.hostPresent);
    // The name from the payload lands in hostApp. hostName stays empty, and hostIP comes from the
    // sender's address, not from the payload.
    EXPECT_STREQ(d.hostName, "");
    EXPECT_EQ(std::vector<int>(d.hostIP, d.hostIP + 4), (std::vector<int>{198, 51, 100, 2}));
    EXPECT_STREQ(d.hostApp, "Tracker");
    EXPECT_EQ(std::vector<int>(d.hostVersion, d.hostVersion + 4), (std::vector<int>{4, 1, 2, 3}));
    EXPECT_EQ(std::vector<int>(d.protocolVersion, d.protocolVersion + 4), (std::vector<int>{3, 1, 0, 0}));
    EXPECT_FALSE(d.hasConnectionInfo);
    EXPECT_EQ(d.clockFrequency, 0u);
    EXPECT_EQ(d.dataPort, 0);
    EXPECT_FALSE(d.isMulticast);
    EXPECT_EQ(std::vector<int>(d.multicastGroup, d.multicastGroup + 4), (std::vector<int>{0, 0, 0, 0}));
}

// Leaves a pattern in the stack below the caller, where the reader's locals will lie.
__attribute__((noinline)) void DirtyTheStack()
{
    // Without volatile the compiler could drop these writes, as nothing reads the array.
    volatile unsigned char junk[8192];
    for (size_t i = 0; i < sizeof junk; ++i)
        junk[i] = 0xA5;
}

// Every byte of a record is defined: the address texts are padded with zeros after their NUL
// (before, those bytes were whatever the discovery thread's stack held).
TEST(DiscoveryDatagram, AddressTextsArePaddedWithZeros)
{
    const std::vector<uint8_t> answer = Datagram(tavlex::TVX_HOSTINFO, HostInfo("Tracker", true));
    for (int round = 0; round < 3; ++round) {
        sTavlexDiscoveredServer record;
        std::memset(&record, 0xAB, sizeof record);
        // This has to come right before Read: a call in between could overwrite the pattern.
        DirtyTheStack();
        ASSERT_EQ(Read(answer, record), DiscoveryDatagram::HostInfo);
        for (const char* text : {record.interfaceAddress, record.hostAddress}) {
            const size_t length = std::strlen(text);
            for (size_t i = length; i < sizeof record.hostAddress; ++i)
                EXPECT_EQ(text[i], '\0') << "byte " << i << " of \"" << text << "\"";
        }
    }
}

TEST(DiscoveryDatagram, LongHostInfoFillsTheConnectionFields)
{
    sTavlexDiscoveredServer record;
    ASSERT_EQ(Read(Datagram(tavlex::TVX_HOSTINFO, HostInfo("Tracker", true)), record), DiscoveryDatagram::HostInfo);
    const sServerDescription& d = record.hostDescription;
    EXPECT_TRUE(d.hasConnectionInfo);
    EXPECT_EQ(d.clockFrequency, 10000000u);
    EXPECT_EQ(d.dataPort, 1527);
    EXPECT_TRUE(d.isMulticast);
    EXPECT_EQ(std::vector<int>(d.multicastGroup, d.multicastGroup + 4), (std::vector<int>{239, 255, 42, 99}));
}

TEST(DiscoveryDatagram, OtherPayloadSizesOfAtLeast264AreTheShortForm)
{
    // The sizes sit just above 264, on both sides of 279 and far beyond it, so the long form has
    // to be recognized by its exact size and not by a minimum.
    for (size_t size : {265u, 278u, 280u, 1000u}) {
        std::vector<uint8_t> payload = HostInfo("Tracker", true);
        // 265 and 278 cut the long payload short, while 280 and 1000 extend it with 0x5A. At 280
        // the clock and port bytes are still complete, so the zeros expected below show that they
        // were ignored.
        payload.resize(size, 0x5A);
        sTavlexDiscoveredServer record;
        ASSERT_EQ(Read(Datagram(tavlex::TVX_HOSTINFO, payload), record), DiscoveryDatagram::HostInfo) << size;
        EXPECT_FALSE(record.hostDescription.hasConnectionInfo) << size;
        EXPECT_EQ(record.hostDescription.clockFrequency, 0u) << size;
        EXPECT_EQ(record.hostDescription.dataPort, 0) << size;
    }
}

TEST(DiscoveryDatagram, HostNameOfFullWidthIsCutTo255Characters)
{
    sTavlexDiscoveredServer record;
    const std::string name(300, 'n'); // 256 bytes on the wire, no NUL among them
    ASSERT_EQ(Read(Datagram(tavlex::TVX_HOSTINFO, HostInfo(name, false)), record), DiscoveryDatagram::HostInfo);
    // The 256th character gives way to the terminating NUL.
    EXPECT_EQ(std::string(record.hostDescription.hostApp), std::string(255, 'n'));
}

TEST(DiscoveryDatagram, MalformedDatagramsAreDroppedWithAReason)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Three kinds of damage: a header cut short, a count larger than the bytes that arrived, and a
    // host info below the 264 bytes of the short form.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"three bytes", {1, 0, 8}},
        {"host info announcing more than arrived", Datagram(tavlex::TVX_HOSTINFO, HostInfo("T", false), 279)},
        {"unrecognized announcing more than arrived", Datagram(tavlex::TVX_UNRECOGNIZED_REQUEST, {}, 4)},
        {"host info of 263 bytes", Datagram(tavlex::TVX_HOSTINFO, std::vector<uint8_t>(263, 'x'))},
        {"host info of 0 bytes", Datagram(tavlex::TVX_HOSTINFO, {})},
    };
    for (const Case& c : cases) {
        sTavlexDiscoveredServer record;
        // Zeroed first, so hostPresent is true afterwards only if the reader set it for a datagram
        // it rejected.
        std::memset(&record, 0, sizeof record);
        const char* reason = nullptr;
        EXPECT_EQ(Read(c.bytes, record, &reason), DiscoveryDatagram::Malformed) << c.what;
        // Fatal, because strlen below would read through a null pointer.
        ASSERT_NE(reason, nullptr) << c.what;
        EXPECT_GT(std::strlen(reason), 0u) << c.what;
        EXPECT_FALSE(record.hostDescription.hostPresent) << c.what;
    }
}

TEST(DiscoveryDatagram, RefusalsAndOtherMessagesAreToldApart)
{
    sTavlexDiscoveredServer record;
    EXPECT_EQ(Read(Datagram(tavlex::TVX_UNRECOGNIZED_REQUEST, {}), record), DiscoveryDatagram::Unrecognized);
    // A refusal is known by its message number alone; payload bytes after it do not matter.
    EXPECT_EQ(Read(Datagram(tavlex::TVX_UNRECOGNIZED_REQUEST, {1, 2, 3}), record), DiscoveryDatagram::Unrecognized);
    // These are sent with a complete long host info, so nothing but the message number can cause
    // them to be ignored.
    const uint16_t others[] = {tavlex::TVX_CONNECT, tavlex::TVX_DISCOVERY, tavlex::TVX_FRAME, 2, 99, 101, 0xFFFF};
    for (uint16_t message : others)
        EXPECT_EQ(Read(Datagram(message, HostInfo("T", true)), record), DiscoveryDatagram::Ignored) << message;
}

TEST(DiscoveryDatagram, RequestsAreTheClientInfoPacket)
{
    // The request the engine broadcasts, checked byte by byte against the layout.
    tavlex::sPacket packet;
    tavlex::BuildClientInfoPacket(packet, tavlex::TVX_DISCOVERY);
    // 4 header bytes, then 256 for the name and 4 for each of two versions. The count in bytes 2
    // and 3 leaves out the header: 264 = 0x0108, low byte first.
    ASSERT_EQ(packet.WireSize(), 268u);
    EXPECT_EQ(packet.bytes[0], 14);
    EXPECT_EQ(packet.bytes[1], 0);
    EXPECT_EQ(packet.bytes[2], 0x08);
    EXPECT_EQ(packet.bytes[3], 0x01);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.bytes + 4)), "TavlexLib");
    // Starts behind the 9 characters of the name, at byte 13, and runs to the end of its 256-byte
    // field, so the padding is checked as well as the terminator.
    for (size_t i = 4 + 9; i < 260; ++i)
        ASSERT_EQ(packet.bytes[i], 0) << i;
    const uint8_t versions[8] = {3, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(std::memcmp(packet.bytes + 260, versions, 8), 0);
}

} // namespace
