// The unicast engine without sockets: its kind, Exit on an idle engine, and the listener's
// message table fed by hand (requested and streamed frames told apart by source port).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/EngineProbe.h"
#include "../support/LogCapture.h"
#include "FrameBytes.h"
#include "wire/TavlexPacket.h"
#include "engine/UnicastClientCore.h"

using enginetest::LogCapture;
using enginetest::Sender;
using namespace std::chrono_literals;

namespace {

// Opens the engine's protected parts to the tests and stands in for its sockets: datagrams go in
// through Inject, and SetHost supplies what a host reply would have set.
class UnicastProbe : public UnicastClientCore {
public:
    using ClientCore::ClearCommandConfirmation;
    using ClientCore::WaitForCommandConfirmation;

    // Hands a datagram to the listener's checks and table, on a thread the engine takes for
    // its listener.
    void Inject(uint16_t message, const std::vector<uint8_t>& payload, const sockaddr_in& from)
    {
        // The header holds the payload size in 16 bits, so a payload can be at most 65535 bytes.
        mCommandReceivePacket.SetHeader(message, static_cast<uint16_t>(payload.size()));
        if (!payload.empty())
            std::memcpy(mCommandReceivePacket.payload(), payload.data(), payload.size());
        // The id is set on the new thread itself, before the datagram is processed, so the engine
        // sees its own listener calling. The user callback runs on this thread too. The join means
        // a test can read the results as soon as Inject returns.
        std::thread listener([&] {
            mHostListenThreadId = std::this_thread::get_id();
            // The count covers the 4 header bytes as well as the payload.
            ProcessCommandDatagram(4 + payload.size(), from);
        });
        listener.join();
        // A finished thread's id may be given to a later thread; the empty id matches no running
        // one.
        mHostListenThreadId = std::thread::id();
    }
    // As if connected to `address`, whose host reply came from `commandPort`.
    void SetHost(const char* address, uint16_t commandPort, uint8_t major)
    {
        // The port set here decides which frames count as answers: the same port means requested,
        // another port of this address means streamed.
        SetHostSockAddr(Sender(address, commandPort));
        std::lock_guard<std::mutex> lock(mServerMutex);
        const uint32_t ip = enginetest::Ip(address);
        std::memcpy(mServerDescription.hostIP, &ip, 4);
        // A major version of 0 stands for a server whose version is not known yet, and frames are
        // then not unpacked.
        mServerDescription.protocolVersion[0] = major;
        mServerDescription.protocolVersion[1] = 1;
        mServerDescription.clockFrequency = 1000000000;
        mServerDescription.hostPresent = true;
    }
    // Number of the last frame taken as an answer to a request, 0 before the first. Streamed
    // frames leave it alone.
    int CommandFrameNumber() const { return mCommandFrame.frame.frameNumber; }
    bool Pending() const { return mPendingConfirmation; }
    // A thread stays joinable after its function returns until it is joined, so false means never
    // started or already joined.
    bool ThreadsRunning() const
    {
        return mHostListenThread.joinable() || mKeepaliveThread.joinable() || mRoundTripThread.joinable();
    }
    // A best host time of 0 is read as no sample, so an echo fed by a test needs a nonzero host
    // time.
    bool HasClockSample() const
    {
        std::lock_guard<std::mutex> lock(mClockMutex);
        return mClock.BestHost() != 0;
    }
};

// Encoded as version 3.1, which is what SetHost sets for major 3; the two must agree for the frame
// to decode.
std::vector<uint8_t> FramePayload(int32_t frameNumber)
{
    tavlextest::TFrame frame;
    frame.frameNumber = frameNumber;
    return tavlextest::BuildFrame(frame, tavlex::ProtocolVersion{3, 1}).b;
}

struct Delivery {
    int calls = 0;
    int lastFrame = -1;
    void* lastContext = nullptr;
};
// The record is reached through a global so that the context argument is free to be checked for
// itself. OnFrame does not test it for null, so it must be set before a frame is injected.
Delivery* gDelivery = nullptr;
void OnFrame(sFrameOfMocapData* frame, void* context)
{
    ++gDelivery->calls;
    gDelivery->lastFrame = frame->frameNumber;
    gDelivery->lastContext = context;
}

// Gives each test a new engine with OnFrame installed. Members are destroyed in reverse order, so
// log must stay declared before engine to catch lines written while the engine goes away.
struct UnicastDispatch : ::testing::Test {
    LogCapture log; // outlives the engine
    std::unique_ptr<UnicastProbe> engine = std::make_unique<UnicastProbe>();
    Delivery delivery;
    int context = 0;

    void SetUp() override
    {
        gDelivery = &delivery;
        engine->SetUserFrameReceivedCallback(OnFrame, &context);
    }
    void TearDown() override { gDelivery = nullptr; }

    // Tells whether this one datagram answers a waiting request. An earlier confirmation is
    // cleared first, or it would count for this one. Inject has already finished the processing,
    // so a wait of 0 ms only reads the outcome.
    bool Confirms(uint16_t message, const std::vector<uint8_t>& payload, const sockaddr_in& from)
    {
        engine->ClearCommandConfirmation();
        engine->Inject(message, payload, from);
        return engine->WaitForCommandConfirmation(0ms);
    }
};

TEST(UnicastCore, IdleEngineKindAndExit)
{
    UnicastProbe engine;
    EXPECT_FALSE(engine.Internal_IsMulticast());
    EXPECT_FALSE(engine.ThreadsRunning());
    // Exit with nothing to end is refused, and the second call shows that the first changed
    // nothing.
    EXPECT_EQ(engine.Exit(), ResultCode_InvalidOperation);
    EXPECT_EQ(engine.Exit(), ResultCode_InvalidOperation);
    // Destroyed through the base pointer, as its owner does.
    std::unique_ptr<ClientCore> owned(new UnicastClientCore());
    EXPECT_FALSE(owned->Internal_IsMulticast());
    owned.reset();
}

// Address failures end the connect before any socket is opened, each with its line.
TEST(UnicastCore, AddressFailuresLeaveTheEngineIdle)
{
    LogCapture log;
    struct Case {
        const char* local;
        const char* server;
        const char* line;
    };
    // Addresses must be dotted numbers with all four parts: "localhost" is not looked up, and
    // "192.168.1" is not filled up. A null server address appears in the line as an empty string.
    const Case cases[] = {
        {"localhost", "127.0.0.1", "[Client] Unable to find NIC Card Address \"localhost\""},
        {"127.0.0.1", "localhost", "[Client] Unable to convert \"localhost\" to IP Address for Host"},
        {"127.0.0.1", "192.168.1", "[Client] Unable to convert \"192.168.1\" to IP Address for Host"},
        {"127.0.0.1", nullptr, "[Client] Unable to convert \"\" to IP Address for Host"},
    };
    for (const Case& c : cases) {
        UnicastProbe engine;
        // Three cases share most of their line, so each starts from an empty log.
        log.Clear();
        EXPECT_EQ(engine.Initialize(c.local, c.server, 0, 0, nullptr), ResultCode_Network) << c.line;
        EXPECT_TRUE(log.Has(c.line, Verbosity_Error)) << c.line;
        EXPECT_FALSE(engine.ThreadsRunning());
        EXPECT_EQ(engine.Exit(), ResultCode_InvalidOperation);
    }
}

TEST_F(UnicastDispatch, FrameFromTheCommandPortAnswersARequestAndReachesNoCallback)
{
    engine->SetHost("127.0.0.1", 1510, 3);
    // Frame 42 comes from the port the host reply came from, so it confirms the request and is
    // stored, while the user callback is not run.
    EXPECT_TRUE(Confirms(tavlex::TVX_FRAME, FramePayload(42), Sender("127.0.0.1", 1510)));
    EXPECT_EQ(engine->CommandFrameNumber(), 42);
    EXPECT_EQ(delivery.calls, 0);

    // The host reply's port is the one that counts, not the default command port.
    engine->SetHost("127.0.0.1", 4000, 3);
    EXPECT_TRUE(Confirms(tavlex::TVX_FRAME, FramePayload(44), Sender("127.0.0.1", 4000)));
    EXPECT_EQ(engine->CommandFrameNumber(), 44);
    EXPECT_EQ(delivery.calls, 0);

    // A requested frame that does not decode is logged and answers the request as a failure,
    // as on the multicast engine; the published frame stays as it was.
    const std::vector<uint8_t> truncated = {1, 2};
    // Confirming a failure ends the caller's wait; the stored number stays 44 because the bad
    // frame does not replace it.
    EXPECT_TRUE(Confirms(tavlex::TVX_FRAME, truncated, Sender("127.0.0.1", 4000)));
    EXPECT_EQ(engine->CommandFrameNumber(), 44);
    // Counted before the next bad frame is injected, which would add to it.
    EXPECT_EQ(log.Count("[Client] Error unpacking frame of data\n", Verbosity_Debug), 1u);
    // RequestFrame waits on the test's own thread, so the answer has to come from another. It is
    // held back until a confirmation is pending, since one that came before the request would not
    // answer it.
    std::thread answer([this, truncated] {
        enginetest::WaitUntil([&] { return engine->Pending(); }, 2000ms);
        engine->Inject(tavlex::TVX_FRAME, truncated, Sender("127.0.0.1", 4000));
    });
    EXPECT_EQ(engine->RequestFrame(), nullptr);
    answer.join();
    // A null frame alone does not say why; the last error tells a bad frame from other failures.
    EXPECT_EQ(engine->Internal_Health().LastError().Get(), "the frame the server sent did not decode");
}

TEST_F(UnicastDispatch, FrameFromAnotherPortOfTheServerIsStreamed)
{
    engine->SetHost("127.0.0.1", 1510, 3);
    // A streamed frame must not pass for the answer to a request, so it runs the callback but
    // confirms nothing.
    EXPECT_FALSE(Confirms(tavlex::TVX_FRAME, FramePayload(43), Sender("127.0.0.1", 1511)));
    EXPECT_EQ(delivery.calls, 1);
    EXPECT_EQ(delivery.lastFrame, 43);
    EXPECT_EQ(delivery.lastContext, &context);
    EXPECT_EQ(engine->CommandFrameNumber(), 0);

    // From another address: dropped, whatever the port.
    for (uint16_t port : {1510, 1511, 50000})
        EXPECT_FALSE(Confirms(tavlex::TVX_FRAME, FramePayload(99), Sender("127.0.0.2", port)));
    EXPECT_EQ(delivery.calls, 1);
    // One for each port tried, 1510 included: a matching port does not help when the address
    // differs.
    EXPECT_GE(engine->Internal_Counters().otherSourceFrames.load(), 3u);

    // A streamed frame that does not decode is logged and not delivered; the next one is.
    const std::vector<uint8_t> truncated = {1, 2};
    engine->Inject(tavlex::TVX_FRAME, truncated, Sender("127.0.0.1", 1511));
    EXPECT_EQ(log.Count("[Client] Error unpacking frame of data\n", Verbosity_Debug), 1u);
    engine->Inject(tavlex::TVX_FRAME, FramePayload(45), Sender("127.0.0.1", 1511));
    // The count goes from 1 to 2 for frame 45 alone, so the truncated frame before it gave no
    // call.
    EXPECT_EQ(delivery.calls, 2);
    EXPECT_EQ(delivery.lastFrame, 45);

    // Without a callback frames are still taken in, and nothing else happens.
    engine->SetUserFrameReceivedCallback(nullptr, nullptr);
    engine->Inject(tavlex::TVX_FRAME, FramePayload(46), Sender("127.0.0.1", 1511));
    EXPECT_EQ(delivery.calls, 2);
}

TEST_F(UnicastDispatch, NothingIsUnpackedBeforeTheServerVersionIsKnown)
{
    engine->SetHost("127.0.0.1", 1510, 0);
    // Unlike a frame that fails to decode, a frame refused for want of a version does not answer
    // the request. Both ports end in the same warning, hence the count of 2 below.
    EXPECT_FALSE(Confirms(tavlex::TVX_FRAME, FramePayload(1), Sender("127.0.0.1", 1510)));
    EXPECT_FALSE(Confirms(tavlex::TVX_FRAME, FramePayload(2), Sender("127.0.0.1", 1511)));
    EXPECT_FALSE(Confirms(tavlex::TVX_DESCRIPTIONS, std::vector<uint8_t>(4, 0), Sender("127.0.0.1", 1510)));
    EXPECT_EQ(delivery.calls, 0);
    EXPECT_EQ(
        log.Count("[Client] Error unpacking frame of data.  Server version not established.\n", Verbosity_Warning), 2u);
    EXPECT_EQ(
        log.Count("[Client] Error unpacking data descriptions.  Server version not established.\n", Verbosity_Warning),
        1u);
}

TEST_F(UnicastDispatch, RestOfTheTable)
{
    engine->SetHost("127.0.0.1", 1510, 3);
    EXPECT_TRUE(Confirms(tavlex::TVX_RESPONSE, enginetest::Bytes("ok"), Sender("127.0.0.1", 1510)));
    // A request the server does not know is also an answer, so the caller need not wait any
    // longer.
    EXPECT_TRUE(Confirms(tavlex::TVX_UNRECOGNIZED_REQUEST, {}, Sender("127.0.0.1", 1510)));
    EXPECT_FALSE(Confirms(tavlex::TVX_MESSAGESTRING, enginetest::Bytes("hi", false), Sender("127.0.0.1", 1510)));
    EXPECT_TRUE(log.Has("[Client] Received message: hi\n", Verbosity_Debug));
    // The payload carries a name and no version, which is logged as 0.0.0.0.
    EXPECT_FALSE(Confirms(tavlex::TVX_CONNECT, enginetest::Bytes("peer", false), Sender("127.0.0.1", 1510)));
    EXPECT_TRUE(log.Has("TVX_PING: peer, Version 0.0.0.0", Verbosity_Debug));

    // Unlisted message numbers are logged with their sender and size, and confirm nothing.
    for (uint16_t message : {9, 11}) {
        EXPECT_FALSE(Confirms(message, std::vector<uint8_t>(4, 0), Sender("127.0.0.1", 1511)));
        EXPECT_TRUE(log.Has("[Client] Received unrecognized message from 127.0.0.1: Message=" +
                                std::to_string(message) + ", nDataBytes=4",
                            Verbosity_Info));
    }

    // Echo responses feed the clock and never confirm.
    EXPECT_FALSE(Confirms(tavlex::TVX_ECHORESPONSE, enginetest::EchoPayload(engine->Timestamp() - 1000, 777),
                          Sender("127.0.0.1", 1510)));
    // The echo paired host time 777 with a send time 1000 ticks ago, enough for a first clock
    // sample.
    EXPECT_TRUE(engine->HasClockSample());
    // The exact age varies with the run, so it is only bounded from below.
    EXPECT_GT(engine->SecondsSinceHostTimestamp(777), -1.0);
}

} // namespace

namespace {

// The bodies are empty because the test compares only the addresses of these functions.
void NoFrame(sFrameOfMocapData*, void*) {}
void NoState(ConnectionState, const char*, void*) {}
void NoDatagram(const sTavlexRawDatagram*, void*) {}

} // namespace

// The facade's switch of kind hands the new engine the old one's settings as one record: every
// setting arrives, with its context.
TEST(UnicastCore, TakesEverySettingOfTheEngineItReplaces)
{
    // Three separate variables, so a context handed over with the wrong callback shows up as a
    // different address.
    int frameContext = 0, stateContext = 0, rawContext = 0;
    ClientCore multicast;
    multicast.SetUserFrameReceivedCallback(NoFrame, &frameContext);
    multicast.Internal_Health().SetCallback(NoState, &stateContext);
    // An assertion that stops the test: if 250 were refused here, the comparison after the
    // handover would mean nothing.
    ASSERT_EQ(multicast.Internal_Health().SetSilenceMilliseconds(250), ResultCode_OK);
    multicast.SetRawDatagramCallback(NoDatagram, &rawContext);

    UnicastClientCore unicast;
    // Taken before any connect, with both engines idle.
    unicast.TakeSettings(multicast.Settings());
    EXPECT_EQ(unicast.Internal_GetFrameCallback(), &NoFrame);
    EXPECT_EQ(unicast.Internal_GetFrameCallbackContext(), &frameContext);
    EXPECT_EQ(unicast.Internal_Health().Callback(), &NoState);
    EXPECT_EQ(unicast.Internal_Health().CallbackContext(), &stateContext);
    EXPECT_EQ(unicast.Internal_Health().SilenceMilliseconds(), 250);
    EXPECT_EQ(unicast.Internal_RawTap().Callback(), &NoDatagram);
    EXPECT_EQ(unicast.Internal_RawTap().Context(), &rawContext);
}
