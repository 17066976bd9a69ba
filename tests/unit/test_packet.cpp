#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "GuardedBytes.h"
#include "wire/TavlexPacket.h"
#include "wire/TavlexWire.h"
#include "wire/TeaLite.h"
#include "TavlexValidationKey.h"

namespace {

using namespace tavlex;

TEST(WireReader, NeverReadsPastTheEndAndStaysFailed)
{
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    WireReader r(bytes, sizeof bytes);
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    ASSERT_TRUE(r.ReadU32(u32));
    EXPECT_EQ(u32, 0x04030201u);
    uint32_t tooMuch = 77;
    EXPECT_FALSE(r.ReadU32(tooMuch)); // two bytes left
    EXPECT_EQ(tooMuch, 77u);
    EXPECT_FALSE(r.ReadU16(u16)); // a failed reader stays failed
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(r.Take(0), nullptr);
}

TEST(WireReader, LittleEndianFieldsOfEveryWidth)
{
    const uint8_t bytes[] = {0xFE, 0xFF, 0x00, 0x00, 0xC0, 0x3F, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 1, 2, 3, 4, 5, 6, 7, 8};
    WireReader r(bytes, sizeof bytes);
    int16_t i16;
    float f32;
    double f64;
    uint64_t u64;
    ASSERT_TRUE(r.ReadI16(i16) && r.ReadF32(f32) && r.ReadF64(f64) && r.ReadU64(u64));
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(f32, 1.5f);
    EXPECT_EQ(f64, 1.5);
    EXPECT_EQ(u64, 0x0807060504030201ull);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(WireReader, StringsStopAtTheirFieldAndAtTheData)
{
    struct Case {
        std::vector<uint8_t> bytes;
        size_t capacity;
        bool ok;
        const char* text;
        bool truncated;
        size_t consumed;
    };
    const Case cases[] = {
        {{'a', 'b', 0, 'z'}, 8, true, "ab", false, 3},
        {{'a', 'b', 'c', 'd', 0}, 3, true, "ab", true, 5},
        {{0}, 1, true, "", false, 1},
        {{'a', 'b', 'c'}, 8, false, "", false, 0}, // no NUL before the end of the data
    };
    for (const Case& c : cases) {
        char out[8];
        std::memset(out, 0, sizeof out);
        bool truncated = false;
        WireReader r(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(r.ReadString(out, c.capacity, &truncated), c.ok);
        EXPECT_STREQ(out, c.text);
        if (c.ok) {
            EXPECT_EQ(truncated, c.truncated);
            EXPECT_EQ(c.bytes.size() - r.remaining(), c.consumed);
        }
    }
    const uint8_t field[4] = {'w', 'x', 'y', 'z'}; // a fixed field with no NUL
    char out[3];
    WireReader r(field, sizeof field);
    ASSERT_TRUE(r.ReadFixedString(out, sizeof out, 4));
    EXPECT_STREQ(out, "wx");
    EXPECT_EQ(r.remaining(), 0u);
}

// Strings of every length around the scan's 8-byte steps, the copy's 16-byte moves and the
// 256-byte field, with their NUL as the data's last byte or followed by more, read into a field
// of known size and through a pointer and capacity: the same text, cut, flag and bytes consumed
// as the string itself says, and nothing written past the text's NUL.
TEST(WireReader, StringsOfEveryLengthAtAndBeforeTheEnd)
{
    const size_t lengths[] = {0, 1, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 248, 254, 255, 256, 257, 263, 300};
    for (const size_t length : lengths) {
        for (const size_t after : {size_t{0}, size_t{1}, size_t{40}}) {
            SCOPED_TRACE(testing::Message() << length << " characters, " << after << " bytes after");
            std::vector<uint8_t> bytes(length, 'a');
            for (size_t i = 0; i < length; ++i)
                bytes[i] = static_cast<uint8_t>('a' + i % 26);
            bytes.push_back(0);
            bytes.insert(bytes.end(), after, 'z');
            const std::string text(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            const std::string kept = text.substr(0, 255);
            char field[256];
            char through[256];
            std::memset(field, '#', sizeof field);
            std::memset(through, '#', sizeof through);
            bool cut = !(length > 255), cutThrough = cut;
            WireReader a(bytes.data(), bytes.size()), b(bytes.data(), bytes.size());
            ASSERT_TRUE(a.ReadString(field, &cut));
            ASSERT_TRUE(b.ReadString(through, sizeof through, &cutThrough));
            for (const char* out : {static_cast<const char*>(field), static_cast<const char*>(through)}) {
                EXPECT_EQ(std::string(out), kept);
                for (size_t i = kept.size() + 1; i < 256; ++i)
                    ASSERT_EQ(out[i], '#') << i;
            }
            EXPECT_EQ(cut, length > 255);
            EXPECT_EQ(cutThrough, length > 255);
            EXPECT_EQ(a.remaining(), after);
            EXPECT_EQ(b.remaining(), after);

            // Without its NUL (the data ends first) the string fails and the reader stays failed.
            const std::vector<uint8_t> unended(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            WireReader c(unended.data(), unended.size());
            EXPECT_FALSE(c.ReadString(field));
            EXPECT_FALSE(c.ok());
        }
    }
}

// A plain reading of a NUL-terminated string of `size` bytes into `capacity`: what the reader
// must give, byte for byte.
struct PlainString {
    bool read = false;
    std::string kept;
    bool cut = false;
    size_t consumed = 0;
};
PlainString ReadPlainly(const uint8_t* p, size_t size, size_t capacity)
{
    size_t length = 0;
    while (length < size && p[length] != 0)
        ++length;
    PlainString s;
    if (length == size)
        return s;
    s.read = true;
    s.cut = capacity == 0 || length > capacity - 1;
    s.kept.assign(reinterpret_cast<const char*>(p), capacity == 0 ? 0 : std::min(length, capacity - 1));
    s.consumed = length + 1;
    return s;
}

// A field of known size with a field after it, both marked, to see what a read writes.
template <size_t N> struct MarkedField {
    char text[N];
    uint32_t after;
    MarkedField()
    {
        std::memset(text, '#', N);
        after = 0xA5A5A5A5u;
    }
};

template <size_t N>
void ExpectFieldReadPlainly(const uint8_t* at, size_t size, const std::string& what)
{
    const PlainString plain = ReadPlainly(at, size, N);
    MarkedField<N> field;
    bool cut = !plain.cut;
    WireReader r(at, size);
    ASSERT_EQ(r.ReadString(field.text, &cut), plain.read) << what << ", field of " << N;
    EXPECT_EQ(field.after, 0xA5A5A5A5u) << what << ", field of " << N;
    if (!plain.read) {
        EXPECT_FALSE(r.ok()) << what;
        for (size_t i = 0; i < N; ++i)
            ASSERT_EQ(field.text[i], '#') << what << ", field of " << N << ", byte " << i;
        return;
    }
    EXPECT_EQ(std::string(field.text), plain.kept) << what << ", field of " << N;
    EXPECT_EQ(cut, plain.cut) << what << ", field of " << N;
    EXPECT_EQ(r.remaining(), size - plain.consumed) << what << ", field of " << N;
    for (size_t i = plain.kept.size() + 1; i < N; ++i)
        ASSERT_EQ(field.text[i], '#') << what << ", field of " << N << ", byte " << i;
}

// Strings of every length from 0 to 300, with and without their NUL, whose last byte (the NUL,
// a byte after it, or the text's last character) is the last readable byte before a page that
// may not be touched, so that a scan or a move of one byte past the data faults in every build
// (a read past the end of a heap block of a few bytes goes unseen without the address
// sanitizer). Read through a pointer and capacity (0, 1 and around the 8-byte steps, the
// 16-byte moves and the 256-byte field) and into fields of known size, each must give what a
// plain reading gives: the same text, cut, flag and bytes consumed, and nothing written past
// the text's NUL or the field. The text holds bytes that a word-wise NUL test could take for a
// NUL (0x01, 0x80, 0xFF).
TEST(WireReader, StringsAtTheEndOfReadableMemoryReadAsAPlainReadingDoes)
{
    const uint8_t kText[] = {'a', 0x01, 0x80, 0xFF, 'z', 0x7F, 0x81, '0', 0xFE};
    const size_t capacities[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 255, 256, 257};
    tavlextest::GuardedBytes guarded(320);
    ASSERT_TRUE(guarded.ok());
    for (size_t length = 0; length <= 300; ++length) {
        for (const int ending : {0, 1, 2}) { // NUL last; NUL then 9 bytes; no NUL
            std::vector<uint8_t> bytes(length);
            for (size_t i = 0; i < length; ++i)
                bytes[i] = kText[i % sizeof kText];
            if (ending != 2)
                bytes.push_back(0);
            if (ending == 1)
                bytes.insert(bytes.end(), {0, 0x01, 0x80, 'q', 0, 0xFF, 0xFF, 0xFF, 0xFF});
            const uint8_t* at = guarded.Place(bytes.data(), bytes.size());
            const std::string what = std::to_string(length) + " characters, " +
                                     (ending == 0 ? "NUL last" : ending == 1 ? "NUL then 9 bytes" : "no NUL");
            for (const size_t capacity : capacities) {
                const PlainString plain = ReadPlainly(at, bytes.size(), capacity);
                char out[300];
                std::memset(out, '#', sizeof out);
                bool cut = !plain.cut;
                WireReader r(at, bytes.size());
                ASSERT_EQ(r.ReadString(out, capacity, &cut), plain.read) << what << ", capacity " << capacity;
                size_t written = 0;
                if (plain.read) {
                    EXPECT_EQ(cut, plain.cut) << what << ", capacity " << capacity;
                    EXPECT_EQ(r.remaining(), bytes.size() - plain.consumed) << what << ", capacity " << capacity;
                    if (capacity > 0) {
                        EXPECT_EQ(std::string(out), plain.kept) << what << ", capacity " << capacity;
                        written = plain.kept.size() + 1;
                    }
                } else {
                    EXPECT_FALSE(r.ok()) << what;
                    uint8_t ignored = 0;
                    EXPECT_FALSE(r.ReadU8(ignored)) << what << ": a failed reader stays failed";
                }
                for (size_t i = written; i < sizeof out; ++i)
                    ASSERT_EQ(out[i], '#') << what << ", capacity " << capacity << ", byte " << i;
            }
            ExpectFieldReadPlainly<16>(at, bytes.size(), what);
            ExpectFieldReadPlainly<17>(at, bytes.size(), what);
            ExpectFieldReadPlainly<256>(at, bytes.size(), what);
            if (HasFailure())
                return;
        }
    }
}

// A run is checked whole before its size is computed: a count whose byte size wraps around
// (here to 4) must fail, not take 4 of the 8 bytes as if the run fitted.
TEST(WireReader, RunWhoseSizeOverflowsFailsAndStaysFailed)
{
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        size_t count, itemBytes;
        bool fits;
    };
    const Case cases[] = {
        {SIZE_MAX / 4 + 2, 4, false}, // 4 * count wraps to 4
        {SIZE_MAX / 12 + 1, 12, false},
        {SIZE_MAX, 2, false},
        {3, 3, false}, // 9 bytes
        {2, 4, true},
        {0, 12, true},
        {5, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " x " << c.itemBytes);
        WireReader r(bytes, sizeof bytes);
        const uint8_t* p = r.TakeRun(c.count, c.itemBytes);
        EXPECT_EQ(p != nullptr, c.fits);
        EXPECT_EQ(r.ok(), c.fits);
        if (!c.fits) {
            EXPECT_EQ(r.remaining(), 0u);
            EXPECT_EQ(r.Take(1), nullptr);
        }
        WireReader copy(bytes, sizeof bytes);
        uint8_t out[8] = {};
        EXPECT_EQ(copy.ReadRun(out, c.count, c.itemBytes), c.fits);
    }
}

TEST(WireWriter, RefusesWhatDoesNotFit)
{
    uint8_t buffer[6] = {};
    WireWriter w(buffer, sizeof buffer);
    EXPECT_TRUE(w.PutU32(0xAABBCCDDu));
    EXPECT_FALSE(w.PutU32(1));
    EXPECT_FALSE(w.PutU8(1)); // failed for good
    EXPECT_EQ(w.size(), 4u);
    EXPECT_EQ(buffer[0], 0xDD);
    EXPECT_EQ(buffer[4], 0);
}

TEST(Packet, RequestsGoOutAtTheirExactSizes)
{
    static sPacket packet;
    ASSERT_TRUE(BuildRequestPacket(packet, "SetFrameRate,240"));
    EXPECT_EQ(packet.WireSize(), 16u + 5u);
    EXPECT_EQ(packet.iMessage(), TVX_REQUEST);
    EXPECT_EQ(packet.payload()[16], 0);
    BuildEmptyPacket(packet, TVX_REQUEST_DESCRIPTIONS);
    EXPECT_EQ(packet.WireSize(), 4u);
    BuildEmptyPacket(packet, TVX_REQUEST_FRAME);
    EXPECT_EQ(packet.WireSize(), 4u);
    EXPECT_EQ(packet.bytes[0], 6);
    EXPECT_EQ(packet.bytes[1], 0);

    const std::string longest(65534, 'a');
    EXPECT_TRUE(BuildRequestPacket(packet, longest.c_str()));
    EXPECT_EQ(packet.nDataBytes(), 65535);
    const std::string tooLong(65535, 'a');
    EXPECT_FALSE(BuildRequestPacket(packet, tooLong.c_str()));
}

TEST(Packet, ClientInfoBytes)
{
    static sPacket packet;
    std::memset(packet.bytes, 0xEE, 300);
    BuildClientInfoPacket(packet, TVX_CONNECT);
    EXPECT_EQ(packet.WireSize(), 268u);
    EXPECT_EQ(packet.bytes[0], 0);
    EXPECT_EQ(packet.bytes[2], 0x08);
    EXPECT_EQ(packet.bytes[3], 0x01);
    EXPECT_EQ(std::memcmp(packet.payload(), "TavlexLib\0", 10), 0);
    const uint8_t versions[8] = {3, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(std::memcmp(packet.payload() + 256, versions, 8), 0);
    BuildClientInfoPacket(packet, TVX_KEEPALIVE);
    EXPECT_EQ(packet.iMessage(), TVX_KEEPALIVE);
}

std::vector<uint8_t> HostInfo(size_t size)
{
    std::vector<uint8_t> p(279, 0);
    std::memcpy(p.data(), "Sim", 4);
    const uint8_t hostVersion[4] = {4, 1, 2, 3}, protocol[4] = {3, 1, 0, 0};
    std::memcpy(p.data() + 256, hostVersion, 4);
    std::memcpy(p.data() + 260, protocol, 4);
    {
        StoreU64(p.data() + 264, 10000000ull);
        StoreU16(p.data() + 272, 1511);
        p[274] = 1;
        const uint8_t group[4] = {239, 255, 42, 99};
        std::memcpy(p.data() + 275, group, 4);
    }
    p.resize(size, 0);
    return p;
}

TEST(Packet, HostInfoLongAndShortForms)
{
    struct Case {
        size_t size;
        bool accepted;
        bool longForm;
    };
    const Case cases[] = {{279, true, true}, {264, true, false}, {280, true, false},
                          {278, true, false}, {263, false, false}, {0, false, false}};
    for (const Case& c : cases) {
        sServerDescription d;
        std::memset(&d, 0, sizeof d);
        d.clockFrequency = 5;
        d.dataPort = 4242;
        d.isMulticast = false;
        d.multicastGroup[0] = 7;
        const std::vector<uint8_t> payload = HostInfo(c.size);
        EXPECT_EQ(ReadHostInfo(payload.data(), payload.size(), d), c.accepted) << c.size;
        if (!c.accepted) {
            EXPECT_EQ(d.hostApp[0], 0) << c.size;
            continue;
        }
        EXPECT_STREQ(d.hostApp, "Sim");
        EXPECT_EQ(d.hostVersion[0], 4);
        EXPECT_EQ(d.protocolVersion[0], 3);
        EXPECT_EQ(d.protocolVersion[1], 1);
        EXPECT_EQ(d.hasConnectionInfo, c.longForm) << c.size;
        if (c.longForm) {
            EXPECT_EQ(d.clockFrequency, 10000000ull);
            EXPECT_EQ(d.dataPort, 1511);
            EXPECT_TRUE(d.isMulticast);
            EXPECT_EQ(d.multicastGroup[0], 239);
            EXPECT_EQ(d.multicastGroup[3], 99);
        } else {
            EXPECT_EQ(d.clockFrequency, 0u) << c.size;
            EXPECT_EQ(d.dataPort, 4242); // unchanged by a short form
            EXPECT_EQ(d.multicastGroup[0], 7);
        }
    }
}

TEST(Packet, EchoPayloads)
{
    static sPacket packet;
    BuildEchoRequestPacket(packet, 0x1122334455667788ull);
    EXPECT_EQ(packet.WireSize(), 12u);
    EXPECT_EQ(packet.payload()[0], 0x88);
    uint8_t response[16];
    WriteEchoResponse(response, 0x1122334455667788ull, 42);
    uint64_t client = 0, host = 0;
    ASSERT_TRUE(ReadEchoResponse(response, 16, client, host));
    EXPECT_EQ(client, 0x1122334455667788ull);
    EXPECT_EQ(host, 42u);
    EXPECT_FALSE(ReadEchoResponse(response, 15, client, host));
    EXPECT_FALSE(ReadEchoResponse(response, 17, client, host));
}

TEST(Packet, DatagramsAreCheckedAgainstWhatArrived)
{
    const uint8_t ok[] = {7, 0, 2, 0, 0xAA, 0xBB};
    const uint8_t longer[] = {7, 0, 1, 0, 0xAA, 0xBB}; // extra bytes after the payload are fine
    const uint8_t claimsMore[] = {7, 0, 9, 0, 0xAA};
    const uint8_t header3[] = {7, 0, 0};
    PacketView v;
    EXPECT_EQ(ParseDatagram(ok, sizeof ok, v), DatagramCheck::Ok);
    EXPECT_EQ(v.iMessage, 7);
    EXPECT_EQ(v.nDataBytes, 2);
    EXPECT_EQ(v.payload, ok + 4);
    EXPECT_EQ(ParseDatagram(longer, sizeof longer, v), DatagramCheck::Ok);
    EXPECT_EQ(ParseDatagram(claimsMore, sizeof claimsMore, v), DatagramCheck::PayloadBeyondDatagram);
    EXPECT_EQ(ParseDatagram(header3, sizeof header3, v), DatagramCheck::ShorterThanHeader);
    EXPECT_EQ(ParseDatagram(ok, 0, v), DatagramCheck::ShorterThanHeader);
}

TEST(TeaLite, PackingAndTheEmptyHash)
{
    const uint8_t bytes[4] = {0x01, 0x02, 0x03, 0x04};
    uint32_t packed = 0;
    TeaLite::pack_uint8_to_uint32(&packed, bytes);
    EXPECT_EQ(packed, 0x04030201u);

    TeaLite tea;
    EXPECT_EQ(tea.xtea_get_current_hash(), 0u);
    const uint32_t key[4] = {1, 2, 3, 4};
    tea.xtea_setkey(key);
    tea.xtea_hash_update(0, bytes);
    EXPECT_EQ(tea.xtea_get_current_hash(), 0u);
    EXPECT_EQ(tea.key()[3], 4u);
}

TEST(TeaLite, CipherMatchesThePublishedVector)
{
    const uint32_t key[4] = {0x00010203u, 0x04050607u, 0x08090A0Bu, 0x0C0D0E0Fu};
    uint32_t block[2] = {0x41424344u, 0x45464748u};
    TeaLite::xtea_block_encipher(block, key);
    EXPECT_EQ(block[0], 0x497DF3D0u);
    EXPECT_EQ(block[1], 0x72612CB5u);
}

TEST(TeaLite, BlocksChainThroughThePreviousHash)
{
    const uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    TeaLite both;
    both.xtea_setkey(kValidationKey);
    both.xtea_hash_update(2, data);

    TeaLite first;
    first.xtea_setkey(kValidationKey);
    first.xtea_hash_update(1, data);
    const uint64_t h = first.xtea_get_current_hash();
    const uint32_t chained[4] = {static_cast<uint32_t>(h), static_cast<uint32_t>(h >> 32), 0, 0};
    TeaLite second;
    second.xtea_setkey(chained);
    second.xtea_hash_update(1, data + 8);
    EXPECT_EQ(both.xtea_get_current_hash(), second.xtea_get_current_hash());

    // One block: the challenge enciphered under the key, XORed with itself.
    uint32_t block[2] = {0x04030201u, 0x08070605u};
    TeaLite::xtea_block_encipher(block, kValidationKey);
    EXPECT_EQ(static_cast<uint32_t>(h), block[0] ^ 0x04030201u);
    EXPECT_EQ(static_cast<uint32_t>(h >> 32), block[1] ^ 0x08070605u);
}

} // namespace
