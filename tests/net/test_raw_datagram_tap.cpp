// The raw datagram tap against simulated servers on loopback: every datagram that passed the
// size and sender checks reaches it, on its channel, with its addresses, ports, bytes and
// receive times; refused datagrams never do; null turns it off; it survives a change of engine
// kind; the exported function passes its context.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "NetClientSupport.h"
#include "TavlexCAPI.h"
#include "TavlexClient.h"
#include "wire/TavlexPacket.h"
#include "wire/TavlexWire.h"

using enginetest::LogCapture;
using namespace std::chrono_literals;

namespace {

// Each test connects a client to a simulated server, installs a static callback as the raw
// datagram tap and checks what it recorded. The callback runs on library threads and appends
// copies to a mutex-guarded sink, while the test thread polls that sink until enough has arrived
// and then works on a snapshot. Expected bytes are rebuilt from the server's own payloads, so
// delivery is compared byte for byte. The sink must outlive the client that calls into it, and the
// tap is installed before Connect so that replies to the connection itself are recorded too.
struct Tapped {
    TavlexChannel channel;
    uint32_t sender;
    uint16_t senderPort;
    uint32_t local;
    uint16_t localPort;
    uint64_t monotonic;
    uint64_t realtime;
    std::vector<uint8_t> bytes;
    // Reads the first two bytes unchecked, so a record must hold at least a message number.
    uint16_t Message() const { return tavlex::LoadU16(bytes.data()); }
};

// Keeps what the tap hands over (at most kMax datagrams), from any library thread.
struct TapSink {
    // Once full, the sink drops later datagrams silently: counts stop growing and the last element
    // no longer changes, so a wait for something new would time out.
    static constexpr size_t kMax = 4000;
    mutable std::mutex mutex;
    std::vector<Tapped> seen;
    std::atomic<int> wrongContext{0};

    static void OnDatagram(const sTavlexRawDatagram* d, void* context)
    {
        auto* self = static_cast<TapSink*>(context);
        if (!self) // the exported function's test passes its own context; null is a fault
            return;
        // The bytes are copied into a vector of their own because the record is read long after
        // the callback has returned. The two zeros hold the places of the addresses filled in
        // below.
        Tapped t{d->channel, 0, d->senderPort, 0, d->localPort, d->monotonicNanoseconds, d->realtimeNanoseconds,
                 std::vector<uint8_t>(d->bytes, d->bytes + d->byteCount)};
        // Copying the four raw bytes keeps them in network order, the form Address() returns, so
        // the two compare directly.
        std::memcpy(&t.sender, d->senderAddress, 4);
        std::memcpy(&t.local, d->localAddress, 4);
        // Locked only after the copy is built, so readers wait for no more than the append.
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->seen.size() < kMax)
            self->seen.push_back(std::move(t));
    }
    // Returns a copy, so a test can walk it without the lock while datagrams keep arriving.
    std::vector<Tapped> Seen() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    size_t Count(uint16_t message) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const Tapped& t : seen)
            n += t.Message() == message;
        return n;
    }
    // The count covers everything since the sink was created, not new arrivals: with three frames
    // already stored, waiting for three returns at once.
    bool WaitFor(uint16_t message, size_t count, std::chrono::milliseconds timeout = 3000ms) const
    {
        return enginetest::WaitUntil([&] { return Count(message) >= count; }, timeout);
    }
};

uint32_t Address(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

sTavlexClientConnectParams ParamsFor(const tavlexsim::SimServer& server, bool unicast)
{
    sTavlexClientConnectParams params;
    params.connectionType = unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
    params.commandPort = server.CommandPort();
    params.hostAddress = "127.0.0.1";
    params.interfaceAddress = "127.0.0.1";
    return params;
}

// The frame's datagram as the server sends it: header, then the encoded frame.
std::vector<uint8_t> FrameDatagram(const tavlexsim::SimServer& server, int32_t frameNumber)
{
    // A payload of 100 bytes gives a datagram of 104: message number in bytes 0-1, the length 100
    // in bytes 2-3, payload from byte 4. The length field has 16 bits, so the header excludes its
    // own four bytes and the payload must stay below 65536.
    const std::vector<uint8_t> payload = server.FramePayload(frameNumber);
    std::vector<uint8_t> d(4 + payload.size());
    tavlex::StoreU16(d.data(), tavlex::TVX_FRAME);
    tavlex::StoreU16(d.data() + 2, static_cast<uint16_t>(payload.size()));
    std::memcpy(d.data() + 4, payload.data(), payload.size());
    return d;
}

// The frame number is the first field of the payload, right after the four header bytes; call this
// only for a frame datagram.
int32_t FrameNumberOf(const Tapped& t) { return tavlex::LoadI32(t.bytes.data() + 4); }

class RawDatagramTap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(nettest::InPrivateNamespace()) << "run through tests/netns-run"; }
    // Fixture members outlive the clients the test bodies create as locals, so a late callback
    // still finds them.
    LogCapture log;
    TapSink tap;
};

TEST_F(RawDatagramTap, EveryCheckedDatagramOfBothChannelsWithAddressesBytesAndTimes)
{
    struct Case {
        const char* what;
        bool unicast;
        TavlexChannel frameChannel;
    };
    // A unicast client receives frames on its command socket, so only the multicast case expects
    // the data channel.
    const Case cases[] = {{"multicast", false, TavlexChannel_Data}, {"unicast", true, TavlexChannel_Command}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = nettest::StartSim(!c.unicast);
        // A fresh server and sink per case keep the exact counts below free of the previous case's
        // datagrams.
        TapSink sink;
        TavlexClient client(c.unicast ? ConnectionType_Unicast : ConnectionType_Multicast);
        client.SetRawDatagramCallback(&TapSink::OnDatagram, &sink);
        // Taken from the system clock before connecting, as a lower bound for the realtime stamps.
        const uint64_t before = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          std::chrono::system_clock::now().time_since_epoch())
                                                          .count());
        ASSERT_EQ(client.Connect(ParamsFor(*server, c.unicast)), ResultCode_OK);
        sDataDescriptions* descriptions = nullptr;
        // This one request accounts for the single description set expected at the end.
        ASSERT_EQ(client.GetDataDescriptionList(&descriptions), ResultCode_OK);
        TavlexClient::FreeDescriptions(descriptions);
        ASSERT_TRUE(sink.WaitFor(tavlex::TVX_FRAME, 10));
        client.Disconnect();

        const std::vector<Tapped> seen = sink.Seen();
        const uint32_t loopback = Address("127.0.0.1");
        size_t hostInfos = 0, descriptionSets = 0, frames = 0;
        uint64_t lastFrameTime = 0;
        for (const Tapped& t : seen) {
            EXPECT_EQ(t.sender, loopback);
            EXPECT_GE(t.realtime, before);
            switch (t.Message()) {
            case tavlex::TVX_HOSTINFO:
            // Both replies share the command channel checks; the conditional expression picks
            // which counter to increment.
            case tavlex::TVX_DESCRIPTIONS: {
                (t.Message() == tavlex::TVX_HOSTINFO ? hostInfos : descriptionSets)++;
                EXPECT_EQ(t.channel, TavlexChannel_Command);
                EXPECT_EQ(t.senderPort, server->CommandPort());
                EXPECT_EQ(t.local, loopback); // the command socket's own address and port
                EXPECT_NE(t.localPort, 0);
                if (t.Message() == tavlex::TVX_DESCRIPTIONS) {
                    const std::vector<uint8_t> payload = server->DescriptionsPayload();
                    // The sizes must match before memcmp, which would otherwise read past the
                    // shorter buffer.
                    ASSERT_EQ(t.bytes.size(), 4 + payload.size());
                    EXPECT_EQ(std::memcmp(t.bytes.data() + 4, payload.data(), payload.size()), 0);
                }
                break;
            }
            case tavlex::TVX_FRAME:
                ++frames;
                EXPECT_EQ(t.channel, c.frameChannel);
                EXPECT_EQ(t.senderPort, server->DataSourcePort());
                if (c.unicast) {
                    EXPECT_EQ(t.local, loopback);
                } else {
                    // For multicast the local address is the group and port the datagram was sent
                    // to, not the address of the interface.
                    EXPECT_EQ(t.local, Address("239.255.42.99"));
                    EXPECT_EQ(t.localPort, 1511);
                }
                EXPECT_EQ(t.bytes, FrameDatagram(*server, FrameNumberOf(t))) << "byte for byte";
                // Equal stamps are accepted; only a step backwards between frames fails.
                EXPECT_GE(t.monotonic, lastFrameTime);
                lastFrameTime = t.monotonic;
                break;
            default:
                break;
            }
        }
        EXPECT_EQ(hostInfos, 1u);
        EXPECT_EQ(descriptionSets, 1u);
        EXPECT_GE(frames, 10u);
    }
}

// Counts message strings that begin with the text, so bytes after it, such as a terminator, do not
// matter.
size_t CountText(const std::vector<Tapped>& seen, const char* text)
{
    size_t n = 0;
    for (const Tapped& t : seen)
        n += t.Message() == tavlex::TVX_MESSAGESTRING && t.bytes.size() > 4 &&
             std::string(reinterpret_cast<const char*>(t.bytes.data() + 4), t.bytes.size() - 4).find(text) == 0;
    return n;
}

// Refused datagrams never reach the tap: frames of a second source (sender check) and frames
// whose header announces more than arrived (size check). Two message strings sent on the data
// channel around a run of refused frames bracket them: the first shows the faults are on, the
// second that every refused frame has arrived (one sender, loopback keeps the order).
TEST_F(RawDatagramTap, RefusedDatagramsAreNotTapped)
{
    tavlexsim::SimFaults secondSource;
    // A fraction of 1.0 affects every frame, so no good frame can raise the count while the fault
    // is on.
    secondSource.secondSourceFraction = 1.0;
    tavlexsim::SimFaults tooLong;
    tooLong.malformed = tavlexsim::MalformedFrame::NDataBytesTooLarge;
    tooLong.malformedFraction = 1.0;
    struct Case {
        const char* what;
        tavlexsim::SimFaults faults;
        std::function<uint64_t(const tavlexsim::SimStats&)> refused;
    };
    const Case cases[] = {
        {"second source", secondSource, [](const tavlexsim::SimStats& s) { return s.framesFromSecondSource; }},
        {"payload beyond the datagram", tooLong, [](const tavlexsim::SimStats& s) { return s.framesMalformed; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = nettest::StartSim(true);
        TapSink sink;
        TavlexClient client;
        client.SetRawDatagramCallback(&TapSink::OnDatagram, &sink);
        ASSERT_EQ(client.Connect(ParamsFor(*server, false)), ResultCode_OK);
        // Good frames must arrive first, or an unchanged count later would prove nothing.
        ASSERT_TRUE(sink.WaitFor(tavlex::TVX_FRAME, 3));
        server->SetFaults(c.faults);
        server->SendMessageString("first", true, tavlexsim::MessageChannel::Data);
        ASSERT_TRUE(enginetest::WaitUntil([&] { return CountText(sink.Seen(), "first") == 1; }, 3000ms));
        const size_t framesBefore = sink.Count(tavlex::TVX_FRAME);
        const uint64_t refusedBefore = c.refused(server->Stats());
        // With 2 refused frames at the baseline, this waits until the server has counted 12, while
        // the tap's frame count must not move.
        ASSERT_TRUE(enginetest::WaitUntil([&] { return c.refused(server->Stats()) >= refusedBefore + 10; }, 3000ms));
        server->SendMessageString("second", true, tavlexsim::MessageChannel::Data);
        ASSERT_TRUE(enginetest::WaitUntil([&] { return CountText(sink.Seen(), "second") == 1; }, 3000ms));
        EXPECT_EQ(sink.Count(tavlex::TVX_FRAME), framesBefore);
        client.Disconnect();
    }
}

TEST_F(RawDatagramTap, NullTurnsItOffAndItSurvivesAChangeOfEngineKind)
{
    auto multicast = nettest::StartSim(true);
    auto unicast = nettest::StartSim(false);
    // A second, independent witness that frames still flow while the tap is off.
    nettest::FrameSink frames;
    TavlexClient client; // multicast engine
    client.SetFrameReceivedCallback(&nettest::FrameSink::OnFrame, nullptr);
    client.SetRawDatagramCallback(&TapSink::OnDatagram, &tap);
    ASSERT_EQ(client.Connect(ParamsFor(*unicast, true)), ResultCode_OK); // now unicast
    ASSERT_TRUE(tap.WaitFor(tavlex::TVX_FRAME, 3));
    EXPECT_EQ(tap.Seen().back().channel, TavlexChannel_Command);

    client.SetRawDatagramCallback(nullptr, &tap);
    // Read right after the call, so the test also demands that no tap call adds a record once the
    // setter has returned.
    const size_t tapped = tap.Seen().size();
    ASSERT_TRUE(frames.WaitForCalls(frames.calls.load() + 10));
    EXPECT_EQ(tap.Seen().size(), tapped);

    client.SetRawDatagramCallback(&TapSink::OnDatagram, &tap);
    ASSERT_EQ(client.Connect(ParamsFor(*multicast, false)), ResultCode_OK); // back to multicast
    // Looks at the newest record, since frames from the unicast part would already satisfy a plain
    // count. A command reply may be the newest for a moment, hence the polling.
    ASSERT_TRUE(enginetest::WaitUntil(
        [&] {
            const auto seen = tap.Seen();
            return !seen.empty() && seen.back().channel == TavlexChannel_Data;
        },
        3000ms));
    client.Disconnect();
}

TEST_F(RawDatagramTap, ExportedFunctionPassesItsContext)
{
    auto server = nettest::StartSim(true);
    TavlexClientHandle_t client = nullptr;
    ASSERT_EQ(Tavlex_Client_Create(&client), ResultCode_OK);
    ASSERT_EQ(Tavlex_Client_SetRawDatagramCallback(client, &TapSink::OnDatagram, &tap), ResultCode_OK);
    const sTavlexClientConnectParams params = ParamsFor(*server, false);
    ASSERT_EQ(Tavlex_Client_Connect(client, &params), ResultCode_OK);
    EXPECT_TRUE(tap.WaitFor(tavlex::TVX_FRAME, 3)); // OnDatagram ignores a null context
    EXPECT_EQ(Tavlex_Client_Destroy(client), ResultCode_OK);
}

// The tap runs under no library lock: a function that calls back into its own client (reads
// the server description, replaces itself) goes on. Were a lock held, the receiving thread
// would wait on itself; the alarm ends such a run instead of letting it hang.
struct ReentrantTap {
    TavlexClient* client = nullptr;
    TapSink* after = nullptr;
    // Incremented on a library thread and read by the test thread.
    std::atomic<int> descriptions{0};
    static void OnDatagram(const sTavlexRawDatagram* d, void* context)
    {
        auto* self = static_cast<ReentrantTap*>(context);
        sServerDescription server{};
        if (self->client->GetServerDescription(&server) == ResultCode_OK)
            ++self->descriptions;
        // Command replies leave this function installed, so it runs again; the first data channel
        // datagram hands over to the plain sink.
        if (d->channel == TavlexChannel_Data)
            self->client->SetRawDatagramCallback(&TapSink::OnDatagram, self->after);
    }
};

TEST_F(RawDatagramTap, RunsUnderNoLibraryLock)
{
    // SIGALRM ends the process by default, so a deadlock becomes a failed run after 30 seconds.
    alarm(30);
    auto server = nettest::StartSim(true);
    TavlexClient client;
    ReentrantTap reentrant;
    reentrant.client = &client;
    reentrant.after = &tap;
    client.SetRawDatagramCallback(&ReentrantTap::OnDatagram, &reentrant);
    ASSERT_EQ(client.Connect(ParamsFor(*server, false)), ResultCode_OK);
    // Only the replacement writes to this sink, so three frames in it prove that the swap made
    // inside the callback took effect.
    EXPECT_TRUE(tap.WaitFor(tavlex::TVX_FRAME, 3)) << "the function that replaced itself is called";
    EXPECT_GT(reentrant.descriptions.load(), 0);
    client.Disconnect();
    // Cancels the alarm, which would otherwise kill whatever test this process runs next.
    alarm(0);
}

} // namespace
