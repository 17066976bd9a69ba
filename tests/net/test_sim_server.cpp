// The simulated server against raw sockets: every answer it owes a client, its stream by
// multicast and unicast, discovery, and its fault switches. Each test case runs in a private
// network namespace of its own, so the default ports are free.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "decode/TavlexDescriptionUnpack.h"
#include "TavlexEncoder.h"
#include "decode/TavlexFrameUnpack.h"
#include "TavlexHelper.h"
#include "wire/TavlexPacket.h"
#include "TavlexSimServer.h"
#include "TavlexSimWorld.h"
#include "TavlexValidationKey.h"
#include "wire/TavlexWire.h"
#include "wire/TeaLite.h"

using namespace std::chrono_literals;
using tavlexsim::SimServer;
using tavlexsim::SimServerOptions;
using Clock = std::chrono::steady_clock;

namespace {

// The result is in network byte order, ready for s_addr, and compares directly with
// Datagram::address, which Receive copies unconverted from the sender's sin_addr.
uint32_t Ip(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// One received datagram, header included: the message number at byte 0, the announced payload
// length at byte 2, the payload from byte 4. The address stays in network byte order while the
// port is converted to host order. The accessors check no length; they rely on Receive handing out
// nothing shorter than the four header bytes.
struct Datagram {
    std::vector<uint8_t> bytes;
    uint32_t address = 0;
    uint16_t port = 0;
    uint16_t message() const { return tavlex::LoadU16(bytes.data()); }
    // The length the header announces, not the length that arrived. payloadBytes() goes by what
    // arrived, so the two differ for a frame with a false header, and StreamFaults depends on
    // telling them apart.
    uint16_t nDataBytes() const { return tavlex::LoadU16(bytes.data() + 2); }
    const uint8_t* payload() const { return bytes.data() + 4; }
    std::vector<uint8_t> payloadBytes() const { return {bytes.begin() + 4, bytes.end()}; }
};

// One UDP socket of the test, standing in for a client.
class RawSocket {
public:
    // Port 0 lets the kernel choose a free port, which port() then reads back. A receiver of the
    // stream passes the group address itself, which on Linux limits the socket to datagrams sent
    // to that group. A failed bind does not stop construction; it shows in bound().
    explicit RawSocket(const char* address = "127.0.0.1", uint16_t port = 0)
    {
        mFd = socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(mFd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = Ip(address);
        mBound = bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~RawSocket() { close(mFd); }
    bool bound() const { return mBound; }
    int fd() const { return mFd; }
    // Asks the kernel rather than keeping the constructor's argument, which may have been 0. The
    // host byte order matches the ports in the server's event records.
    uint16_t port() const
    {
        sockaddr_in sa{};
        socklen_t n = sizeof sa;
        getsockname(mFd, reinterpret_cast<sockaddr*>(&sa), &n);
        return ntohs(sa.sin_port);
    }

    bool JoinGroup(const char* group, const char* interfaceAddress)
    {
        ip_mreq request{};
        request.imr_multiaddr.s_addr = Ip(group);
        request.imr_interface.s_addr = Ip(interfaceAddress);
        return setsockopt(mFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
    }

    // Sends the bytes exactly as given, with no header added, so a test can send a false length, a
    // cut header or, with an empty vector, a datagram of no bytes at all.
    void SendRaw(const std::vector<uint8_t>& bytes, uint16_t port, const char* to = "127.0.0.1")
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = Ip(to);
        sendto(mFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    void Send(uint16_t message, const std::vector<uint8_t>& payload, uint16_t port, const char* to = "127.0.0.1")
    {
        // The header is made to agree with the payload: three payload bytes give a seven-byte
        // datagram announcing 3. The length field has 16 bits, so a deliberately wrong one has to
        // go through SendRaw instead.
        std::vector<uint8_t> bytes(4 + payload.size());
        tavlex::StoreU16(bytes.data(), message);
        tavlex::StoreU16(bytes.data() + 2, static_cast<uint16_t>(payload.size()));
        std::copy(payload.begin(), payload.end(), bytes.begin() + 4);
        SendRaw(bytes, port, to);
    }
    void SendClientInfo(uint16_t message, uint16_t port, const char* to = "127.0.0.1")
    {
        // The library's own builder makes the packet, so the server sees what a real client sends.
        // The name it puts in is the "TavlexLib" that the tests later find in the connect and
        // keep-alive records.
        tavlex::sPacket packet;
        tavlex::BuildClientInfoPacket(packet, message);
        SendRaw({packet.bytes, packet.bytes + packet.WireSize()}, port, to);
    }
    void SendText(const std::string& text, uint16_t port)
    {
        std::vector<uint8_t> payload(text.begin(), text.end());
        // The closing NUL is part of the payload and is counted in the header: "Pause" goes out as
        // 6 payload bytes, 10 with the header.
        payload.push_back(0);
        Send(tavlex::TVX_REQUEST, payload, port);
    }

    // The next datagram, if one arrives before the timeout.
    std::optional<Datagram> Receive(std::chrono::milliseconds timeout)
    {
        pollfd p{mFd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return std::nullopt;
        Datagram d;
        // The buffer must have its full size before recvfrom, since UDP cuts off and discards what
        // does not fit; it is shrunk to the received length afterwards.
        d.bytes.resize(tavlex::kPacketBufferBytes);
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = recvfrom(mFd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        // Covers a failed receive (-1) as well as a datagram too short for a header. Both are
        // reported like a timeout, so a caller holding a Datagram may read its message and length
        // at once.
        if (got < 4)
            return std::nullopt;
        d.bytes.resize(static_cast<size_t>(got));
        d.address = from.sin_addr.s_addr;
        d.port = ntohs(from.sin_port);
        return d;
    }
    // The next datagram carrying `message`, skipping others, within the timeout.
    std::optional<Datagram> ReceiveMessage(uint16_t message, std::chrono::milliseconds timeout)
    {
        // The deadline is fixed once, so skipped datagrams do not prolong the wait: on a busy
        // stream the call still ends after `timeout`. Skipped datagrams are gone; a later call
        // cannot get them back.
        const auto deadline = Clock::now() + timeout;
        for (int i = 0; i < 100000 && Clock::now() < deadline; ++i) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // At least 1 ms, because the time left is rounded to whole milliseconds and may run
            // out between the loop's test and this line. Zero would make poll return at once and
            // turn the last fraction into a busy loop, and a negative value would make it wait
            // without end.
            auto d = Receive(std::max(left, 1ms));
            if (d && d->message() == message)
                return d;
        }
        return std::nullopt;
    }
    // Everything that arrives within `window`.
    std::vector<Datagram> Drain(std::chrono::milliseconds window)
    {
        // Runs to the end of the window even after datagrams have come, unlike Receive. Tests use
        // it in two ways: to throw away what was sent before a change took effect, and, with an
        // empty result, to show that nothing was sent during the window.
        std::vector<Datagram> all;
        const auto deadline = Clock::now() + window;
        for (int i = 0; i < 100000 && Clock::now() < deadline; ++i) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (auto d = Receive(std::max(left, 1ms)))
                all.push_back(std::move(*d));
        }
        return all;
    }

private:
    int mFd = -1;
    bool mBound = false;
};

SimServerOptions TestOptions()
{
    SimServerOptions o;
    o.commandPort = 0; // also proves the actual port is reported
    // One frame every 5 ms, which gives the waits in these tests their meaning: a silent window of
    // 150 ms would have held about 30 frames.
    o.frameRate = 200.0;
    return o;
}

// The offset of the three host timestamps in a 3.x frame payload: they precede the 2-byte
// flags and the 4-byte trailer at its end.
constexpr size_t kHostTimestampsFromEnd = 24 + 2 + 4;

// The payload the encoder makes for frame `number` of an independent world built from the
// server's scene.
std::vector<uint8_t> ExpectedFramePayload(const SimServer& server, int32_t number)
{
    // The scene is read from the server at the time of the call, not from the options it was
    // started with. Tests also call this after a pause or a new frame rate, and the payload,
    // timestamps included, must still match byte for byte.
    const tavlexsim::SimWorldConfig scene = server.SceneConfig();
    tavlexsim::SimWorld world(scene);
    // Frame numbers start at the scene's first number, world indexes at 0: with a first number of
    // 1, frame 5 is index 4. Subtracting as unsigned keeps the result defined even where the
    // signed difference would overflow.
    const uint32_t index = static_cast<uint32_t>(number) - static_cast<uint32_t>(scene.firstFrameNumber);
    return tavlexsim::EncodeFrame(world.FrameAt(index), server.Options().protocol);
}

// Googletest builds a new fixture for each test, so mServer is null until StartServer has run, and
// Port() and Connect() must not be called before that. Tests that go through several
// configurations stop the server at the end of each pass and call StartServer again with new
// options.
class SimServerTest : public ::testing::Test {
protected:
    void StartServer(SimServerOptions o = TestOptions())
    {
        mServer = std::make_unique<SimServer>(o);
        // A failed ASSERT returns from this helper alone, and can be used here because the helper
        // returns void; the calling test carries on. LastError() supplies the reason in the
        // failure message.
        ASSERT_TRUE(mServer->Start()) << mServer->LastError();
        ASSERT_NE(mServer->CommandPort(), 0);
    }
    // Asks the current server at each call, so a test that has started a second server gets that
    // one's port and not its predecessor's.
    uint16_t Port() const { return mServer->CommandPort(); }
    // Sends a connect request and takes the first host information that follows, discarding
    // whatever else was queued on the socket before it. An empty result means that no such reply
    // came in time, which the fault tests expect.
    std::optional<Datagram> Connect(RawSocket& client, std::chrono::milliseconds timeout = 1000ms)
    {
        client.SendClientInfo(tavlex::TVX_CONNECT, Port());
        return client.ReceiveMessage(tavlex::TVX_HOSTINFO, timeout);
    }
    std::unique_ptr<SimServer> mServer;
};

// ---- Host information ---------------------------------------------------------------------------

TEST_F(SimServerTest, HostInfoLongAndShortForms)
{
    for (bool longForm : {true, false}) {
        SCOPED_TRACE(longForm ? "long" : "short");
        SimServerOptions o = TestOptions();
        o.longHostInfo = longForm;
        o.appName = "SimHost";
        o.appVersion = {4, 5, 6, 7};
        o.protocol = {2, 9};
        o.clockFrequency = 12345678;
        o.dataPort = 1600;
        StartServer(o);
        RawSocket client;
        auto reply = Connect(client);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->address, Ip("127.0.0.1"));
        EXPECT_EQ(reply->port, Port()); // from the command port: later commands go there
        // The short form is a 256-byte name and two 4-byte versions, 264 in all. The long form
        // adds the clock frequency (8), the data port (2), the multicast flag (1) and the group
        // address (4): 264 + 15 = 279. The offsets checked below follow from the same sum.
        ASSERT_EQ(reply->nDataBytes(), longForm ? 279 : 264);
        ASSERT_EQ(reply->bytes.size(), 4u + reply->nDataBytes());
        const uint8_t* p = reply->payload();
        EXPECT_STREQ(reinterpret_cast<const char*>(p), "SimHost");
        EXPECT_EQ(std::vector<uint8_t>(p + 256, p + 260), (std::vector<uint8_t>{4, 5, 6, 7}));
        EXPECT_EQ(std::vector<uint8_t>(p + 260, p + 264), (std::vector<uint8_t>{2, 9, 0, 0}));
        if (longForm) {
            EXPECT_EQ(tavlex::LoadU64(p + 264), 12345678u);
            EXPECT_EQ(tavlex::LoadU16(p + 272), 1600);
            EXPECT_EQ(p[274], 1);
            EXPECT_EQ(std::vector<uint8_t>(p + 275, p + 279), (std::vector<uint8_t>{239, 255, 42, 99}));
        }
        // The library's reader takes it in as the client does.
        sServerDescription description{};
        ASSERT_TRUE(tavlex::ReadHostInfo(p, reply->nDataBytes(), description));
        // The reader is given the payload length and no other sign of which form it holds, so this
        // checks that it does not report connection details for a 264-byte payload.
        EXPECT_EQ(description.hasConnectionInfo, longForm);
        EXPECT_EQ(description.protocolVersion[0], 2);
        // The reply may reach the client before the server's record can be seen from this thread.
        // Waiting for the count first makes the checks below independent of whether the server
        // records or answers first.
        ASSERT_TRUE(mServer->WaitForCount(tavlexsim::SimEvent::Connect, 1, 1000ms));
        const auto connects = mServer->Records(tavlexsim::SimEvent::Connect);
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0].text, "TavlexLib");
        EXPECT_EQ(connects[0].port, client.port());
        mServer->Stop();
    }
}

TEST_F(SimServerTest, UnicastHostInfoClearsTheMulticastFlag)
{
    SimServerOptions o = TestOptions();
    o.multicast = false;
    StartServer(o);
    RawSocket client;
    auto reply = Connect(client);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->nDataBytes(), 279);
    // Byte 274 is the flag that the long form above carries as 1. The reply keeps its full 279
    // bytes in unicast mode; only the value changes.
    EXPECT_EQ(reply->payload()[274], 0);
}

// ---- Validation -----------------------------------------------------------------------------------

std::vector<uint8_t> ChallengeText(const uint8_t (&challenge)[8])
{
    // The prefix is 13 characters, followed by the 8 challenge bytes in raw form and a closing
    // zero, 22 bytes in all. The challenge is binary and not printable text, so a reader must find
    // it by its position rather than by string functions.
    const char* prefix = "caefznh51,-1,";
    std::vector<uint8_t> text(13 + 8 + 1, 0);
    std::memcpy(text.data(), prefix, 13);
    std::memcpy(text.data() + 13, challenge, 8);
    return text;
}

// The reply's bytes 1..8 the client expects, computed here with the hash alone.
std::vector<uint8_t> ExpectedHash(const uint32_t* key, const uint8_t (&challenge)[8])
{
    TeaLite tea;
    tea.xtea_setkey(key);
    tea.xtea_hash_update(1, challenge);
    const uint64_t hash = tea.xtea_get_current_hash();
    std::vector<uint8_t> bytes(8);
    // The low 32 bits of the hash go first and the high 32 bits second. The server must split it
    // the same way, or the two halves of its reply would appear exchanged.
    tavlex::StoreU32(bytes.data(), static_cast<uint32_t>(hash));
    tavlex::StoreU32(bytes.data() + 4, static_cast<uint32_t>(hash >> 32));
    return bytes;
}

constexpr uint8_t kChallenge[8] = {1, 2, 3, 4, 5, 6, 7, 254};

TEST_F(SimServerTest, ValidationReplyIsTheKeyedHashOfTheChallenge)
{
    StartServer();
    RawSocket client;
    client.Send(tavlex::TVX_REQUEST, ChallengeText(kChallenge), Port());
    auto reply = client.ReceiveMessage(tavlex::TVX_RESPONSE, 1000ms);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->nDataBytes(), 9);
    // The hash starts at payload byte 1. Byte 0 of the nine is skipped, and no test here makes a
    // claim about its value.
    const std::vector<uint8_t> hash(reply->payload() + 1, reply->payload() + 9);
    EXPECT_EQ(hash, ExpectedHash(tavlex::kValidationKey, kChallenge));

    // One pinned value for the default key, so that a change of byte order or of the hash on
    // both sides at once does not pass unnoticed.
    const uint32_t defaultKey[4] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au};
    // The pinned bytes belong to one key, so they are compared only when the build uses that key.
    // With another built-in key this check is skipped, and the comparison with ExpectedHash above
    // still applies.
    if (std::equal(defaultKey, defaultKey + 4, tavlex::kValidationKey)) {
        EXPECT_EQ(hash, (std::vector<uint8_t>{0x5D, 0xAC, 0xE9, 0xD1, 0x3F, 0x37, 0x5F, 0x4F}));
    }
    ASSERT_TRUE(mServer->WaitForCount(tavlexsim::SimEvent::Validation, 1, 1000ms));
}

TEST_F(SimServerTest, ValidationUsesTheGivenKey)
{
    SimServerOptions o = TestOptions();
    o.validationKey = {0x01234567u, 0x89ABCDEFu, 0xFEDCBA98u, 0x76543210u};
    StartServer(o);
    RawSocket client;
    client.Send(tavlex::TVX_REQUEST, ChallengeText(kChallenge), Port());
    auto reply = client.ReceiveMessage(tavlex::TVX_RESPONSE, 1000ms);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->nDataBytes(), 9);
    // The expected hash is computed from the key in the options, so a server that went on using
    // its built-in key would fail here.
    EXPECT_EQ(std::vector<uint8_t>(reply->payload() + 1, reply->payload() + 9),
              ExpectedHash(o.validationKey.data(), kChallenge));
}

TEST_F(SimServerTest, ValidationFaults)
{
    // wrongBytes is how many hash bytes must differ from the right ones, and replyBytes is the
    // payload length, 9 being the regular one. With refuse set the other two are not looked at,
    // since the reply is then of another kind.
    struct Case {
        const char* name;
        int wrongBytes;
        int replyBytes;
        bool refuse;
    };
    const Case cases[] = {
        {"three wrong bytes", 3, 9, false},
        {"eight-byte reply", 0, 8, false},
        {"ten-byte reply", 0, 10, false},
        {"refused", 0, 9, true},
    };
    StartServer();
    const std::vector<uint8_t> good = ExpectedHash(tavlex::kValidationKey, kChallenge);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavlexsim::SimFaults faults;
        faults.validationWrongBytes = c.wrongBytes;
        faults.validationReplyBytes = c.replyBytes;
        faults.refuseValidation = c.refuse;
        // Replaces the whole set of switches on the running server. Each case starts from a fresh
        // SimFaults, so no fault of the case before it stays on.
        mServer->SetFaults(faults);
        RawSocket client;
        client.Send(tavlex::TVX_REQUEST, ChallengeText(kChallenge), Port());
        // Takes whichever datagram comes first instead of skipping to a response, because the kind
        // of the reply is itself under test. The new socket in each pass keeps an earlier case's
        // reply out of this one.
        auto reply = client.Receive(1000ms);
        ASSERT_TRUE(reply);
        if (c.refuse) {
            EXPECT_EQ(reply->message(), tavlex::TVX_UNRECOGNIZED_REQUEST);
            continue;
        }
        ASSERT_EQ(reply->message(), tavlex::TVX_RESPONSE);
        ASSERT_EQ(reply->nDataBytes(), c.replyBytes);
        int differing = 0;
        // Compares the hash bytes that the reply really holds: 7 for the eight-byte reply, since
        // its first byte is not hash, and 8 for the nine- and ten-byte ones, where the tenth byte
        // is left out.
        for (int i = 0; i < std::min(8, c.replyBytes - 1); ++i)
            differing += reply->payload()[1 + i] != good[static_cast<size_t>(i)] ? 1 : 0;
        EXPECT_EQ(differing, c.wrongBytes);
    }
}

// ---- Text commands ----------------------------------------------------------------------------------

TEST_F(SimServerTest, TextCommandsAndScriptedReplies)
{
    StartServer();
    RawSocket client;

    client.SendText("SetFrameRate,250", Port());
    auto reply = client.Receive(1000ms);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->message(), tavlex::TVX_RESPONSE);
    ASSERT_EQ(reply->nDataBytes(), 4);
    EXPECT_EQ(tavlex::LoadI32(reply->payload()), 0);
    EXPECT_DOUBLE_EQ(mServer->FrameRate(), 250.0);

    // A value that is not a number still gets a regular response, but with status 1 instead of 0,
    // and the rate set by the command before it must remain.
    client.SendText("SetFrameRate,fast", Port());
    reply = client.Receive(1000ms);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->message(), tavlex::TVX_RESPONSE);
    EXPECT_EQ(tavlex::LoadI32(reply->payload()), 1);
    EXPECT_DOUBLE_EQ(mServer->FrameRate(), 250.0);

    client.SendText("Pause", Port());
    ASSERT_TRUE(client.ReceiveMessage(tavlex::TVX_RESPONSE, 1000ms));
    // Read directly after the reply, with no wait: the server has to apply a command before it
    // answers it, or this check would be a race.
    EXPECT_TRUE(mServer->Paused());
    client.SendText("Resume", Port());
    ASSERT_TRUE(client.ReceiveMessage(tavlex::TVX_RESPONSE, 1000ms));
    EXPECT_FALSE(mServer->Paused());

    client.SendText("NoSuchCommand,1", Port());
    reply = client.Receive(1000ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->message(), tavlex::TVX_UNRECOGNIZED_REQUEST);

    // The handler sees each text command first. Returning true means it has dealt with the
    // command, by a payload or by silence; returning false leaves the command to the built-in
    // answers, as "Pause" shows further down.
    mServer->SetRequestHandler([](const std::string& text, tavlexsim::ScriptedReply& r) {
        if (text == "Quiet") {
            r.silent = true;
            return true;
        }
        if (text != "Hello")
            return false;
        r.payload = {'w', 'o', 'r', 'l', 'd', 0};
        return true;
    });
    client.SendText("Hello", Port());
    reply = client.Receive(1000ms);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->message(), tavlex::TVX_RESPONSE);
    EXPECT_STREQ(reinterpret_cast<const char*>(reply->payload()), "world");
    client.SendText("Quiet", Port());
    client.SendText("Pause", Port()); // not scripted: the built-in answer still comes
    reply = client.Receive(1000ms);
    ASSERT_TRUE(reply);
    // The "Pause" status is four bytes long, and it is the first datagram to arrive after "Quiet"
    // was sent, so "Quiet" got no answer.
    EXPECT_EQ(reply->nDataBytes(), 4);

    // Eight counts all the texts sent above: two SetFrameRate, Pause, Resume, NoSuchCommand,
    // Hello, Quiet and Pause. Unknown, scripted and silent commands are recorded like the built-in
    // ones.
    ASSERT_TRUE(mServer->WaitForCount(tavlexsim::SimEvent::Request, 8, 1000ms));
    const auto requests = mServer->Records(tavlexsim::SimEvent::Request);
    EXPECT_EQ(requests.front().text, "SetFrameRate,250");
    EXPECT_EQ(requests.back().text, "Pause");
}

// ---- Descriptions, frames, echo ---------------------------------------------------------------------

TEST_F(SimServerTest, DescriptionsMatchTheEncoder)
{
    StartServer();
    RawSocket client;
    // Sent without a connect first: the server answers this request to a socket it has not heard
    // from before.
    client.Send(tavlex::TVX_REQUEST_DESCRIPTIONS, {}, Port());
    auto reply = client.ReceiveMessage(tavlex::TVX_DESCRIPTIONS, 1000ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->port, Port());
    const SimServerOptions o = TestOptions();
    tavlexsim::SimWorld world(o.scene);
    const std::vector<uint8_t> expected = tavlexsim::EncodeDescriptions(world.Descriptions(), o.protocol);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(reply->payloadBytes(), expected);
}

TEST_F(SimServerTest, FrameRequestIsAnsweredFromTheCommandPort)
{
    SimServerOptions o = TestOptions();
    o.startPaused = true; // the frame number stays put
    StartServer(o);
    RawSocket client;
    client.Send(tavlex::TVX_REQUEST_FRAME, {}, Port());
    auto reply = client.ReceiveMessage(tavlex::TVX_FRAME, 1000ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->port, Port());
    const std::vector<uint8_t> payload = reply->payloadBytes();
    ASSERT_GE(payload.size(), 4u);
    const int32_t number = tavlex::LoadI32(payload.data());
    EXPECT_EQ(number, 1);
    EXPECT_EQ(payload, ExpectedFramePayload(*mServer, number));
}

TEST_F(SimServerTest, EchoCarriesTheClientBytesAndTheHostClock)
{
    StartServer();
    RawSocket client;
    std::vector<uint8_t> request(8);
    tavlex::StoreU64(request.data(), 0x1122334455667788ull);
    // The clock is read on both sides of the exchange through the server itself, so the stamp in
    // the reply can be bracketed in the server's own ticks without converting from this test's
    // clock.
    const uint64_t before = mServer->HostClock();
    client.Send(tavlex::TVX_ECHOREQUEST, request, Port());
    auto reply = client.ReceiveMessage(tavlex::TVX_ECHORESPONSE, 1000ms);
    const uint64_t after = mServer->HostClock();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->nDataBytes(), 16);
    EXPECT_EQ(tavlex::LoadU64(reply->payload()), 0x1122334455667788ull);
    const uint64_t host = tavlex::LoadU64(reply->payload() + 8);
    EXPECT_GE(host, before);
    EXPECT_LE(host, after);
    // A wrong-sized echo request is recorded and not answered.
    client.Send(tavlex::TVX_ECHOREQUEST, {1, 2, 3}, Port());
    // The silence alone could also mean a lost datagram, so the record count of 2 below confirms
    // that the server did receive the wrong-sized request.
    EXPECT_FALSE(client.Receive(200ms));
    ASSERT_TRUE(mServer->WaitForCount(tavlexsim::SimEvent::EchoRequest, 2, 1000ms));
    EXPECT_EQ(mServer->Records(tavlexsim::SimEvent::EchoRequest)[0].clientTimestamp, 0x1122334455667788ull);
}

TEST_F(SimServerTest, EveryProtocolGenerationDecodesBackToTheScene)
{
    const tavlexsim::ProtocolVersion versions[] = {{1, 0}, {2, 0}, {2, 1}, {2, 3}, {2, 6}, {2, 7}, {2, 9}, {3, 0}, {3, 1}};
    for (const tavlexsim::ProtocolVersion v : versions) {
        SCOPED_TRACE(std::to_string(v.major) + "." + std::to_string(v.minor));
        SimServerOptions o = TestOptions();
        o.protocol = v;
        // Paused, so the frame fetched by request is not overtaken by newer ones, and the server
        // sends no stream that would mix with the replies.
        o.startPaused = true;
        StartServer(o);
        RawSocket client;
        auto info = Connect(client);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->payload()[260], v.major);
        EXPECT_EQ(info->payload()[261], v.minor);

        client.Send(tavlex::TVX_REQUEST_FRAME, {}, Port());
        auto reply = client.ReceiveMessage(tavlex::TVX_FRAME, 1000ms);
        ASSERT_TRUE(reply);
        const std::vector<uint8_t> payload = reply->payloadBytes();
        const int32_t number = tavlex::LoadI32(payload.data());
        EXPECT_EQ(payload, ExpectedFramePayload(*mServer, number));

        const tavlexsim::SimWorldConfig scene = mServer->SceneConfig();
        const tavlexsim::SimFrame expected =
            tavlexsim::SimWorld(scene).FrameAt(static_cast<uint32_t>(number - scene.firstFrameNumber));
        auto record = std::make_unique<tavlex::FrameRecord>();
        // Points into the record, which therefore has to outlive the checks below.
        const sFrameOfMocapData* frame = &record->frame;
        const int used = tavlex::UnpackFrameOfData(payload.data(), static_cast<int>(payload.size()),
                                                   tavlex::ProtocolVersion{v.major, v.minor}, record.get());
        // The decoder must use up the payload exactly. An encoder and a decoder that disagree
        // about one field of a version would stop short of the end or fail, even if the values
        // compared below happened to match.
        EXPECT_EQ(used, static_cast<int>(payload.size()));
        EXPECT_EQ(frame->frameNumber, expected.frameNumber);
        ASSERT_EQ(frame->rigidBodyCount, static_cast<int32_t>(expected.rigidBodies.size()));
        for (size_t i = 0; i < expected.rigidBodies.size(); ++i) {
            EXPECT_EQ(frame->rigidBodies[i].id, expected.rigidBodies[i].id);
            // Compared exactly, without a tolerance: the values must go through encoding and
            // decoding unchanged.
            EXPECT_EQ(frame->rigidBodies[i].x, expected.rigidBodies[i].x);
            EXPECT_EQ(frame->rigidBodies[i].qw, expected.rigidBodies[i].qw);
        }
        // Older versions are checked for fewer fields. The predicates decide from the version
        // whether skeletons are compared, and below whether the host timestamps are.
        if (tavlexsim::HasSkeletons(v)) {
            EXPECT_EQ(frame->skeletonCount, static_cast<int32_t>(expected.skeletons.size()));
        }
        if (tavlexsim::HasDevices(v)) {
            EXPECT_EQ(frame->hostTimestamps[2], expected.hostTimestamps[2]);
        }
        EXPECT_EQ(frame->timecode, expected.timecode);

        client.Send(tavlex::TVX_REQUEST_DESCRIPTIONS, {}, Port());
        reply = client.ReceiveMessage(tavlex::TVX_DESCRIPTIONS, 1000ms);
        ASSERT_TRUE(reply);
        const std::vector<uint8_t> descriptions = reply->payloadBytes();
        EXPECT_EQ(descriptions, tavlexsim::EncodeDescriptions(tavlexsim::SimWorld(scene).Descriptions(), v));
        sDataDescriptions* list = tavlex::UnpackDataDescriptions(
            descriptions.data(), static_cast<int>(descriptions.size()), tavlex::ProtocolVersion{v.major, v.minor});
        ASSERT_NE(list, nullptr);
        // An EXPECT and not an ASSERT, so that a wrong count still reaches the call below that
        // frees the list, which belongs to this test once unpacked.
        EXPECT_EQ(list->count, static_cast<int32_t>(tavlexsim::SimWorld(scene).Descriptions().entries.size()));
        TavlexHelper::FreeDescriptions(list);
        mServer->Stop();
    }
}

// ---- Streaming --------------------------------------------------------------------------------------

TEST_F(SimServerTest, MulticastStreamAdvancesAndMatchesTheEncoder)
{
    SimServerOptions o = TestOptions();
    // Opened and joined before the server starts, so the socket is ready for the first frame that
    // goes out.
    RawSocket receiver("239.255.42.99", o.dataPort);
    ASSERT_TRUE(receiver.bound());
    ASSERT_TRUE(receiver.JoinGroup("239.255.42.99", "127.0.0.1"));
    StartServer(o);

    std::vector<Datagram> frames;
    const auto deadline = Clock::now() + 2s;
    // Waits in slices of 100 ms so that the deadline is looked at again even if nothing arrives.
    // If the stream stays silent, the loop ends after about two seconds and the count check
    // reports it.
    while (frames.size() < 5 && Clock::now() < deadline)
        if (auto d = receiver.Receive(100ms))
            frames.push_back(std::move(*d));
    ASSERT_EQ(frames.size(), 5u);
    int32_t previous = 0;
    uint64_t previousHost = 0;
    for (const Datagram& d : frames) {
        EXPECT_EQ(d.message(), tavlex::TVX_FRAME);
        EXPECT_EQ(d.address, Ip("127.0.0.1"));
        EXPECT_EQ(d.port, mServer->DataSourcePort());
        EXPECT_NE(d.port, mServer->CommandPort());
        const std::vector<uint8_t> payload = d.payloadBytes();
        ASSERT_EQ(payload.size(), d.nDataBytes());
        const int32_t number = tavlex::LoadI32(payload.data());
        // Numbers must rise but need not be consecutive, as UDP may lose a frame. Starting from 0
        // also requires the first number to be positive.
        EXPECT_GT(number, previous);
        previous = number;
        // The three 8-byte host timestamps begin 30 bytes before the end, so adding 16 selects the
        // third. Counting from the end is needed because the part of a frame before them varies in
        // length with the scene.
        const uint64_t host = tavlex::LoadU64(payload.data() + payload.size() - kHostTimestampsFromEnd + 16);
        EXPECT_GE(host, previousHost);
        previousHost = host;
        EXPECT_EQ(payload, ExpectedFramePayload(*mServer, number));
    }
}

TEST_F(SimServerTest, PauseHoldsTheStreamAndResumeGoesOnWithTheNextFrame)
{
    SimServerOptions o = TestOptions();
    RawSocket receiver("239.255.42.99", o.dataPort);
    ASSERT_TRUE(receiver.JoinGroup("239.255.42.99", "127.0.0.1"));
    StartServer(o);
    ASSERT_TRUE(receiver.ReceiveMessage(tavlex::TVX_FRAME, 1000ms));

    RawSocket client;
    client.SendText("Pause", Port());
    ASSERT_TRUE(client.ReceiveMessage(tavlex::TVX_RESPONSE, 1000ms));
    int32_t last = 0;
    for (const Datagram& d : receiver.Drain(50ms)) // frames already under way
        last = tavlex::LoadI32(d.payload());
    // Frames already queued were taken by the drain above, so anything arriving in these 150 ms
    // would have been sent during the pause; an unpaused stream would bring about 30 frames.
    EXPECT_TRUE(receiver.Drain(150ms).empty());
    // Zero means the drain found no late frame to read a number from. The last one sent is then
    // taken from the server: if the next is to be 43, the last was 42.
    if (last == 0)
        last = mServer->NextFrameNumber() - 1;

    const uint64_t beforePlay = mServer->HostClock();
    client.SendText("Play", Port());
    ASSERT_TRUE(client.ReceiveMessage(tavlex::TVX_RESPONSE, 1000ms));
    auto d = receiver.ReceiveMessage(tavlex::TVX_FRAME, 1000ms);
    ASSERT_TRUE(d);
    const int32_t number = tavlex::LoadI32(d->payload());
    // Exactly one more than the last frame before the pause: the time spent paused does not use up
    // frame numbers.
    EXPECT_EQ(number, last + 1);
    // The host clock was moved on over the pause: the frame is stamped with its own sending time.
    const uint64_t transmitted = tavlex::LoadU64(d->bytes.data() + d->bytes.size() - kHostTimestampsFromEnd + 16);
    EXPECT_GE(transmitted, beforePlay);
    EXPECT_LE(transmitted, mServer->HostClock());
    EXPECT_EQ(d->payloadBytes(), ExpectedFramePayload(*mServer, number));
}

TEST_F(SimServerTest, StopsPromptlyAndStartsAgain)
{
    StartServer();
    RawSocket client;
    ASSERT_TRUE(Connect(client));
    mServer->Stop();
    EXPECT_FALSE(mServer->Running());
    mServer->Stop(); // harmless
    // Sent to a stopped server, so the full 100 ms has to pass without host information. The start
    // below then uses the same object, which must be able to open its sockets again.
    EXPECT_FALSE(Connect(client, 100ms));
    ASSERT_TRUE(mServer->Start()) << mServer->LastError();
    EXPECT_TRUE(Connect(client));
}

TEST_F(SimServerTest, ANewFrameRateCarriesTheSceneOn)
{
    SimServerOptions o = TestOptions();
    RawSocket receiver("239.255.42.99", o.dataPort);
    ASSERT_TRUE(receiver.JoinGroup("239.255.42.99", "127.0.0.1"));
    StartServer(o);
    auto before = receiver.ReceiveMessage(tavlex::TVX_FRAME, 1000ms);
    ASSERT_TRUE(before);
    mServer->SetFrameRate(1000.0);
    const auto deadline = Clock::now() + 2s;
    // The list begins with the frame received before the change, so the comparisons of neighbours
    // below cover the step from the old rate to the new one.
    std::vector<Datagram> frames{*before};
    while (frames.size() < 40 && Clock::now() < deadline)
        if (auto d = receiver.Receive(100ms))
            frames.push_back(std::move(*d));
    ASSERT_EQ(frames.size(), 40u);
    // The timestamp is the 8 bytes before the host timestamps in a 3.x frame.
    auto timestampOf = [](const Datagram& d) {
        return tavlex::LoadF64(d.bytes.data() + d.bytes.size() - kHostTimestampsFromEnd - 8);
    };
    // Numbers and times go on without a jump (a stall of the machine may lose frames, which
    // then count in `frames`).
    auto numberOf = [](const Datagram& d) { return tavlex::LoadI32(d.payload()); };
    for (size_t i = 1; i < frames.size(); ++i) {
        const int32_t advance = numberOf(frames[i]) - numberOf(frames[i - 1]);
        ASSERT_GE(advance, 1);
        const double step = timestampOf(frames[i]) - timestampOf(frames[i - 1]);
        EXPECT_GT(step, 0.0);
        // `o` still holds the old rate of 200, so the limit is 5 ms for each frame number passed:
        // 15 ms if two frames were lost in between. Steps at either rate fit under it, while a
        // jump in scene time would not.
        EXPECT_LT(step, advance / o.frameRate + 1e-6);
    }
    const Datagram& last = frames.back();
    const Datagram& previous = frames[frames.size() - 2];
    // By the end of the list the new rate must be in force: 1 ms for each frame number.
    // Multiplying by the difference keeps the check valid when frames between the last two were
    // lost.
    EXPECT_NEAR(timestampOf(last) - timestampOf(previous), 0.001 * (numberOf(last) - numberOf(previous)), 1e-6);
    EXPECT_EQ(last.payloadBytes(), ExpectedFramePayload(*mServer, tavlex::LoadI32(last.payload())));
}

TEST_F(SimServerTest, UnicastStreamFollowsKeepalives)
{
    SimServerOptions o = TestOptions();
    o.multicast = false;
    // Short enough for the test to see the expiry, yet ten times the 50 ms between the keep-alives
    // sent below, so a delayed one does not break the stream.
    o.unicastExpirySeconds = 0.5;
    StartServer(o);
    RawSocket client;

    // Nothing flows before a keep-alive.
    EXPECT_TRUE(client.Drain(150ms).empty());

    std::vector<Datagram> frames;
    const auto deadline = Clock::now() + 2s;
    // Each pass sends one keep-alive and then collects for 50 ms, which is about ten frames at
    // this rate. The frames come to the same socket the keep-alives left from.
    for (int i = 0; i < 100 && frames.size() < 10 && Clock::now() < deadline; ++i) {
        client.SendClientInfo(tavlex::TVX_KEEPALIVE, Port());
        for (Datagram& d : client.Drain(50ms))
            frames.push_back(std::move(d));
    }
    ASSERT_GE(frames.size(), 10u);
    for (const Datagram& d : frames) {
        EXPECT_EQ(d.message(), tavlex::TVX_FRAME);
        EXPECT_EQ(d.address, Ip("127.0.0.1"));
        EXPECT_EQ(d.port, mServer->DataSourcePort());
        EXPECT_NE(d.port, Port());
    }
    // Several keep-alives from one socket still make one client, so the server must renew an
    // existing entry rather than add another.
    EXPECT_EQ(mServer->LiveUnicastClients(), 1u);
    const auto keepalives = mServer->Records(tavlexsim::SimEvent::Keepalive);
    ASSERT_FALSE(keepalives.empty());
    EXPECT_EQ(keepalives[0].port, client.port());
    EXPECT_EQ(keepalives[0].text, "TavlexLib");

    // Without keep-alives the stream stops once they expire.
    const auto stopDeadline = Clock::now() + 2s;
    bool stopped = false;
    // Frames go on until the last keep-alive has expired, so the first windows may be full. The
    // loop ends at the first window with nothing in it, and the deadline limits how long that may
    // take.
    while (!stopped && Clock::now() < stopDeadline)
        stopped = client.Drain(150ms).empty();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(mServer->LiveUnicastClients(), 0u);
}

// ---- Discovery ----------------------------------------------------------------------------------

TEST_F(SimServerTest, DiscoveryAndLegacyDiscovery)
{
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "current");
        SimServerOptions o = TestOptions();
        o.legacyDiscovery = legacy;
        StartServer(o);
        RawSocket client;
        client.SendClientInfo(tavlex::TVX_DISCOVERY, Port(), "127.255.255.255");
        // The first reply is taken whatever its kind, since a legacy server has to refuse the
        // discovery before the connect gets its host information. It must also come from the
        // server's own address, not from the broadcast address the request was sent to.
        auto reply = client.Receive(1000ms);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->address, Ip("127.0.0.1"));
        EXPECT_EQ(reply->port, Port());
        if (legacy) {
            EXPECT_EQ(reply->message(), tavlex::TVX_UNRECOGNIZED_REQUEST);
            // The follow-up connect is answered as usual.
            client.SendClientInfo(tavlex::TVX_CONNECT, Port(), "127.255.255.255");
            reply = client.Receive(1000ms);
            ASSERT_TRUE(reply);
        }
        EXPECT_EQ(reply->message(), tavlex::TVX_HOSTINFO);
        EXPECT_EQ(reply->nDataBytes(), 279);
        EXPECT_GE(mServer->Count(tavlexsim::SimEvent::Discovery), 1u);
        mServer->Stop();
    }
}

TEST_F(SimServerTest, TwoServersOnOneSubnetBothAnswerDiscovery)
{
    SimServerOptions first = TestOptions();
    first.commandPort = 1510;
    first.appName = "First";
    // Copied after the port is set, so both servers listen on 1510, at different loopback
    // addresses. One broadcast to that port therefore has to reach both of them.
    SimServerOptions second = first;
    second.bindAddress = "127.0.0.2";
    second.appName = "Second";
    second.dataPort = 1512;
    SimServer a(first), b(second);
    ASSERT_TRUE(a.Start()) << a.LastError();
    ASSERT_TRUE(b.Start()) << b.LastError();
    RawSocket client;
    client.SendClientInfo(tavlex::TVX_DISCOVERY, 1510, "127.255.255.255");
    std::vector<std::string> names;
    for (int i = 0; i < 2; ++i)
        if (auto reply = client.ReceiveMessage(tavlex::TVX_HOSTINFO, 1000ms))
            names.emplace_back(reinterpret_cast<const char*>(reply->payload()));
    // The order in which the two answer is not fixed, so the names are sorted before the
    // comparison. A missing reply leaves the list too short, and two replies from one server
    // repeat a name; both fail.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"First", "Second"}));
}

// ---- Faults ---------------------------------------------------------------------------------------

TEST_F(SimServerTest, SilentServerAndAnswerOnlyTheSecondConnect)
{
    StartServer();
    RawSocket client;
    tavlexsim::SimFaults faults;
    faults.silent = true;
    mServer->SetFaults(faults);
    EXPECT_FALSE(Connect(client, 300ms));
    client.SendText("Pause", Port());
    EXPECT_FALSE(client.Receive(200ms));
    ASSERT_TRUE(mServer->WaitForCount(tavlexsim::SimEvent::Connect, 1, 1000ms)); // still recorded

    faults = {};
    // The count starts anew with SetFaults: the connect sent during the silent phase is not
    // included, or the first one here would already be the second and be answered. The third shows
    // that exactly one is let through.
    faults.answerOnlyConnect = 2;
    mServer->SetFaults(faults);
    EXPECT_FALSE(Connect(client, 300ms));
    EXPECT_TRUE(Connect(client, 1000ms));
    EXPECT_FALSE(Connect(client, 300ms));
}

TEST_F(SimServerTest, StreamFaults)
{
    struct Case {
        const char* name;
        tavlexsim::MalformedFrame malformed;
    };
    SimServerOptions o = TestOptions();
    RawSocket receiver("239.255.42.99", o.dataPort);
    ASSERT_TRUE(receiver.JoinGroup("239.255.42.99", "127.0.0.1"));
    StartServer(o);

    // Everything dropped: nothing arrives, and the frames are counted as dropped.
    tavlexsim::SimFaults faults;
    faults.dropFraction = 1.0;
    mServer->SetFaults(faults);
    receiver.Drain(50ms); // frames already under way
    EXPECT_TRUE(receiver.Drain(150ms).empty());
    EXPECT_GT(mServer->Stats().framesDropped, 0u);

    for (Case c : {Case{"truncated", tavlexsim::MalformedFrame::Truncated},
                   Case{"bad count", tavlexsim::MalformedFrame::BadCount},
                   Case{"nDataBytes too large", tavlexsim::MalformedFrame::NDataBytesTooLarge}}) {
        SCOPED_TRACE(c.name);
        faults = {};
        faults.malformed = c.malformed;
        mServer->SetFaults(faults);
        // Frames sent before the switch may still be queued; they are thrown away so that the next
        // one received is sure to carry the fault of this case.
        receiver.Drain(50ms);
        auto d = receiver.Receive(1000ms);
        ASSERT_TRUE(d);
        const std::vector<uint8_t> payload(d->bytes.begin() + 4, d->bytes.end());
        // The whole frame is rebuilt from the number in the first four payload bytes, which
        // therefore have to be intact in all the malformed forms.
        const std::vector<uint8_t> whole = ExpectedFramePayload(*mServer, tavlex::LoadI32(payload.data()));
        tavlex::PacketView view;
        const tavlex::DatagramCheck check = tavlex::ParseDatagram(d->bytes.data(), d->bytes.size(), view);
        switch (c.malformed) {
        case tavlexsim::MalformedFrame::Truncated:
            // The header agrees with the shortened payload, so the datagram check accepts it, and
            // the damage is left for the frame decoder to find. The same holds for the bad count,
            // which replaces the four bytes after the frame number.
            EXPECT_EQ(check, tavlex::DatagramCheck::Ok);
            EXPECT_EQ(payload.size(), whole.size() / 2);
            break;
        case tavlexsim::MalformedFrame::BadCount:
            EXPECT_EQ(check, tavlex::DatagramCheck::Ok);
            EXPECT_EQ(tavlex::LoadI32(payload.data() + 4), -1);
            break;
        case tavlexsim::MalformedFrame::NDataBytesTooLarge:
            EXPECT_EQ(check, tavlex::DatagramCheck::PayloadBeyondDatagram);
            // Here the header announces more than was sent, which the datagram check can find by
            // itself, without looking at the frame.
            EXPECT_GT(d->nDataBytes(), payload.size());
            break;
        case tavlexsim::MalformedFrame::None:
            break;
        }
    }

    // Frames from the second source address.
    faults = {};
    faults.secondSourceFraction = 1.0;
    mServer->SetFaults(faults);
    receiver.Drain(50ms);
    auto d = receiver.Receive(1000ms);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->address, Ip("127.0.0.2"));

    // Every frame late: they still come, and are counted as delayed.
    faults = {};
    faults.delayFraction = 1.0;
    faults.delayMilliseconds = 30;
    mServer->SetFaults(faults);
    // Longer than the 30 ms delay, so frames still coming from the second address are gone before
    // the next one is examined.
    receiver.Drain(50ms);
    d = receiver.Receive(1000ms);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->address, Ip("127.0.0.1"));
    EXPECT_GT(mServer->Stats().framesDelayed, 0u);
}

TEST_F(SimServerTest, MessageStrings)
{
    SimServerOptions o = TestOptions();
    o.startPaused = true;
    StartServer(o);
    RawSocket client;
    // Connecting first makes this socket known to the server, which then has one client to send a
    // command-channel message to.
    ASSERT_TRUE(Connect(client));
    for (bool withNul : {true, false}) {
        SCOPED_TRACE(withNul ? "with NUL" : "without NUL");
        EXPECT_EQ(mServer->SendMessageString("hello there", withNul), 1);
        auto d = client.ReceiveMessage(tavlex::TVX_MESSAGESTRING, 1000ms);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->port, Port());
        // "hello there" is 11 characters, 12 with its NUL. The text is compared by length below
        // because the form without a NUL cannot be read as a C string.
        EXPECT_EQ(d->nDataBytes(), withNul ? 12 : 11);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->payload()), 11), "hello there");
    }

    // Joining this late is enough because the server is paused: the group carries no frames, and
    // the message is sent after the join.
    RawSocket receiver("239.255.42.99", o.dataPort);
    ASSERT_TRUE(receiver.JoinGroup("239.255.42.99", "127.0.0.1"));
    EXPECT_EQ(mServer->SendMessageString("on the data channel", true, tavlexsim::MessageChannel::Data), 1);
    auto d = receiver.ReceiveMessage(tavlex::TVX_MESSAGESTRING, 1000ms);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->port, mServer->DataSourcePort());
}

TEST_F(SimServerTest, SurvivesMalformedInput)
{
    StartServer();
    RawSocket client;
    const std::vector<std::vector<uint8_t>> inputs = {
        {},
        {0x00},
        {0x00, 0x00, 0x00},
        {0x00, 0x00, 0x10, 0x00},             // connect announcing 16 bytes, carrying none
        {0x02, 0x00, 0x05, 0x00, 'a', 'b'},   // request cut short
        {0x02, 0x00, 0x03, 0x00, 'a', 'b', 'c'}, // request without NUL
        {0x02, 0x00, 0x0D, 0x00, 'c', 'a', 'e', 'f', 'z', 'n', 'h', '5', '1', ',', '-', '1', ','}, // challenge without bytes
        {0x0C, 0x00, 0x00, 0x00},             // empty echo request
        {0x07, 0x00, 0x00, 0x00},             // a frame sent to a server
        {0xFF, 0xFF, 0xFF, 0xFF},
    };
    for (const auto& input : inputs)
        client.SendRaw(input, Port());
    // Its own bytes serve as the header, so it announces 0xABAB, or 43947, payload bytes while
    // carrying 64996. The false length is thus smaller than the real one, the reverse of the
    // cut-short inputs above.
    std::vector<uint8_t> big(65000, 0xAB); // an unknown message of the largest size
    client.SendRaw(big, Port());
    client.Drain(100ms);
    // A lower bound on purpose: eleven datagrams were sent, but not each of them has to count as
    // refused. What matters most is the last check, that the server still answers a regular
    // connect afterwards.
    ASSERT_TRUE(mServer->WaitForCount(tavlexsim::SimEvent::Refused, 5, 1000ms));
    EXPECT_GE(mServer->Stats().datagramsRefused, 5u);
    EXPECT_TRUE(Connect(client));
}

} // namespace
