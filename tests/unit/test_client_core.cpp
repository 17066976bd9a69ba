// The multicast engine without sockets: construction, the clock estimate on fixed samples,
// the confirmation hand-over, and the command and data dispatch fed by hand.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/EngineProbe.h"
#include "../support/LogCapture.h"
#include "FrameBytes.h"
#include "TavlexEncoder.h"
#include "TavlexSimWorld.h"
#include "decode/TavlexAlloc.h"
#include "decode/TavlexDescriptionUnpack.h"
#include "TavlexHelper.h"
#include "wire/TavlexPacket.h"

using namespace enginetest;
using namespace std::chrono_literals;

namespace {

constexpr double kNoEstimate = std::numeric_limits<double>::lowest();

struct ClientCoreDispatch : ::testing::Test {
    LogCapture log; // declared first: outlives the engine
    std::unique_ptr<EngineProbe> engine = std::make_unique<EngineProbe>();
};

// ---- Construction and callback slot ----------------------------------------------------------

TEST(ClientCoreState, NewEngineIsIdleWithDefaults)
{
    EngineProbe engine;
    EXPECT_EQ(engine.CommandSocket(), -1);
    EXPECT_EQ(engine.DataSocket(), -1);
    EXPECT_EQ(engine.CommandPort(), 1510);
    EXPECT_EQ(engine.DataPort(), 1511);
    EXPECT_EQ(engine.MulticastAddress().s_addr, Ip("239.255.42.99"));
    EXPECT_EQ(engine.LocalAddress().s_addr, Ip("127.0.0.1"));
    EXPECT_EQ(engine.HostAddress().s_addr, Ip("255.255.255.255"));
    const sServerDescription description = engine.Description();
    const sServerDescription zero{};
    EXPECT_EQ(std::memcmp(&description, &zero, sizeof zero), 0);
    EXPECT_EQ(engine.Internal_GetFrameCallback(), nullptr);
    EXPECT_EQ(engine.HeldDescriptions(), nullptr);
    EXPECT_EQ(engine.SecondsSinceHostTimestamp(12345), kNoEstimate);
    EXPECT_TRUE(engine.Internal_IsMulticast());
    EXPECT_FALSE(engine.ThreadsRunning());
    sServerDescription out;
    EXPECT_EQ(engine.GetServerDescription(&out), ResultCode_Network);
    EXPECT_EQ(engine.Exit(), ResultCode_InvalidOperation);
}

TEST(ClientCoreState, EnginesRecordTheirConstructingThread)
{
    EngineProbe here;
    std::thread::id other;
    std::thread([&] {
        EngineProbe there;
        other = there.MainThreadId();
    }).join();
    EXPECT_EQ(here.MainThreadId(), std::this_thread::get_id());
    EXPECT_NE(here.MainThreadId(), other);
}

void CallbackA(sFrameOfMocapData*, void*) {}

TEST(ClientCoreState, CallbackAndContextRoundTrip)
{
    EngineProbe engine;
    int context = 0;
    EXPECT_EQ(engine.SetUserFrameReceivedCallback(&CallbackA, &context), ResultCode_OK);
    EXPECT_EQ(engine.Internal_GetFrameCallback(), &CallbackA);
    EXPECT_EQ(engine.Internal_GetFrameCallbackContext(), &context);
    EXPECT_EQ(engine.SetUserFrameReceivedCallback(nullptr, nullptr), ResultCode_OK);
    EXPECT_EQ(engine.Internal_GetFrameCallback(), nullptr);
    EXPECT_EQ(engine.Internal_GetFrameCallbackContext(), nullptr);
}

// ---- Wake event --------------------------------------------------------------------------------

TEST(ClientCoreWake, SignalEndsAWaitOnceAndIsConsumed)
{
    tavlex::WakeEvent wake;
    ASSERT_GE(wake.fd(), 0);
    EXPECT_FALSE(wake.SleepFor(1)); // nothing signalled: the timeout
    wake.Signal();
    EXPECT_TRUE(wake.SleepFor(60000)); // returns at once, long before the bound
    EXPECT_FALSE(wake.SleepFor(1));    // consumed
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(wake.WaitReadable(fds[0], 1), tavlex::WakeEvent::WaitResult::Timeout);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(wake.WaitReadable(fds[0], 60000), tavlex::WakeEvent::WaitResult::Readable);
    wake.Signal();
    EXPECT_EQ(wake.WaitReadable(fds[0], 60000), tavlex::WakeEvent::WaitResult::Woken); // a stop comes first
    // Without a descriptor to watch only the signal and the timeout count.
    EXPECT_EQ(wake.WaitReadable(-1, 1), tavlex::WakeEvent::WaitResult::Timeout);
    wake.Signal();
    EXPECT_EQ(wake.WaitReadable(-1, 60000), tavlex::WakeEvent::WaitResult::Woken);
    close(fds[0]);
    close(fds[1]);
}

// ---- Clock estimate on fixed samples ---------------------------------------------------------

TEST(ClientCoreClock, NoEstimateBeforeTheFirstSample)
{
    EngineProbe engine;
    engine.SetHost("127.0.0.1", 3, 1, 1000000000);
    for (uint64_t host : {0ull, 1ull, 500ull, 1ull << 62})
        EXPECT_EQ(engine.SecondsSinceHostTimestampAt(5000, host), kNoEstimate);
}

TEST(ClientCoreClock, MidpointOfTheBestSampleMapsHostTime)
{
    EngineProbe engine;
    engine.SetHost("127.0.0.1", 3, 1, 1000000000);
    engine.AddRoundTripSample(3000, 1000, 500);
    EXPECT_DOUBLE_EQ(engine.SecondsSinceHostTimestampAt(2000 + 1000000000ull, 500), 1.0);
    // A host timestamp half a second later is half a second younger.
    EXPECT_DOUBLE_EQ(engine.SecondsSinceHostTimestampAt(2000 + 1000000000ull, 500 + 500000000ull), 0.5);
}

TEST(ClientCoreClock, ShorterRoundTripReplacesLongerOrEqualWidens)
{
    struct Case {
        uint64_t frequency;
        uint64_t widening;
    };
    for (const Case c : {Case{10000000, 3125}, Case{999999999, 3125}, Case{1000000000, 6250}}) {
        EngineProbe engine;
        engine.SetHost("127.0.0.1", 3, 1, c.frequency);
        engine.AddRoundTripSample(1000000 + 400, 1000000, 77); // round trip 400
        uint64_t request, receive, host;
        engine.AddRoundTripSample(2000000 + 400, 2000000, 88); // equal: widens
        engine.Best(request, receive, host);
        EXPECT_EQ(request, 1000000 - c.widening) << c.frequency;
        EXPECT_EQ(receive, 1000400 + c.widening) << c.frequency;
        EXPECT_EQ(host, 77u);
        engine.AddRoundTripSample(3000000 + 100000, 3000000, 99); // longer: widens again
        engine.Best(request, receive, host);
        EXPECT_EQ(request, 1000000 - 2 * c.widening);
        EXPECT_EQ(host, 77u);
        engine.AddRoundTripSample(4000000 + 300, 4000000, 111); // shorter: replaces
        engine.Best(request, receive, host);
        EXPECT_EQ(request, 4000000u);
        EXPECT_EQ(receive, 4000300u);
        EXPECT_EQ(host, 111u);
    }
}

// A zero host tick rate (short host information) would divide by zero: no estimate instead.
TEST(ClientCoreClock, ZeroHostClockFrequencyGivesNoEstimate)
{
    EngineProbe engine;
    engine.SetHost("127.0.0.1", 3, 1, 0);
    engine.AddRoundTripSample(3000, 1000, 500);
    const double age = engine.SecondsSinceHostTimestampAt(2000 + 1000000000ull, 500);
    EXPECT_EQ(age, kNoEstimate);
    EXPECT_TRUE(std::isfinite(age));
    EXPECT_EQ(engine.SecondsSinceHostTimestamp(500), kNoEstimate);
}

// A clock rate no clock has gives no frame age, and a Warning says why, once per rate and
// connection, however many ages are asked for.
TEST(ClientCoreClock, AClockRateNoClockHasGivesNoAgeAndSaysWhyOnce)
{
    LogCapture log;
    EngineProbe engine;
    const char* why = "[Client] No frame ages: the server says its clock ticks";
    engine.SetHost("127.0.0.1", 3, 1, uint64_t(1) << 63);
    engine.AddRoundTripSample(3000, 1000, 500);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(engine.SecondsSinceHostTimestampAt(2000 + 1000000000ull, 500 + i), kNoEstimate);
    EXPECT_EQ(log.CountPrefix(why, Verbosity_Warning), 1u);
    engine.SetHost("127.0.0.1", 3, 1, 770225478000000000ull); // another such rate: told again
    EXPECT_EQ(engine.SecondsSinceHostTimestampAt(2000 + 1000000000ull, 500), kNoEstimate);
    EXPECT_EQ(log.CountPrefix(why, Verbosity_Warning), 2u);
    engine.SetHost("127.0.0.1", 3, 1, 1000000000000ull); // a terahertz still is a clock
    EXPECT_NEAR(engine.SecondsSinceHostTimestampAt(2000 + 1000000000ull, 500), 1.0, 1e-9);
    EXPECT_EQ(log.CountPrefix(why, Verbosity_Warning), 2u);
}

// The client clock is the monotonic one, and a sample that claims a request sent after it
// was answered is not taken (it would win as the shortest round trip).
TEST(ClientCoreClock, ClientClockIsMonotonicAndNegativeRoundTripsAreIgnored)
{
    EngineProbe engine;
    timespec mono, real;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const uint64_t t = engine.Timestamp();
    clock_gettime(CLOCK_REALTIME, &real);
    const uint64_t monoNs = static_cast<uint64_t>(mono.tv_sec) * 1000000000ull + static_cast<uint64_t>(mono.tv_nsec);
    const uint64_t realNs = static_cast<uint64_t>(real.tv_sec) * 1000000000ull + static_cast<uint64_t>(real.tv_nsec);
    EXPECT_GE(t, monoNs);
    EXPECT_LT(t - monoNs, 1000000000ull);
    // The two clocks are decades apart on any machine that has not been up for decades.
    if (realNs > monoNs + 10000000000ull) {
        EXPECT_LT(t, realNs - 5000000000ull);
    }

    engine.SetHost("127.0.0.1", 3, 1, 1000000000);
    engine.AddRoundTripSample(10000, 9000, 500);  // round trip 1000
    engine.AddRoundTripSample(20000, 25000, 900); // request "after" the answer
    uint64_t request, receive, host;
    engine.Best(request, receive, host);
    EXPECT_EQ(host, 500u);
    EXPECT_EQ(receive - request, 1000u);
}

// An echo response of any size but 16 is dropped, counted and logged; 16 is taken.
// The clock estimate belongs to one server: a new connect starts it afresh, and host
// information with another tick rate throws the old samples away (before, a reconnect to
// another server measured ages against the old server's clock for minutes).
TEST_F(ClientCoreDispatch, ClockEstimateIsResetForANewServerOrTickRate)
{
    const double none = std::numeric_limits<double>::lowest();
    std::vector<uint8_t> hostInfo(279, 0);
    hostInfo[260] = 3;
    auto withRate = [&](uint64_t rate) {
        tavlex::StoreU64(hostInfo.data() + 264, rate);
        return hostInfo;
    };
    engine->SetHost("127.0.0.1", 3, 1, 1000000);
    engine->AddRoundTripSample(3000, 1000, 500);
    ASSERT_NE(engine->SecondsSinceHostTimestampAt(5000, 500), none);

    engine->AskForHostInformation();
    engine->InjectCommand(tavlex::TVX_HOSTINFO, withRate(1000000), Sender("127.0.0.1", 1510));
    EXPECT_NE(engine->SecondsSinceHostTimestampAt(5000, 500), none) << "same tick rate: kept";
    engine->AskForHostInformation();
    engine->InjectCommand(tavlex::TVX_HOSTINFO, withRate(2000000), Sender("127.0.0.1", 1510));
    EXPECT_EQ(engine->SecondsSinceHostTimestampAt(5000, 500), none) << "new tick rate: reset";

    // The answer to an echo sent before the reset was given by the dropped clock: not taken.
    engine->AddRoundTripSample(3000, 1000, 500);
    EXPECT_EQ(engine->SecondsSinceHostTimestampAt(5000, 500), none) << "an echo in flight across the reset";
    const uint64_t t = engine->Timestamp();
    engine->AddRoundTripSample(t + 3000, t + 1000, 500);
    ASSERT_NE(engine->SecondsSinceHostTimestampAt(t + 5000, 500), none);
    // A connect, here one that fails at once on its address, starts without the old estimate.
    EXPECT_EQ(engine->Initialize("localhost", "127.0.0.1", 0, 0, nullptr), ResultCode_Network);
    EXPECT_EQ(engine->SecondsSinceHostTimestampAt(t + 5000, 500), none);
    engine->FinishLookup();
}

// Host information is taken only while the connect (or a health ask) waits for it, and only
// from the port the connect went to; the rest is counted as stale and changes nothing, and the
// command destination never moves (before, an unasked reply from another port of the server
// made the version 2.0, the clock 1 Hz, and moved commands to port 40000).
TEST_F(ClientCoreDispatch, HostInformationNobodyAskedForIsNotAdopted)
{
    engine->SetHost("127.0.0.1", 3, 1, 1000000000);
    std::vector<uint8_t> other(279, 0);
    std::memcpy(other.data(), "Intruder", 9);
    other[260] = 2;
    tavlex::StoreU64(other.data() + 264, 1);
    struct Case {
        const char* name;
        bool asked;
        uint16_t port;
    };
    const Case cases[] = {
        {"unasked, from the command port", false, 1510},
        {"unasked, from another port", false, 40000},
        {"asked, from another port", true, 40000},
    };
    uint64_t stale = engine->Internal_Counters().unaskedReplies.load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asked)
            engine->AskForHostInformation();
        engine->InjectCommand(tavlex::TVX_HOSTINFO, other, Sender("127.0.0.1", c.port));
        const sServerDescription d = engine->Description();
        EXPECT_EQ(d.protocolVersion[0], 3);
        EXPECT_EQ(d.clockFrequency, 1000000000u);
        EXPECT_STREQ(d.hostApp, "");
        EXPECT_EQ(ntohs(engine->HostSockAddr().sin_port), 1510);
        EXPECT_EQ(engine->Internal_Counters().unaskedReplies.load(), ++stale);
        EXPECT_EQ(engine->Pending(), c.asked) << "the waiting connect is not answered by it";
    }
    // The answer the connect waits for, from the port it went to, is taken.
    engine->AskForHostInformation();
    engine->InjectCommand(tavlex::TVX_HOSTINFO, other, Sender("127.0.0.1", 1510));
    EXPECT_STREQ(engine->Description().hostApp, "Intruder");
    EXPECT_FALSE(engine->Pending());
    EXPECT_EQ(engine->Internal_Counters().unaskedReplies.load(), stale);
    engine->FinishLookup();
}

TEST_F(ClientCoreDispatch, EchoResponseOfWrongSizeIsIgnored)
{
    engine->SetHost("127.0.0.1", 3, 1, 1000000000);
    for (size_t size : {0u, 8u, 15u, 17u, 300u}) {
        std::vector<uint8_t> payload(size, 0x11);
        engine->InjectCommand(tavlex::TVX_ECHORESPONSE, payload, Sender("127.0.0.1", 1510));
        uint64_t request, receive, host;
        engine->Best(request, receive, host);
        EXPECT_EQ(request | receive | host, 0u) << size;
        EXPECT_TRUE(log.Has("[Client] Ignoring echo response of " + std::to_string(size) + " bytes (16 expected)",
                            Verbosity_Debug));
    }
    EXPECT_EQ(engine->Internal_Counters().badEchoSize.load(), 5u);
    const uint64_t sent = engine->Timestamp() - 1000;
    engine->InjectCommand(tavlex::TVX_ECHORESPONSE, EchoPayload(sent, 4242), Sender("127.0.0.1", 1510));
    uint64_t request, receive, host;
    engine->Best(request, receive, host);
    EXPECT_EQ(request, sent);
    EXPECT_EQ(host, 4242u);
    EXPECT_FALSE(engine->Confirmed()); // echo responses never confirm
}

// ---- Confirmation hand-over ------------------------------------------------------------------

// The reply is handled by the listener after the clear and before the wait begins: it must be
// the packet the waiter reads, and a later reply must not overwrite it.
TEST_F(ClientCoreDispatch, ReplyBetweenClearAndWaitReachesTheResponsePacket)
{
    engine->SetHost("127.0.0.1", 3, 1);
    engine->InjectCommand(tavlex::TVX_RESPONSE, Bytes("stale"), Sender("127.0.0.1", 1510));
    engine->ClearCommandConfirmation();
    engine->InjectCommand(tavlex::TVX_RESPONSE, Bytes("fresh"), Sender("127.0.0.1", 1510));
    ASSERT_TRUE(engine->WaitForCommandConfirmation(0ms));
    EXPECT_EQ(engine->ResponseText(), std::string("fresh", 6));
    engine->InjectCommand(tavlex::TVX_RESPONSE, Bytes("late"), Sender("127.0.0.1", 1510));
    EXPECT_EQ(engine->ResponseText(), std::string("fresh", 6));
}

TEST_F(ClientCoreDispatch, WaitTimesOutWithoutConfirmation)
{
    engine->ClearCommandConfirmation();
    EXPECT_FALSE(engine->WaitForCommandConfirmation(1ms));
}

// Which command-channel messages confirm a pending exchange (from the server, version known).
TEST_F(ClientCoreDispatch, ConfirmingMessages)
{
    struct Case {
        uint16_t message;
        uint8_t major;
        bool confirms;
    };
    const Case cases[] = {
        {tavlex::TVX_RESPONSE, 3, true},      {tavlex::TVX_UNRECOGNIZED_REQUEST, 3, true},
        {tavlex::TVX_FRAME, 3, true},         {tavlex::TVX_DESCRIPTIONS, 3, true},
        {tavlex::TVX_FRAME, 0, false},        {tavlex::TVX_DESCRIPTIONS, 0, false},
        {tavlex::TVX_ECHORESPONSE, 3, false}, {tavlex::TVX_MESSAGESTRING, 3, false},
        {tavlex::TVX_CONNECT, 3, false},      {9, 3, false},
    };
    for (const Case& c : cases) {
        engine->SetHost("127.0.0.1", c.major, 1, 1000000);
        engine->ClearCommandConfirmation();
        // A frame of garbage still confirms: the unpacking result is not looked at here.
        engine->InjectCommand(c.message, std::vector<uint8_t>(4, 0), Sender("127.0.0.1", 1510));
        EXPECT_EQ(engine->WaitForCommandConfirmation(0ms), c.confirms) << c.message << " v" << int(c.major);
    }
    EXPECT_EQ(
        log.Count("[Client] Error unpacking frame of data.  Server version not established.\n", Verbosity_Warning), 1u);
    EXPECT_EQ(
        log.Count("[Client] Error unpacking data descriptions.  Server version not established.\n", Verbosity_Warning),
        1u);
    EXPECT_TRUE(log.Has("[Client] Received unrecognized command channel message from 127.0.0.1: Message=9, "
                        "nDataBytes=4",
                        Verbosity_Debug));
    engine.reset(); // releases the set that the last description message left
}

// Once the server's address is known, nothing from another address confirms, answers,
// feeds the clock or pushes descriptions.
TEST_F(ClientCoreDispatch, CommandChannelAcceptsOnlyTheServer)
{
    engine->SetHost("198.51.100.1", 3, 1, 1000000);
    const uint16_t messages[] = {tavlex::TVX_RESPONSE,     tavlex::TVX_UNRECOGNIZED_REQUEST, tavlex::TVX_FRAME,
                                 tavlex::TVX_DESCRIPTIONS, tavlex::TVX_ECHORESPONSE,         tavlex::TVX_HOSTINFO};
    for (uint16_t message : messages) {
        engine->ClearCommandConfirmation();
        std::vector<uint8_t> payload = message == tavlex::TVX_ECHORESPONSE ? EchoPayload(engine->Timestamp(), 7)
                                       : message == tavlex::TVX_HOSTINFO   ? std::vector<uint8_t>(279, 1)
                                                                           : std::vector<uint8_t>(8, 0);
        engine->InjectCommand(message, payload, Sender("198.51.100.2", 1510));
        EXPECT_FALSE(engine->WaitForCommandConfirmation(0ms)) << message;
    }
    uint64_t request, receive, host;
    engine->Best(request, receive, host);
    EXPECT_EQ(request | receive | host, 0u);
    EXPECT_EQ(engine->HeldDescriptions(), nullptr);
    EXPECT_EQ(engine->Description().hostApp[0], '\0');
    EXPECT_EQ(engine->Internal_Counters().wrongSender.load(), 5u);
    EXPECT_EQ(engine->Internal_Counters().otherSourceFrames.load(), 1u); // the frame, counted once
    EXPECT_EQ(log.CountPrefix("[Client] Ignoring command channel message from 198.51.100.2", Verbosity_Debug), 5u);
    EXPECT_TRUE(log.Has("[Client] Received ping from another Client.  Ignoring.", Verbosity_Debug));

    engine->ClearCommandConfirmation();
    engine->InjectCommand(tavlex::TVX_RESPONSE, Bytes("ok"), Sender("198.51.100.1", 4000));
    EXPECT_TRUE(engine->WaitForCommandConfirmation(0ms));
}

// A datagram shorter than the header, or announcing more payload than arrived, is dropped on
// both channels before anything reads it.
TEST_F(ClientCoreDispatch, MalformedDatagramsAreDroppedOnEveryChannel)
{
    engine->SetHost("127.0.0.1", 3, 1, 1000000);
    int frames = 0;
    engine->SetUserFrameReceivedCallback([](sFrameOfMocapData*, void* c) { ++*static_cast<int*>(c); }, &frames);
    struct Case {
        int received;  // bytes that arrived
        int announced; // nDataBytes in the header
        const char* line;
    };
    const Case cases[] = {
        {0, 0, "datagram from 127.0.0.1: 0 bytes, shorter than the 4-byte header"},
        {3, 0, "datagram from 127.0.0.1: 3 bytes, shorter than the 4-byte header"},
        {4, 1, "datagram from 127.0.0.1: nDataBytes=1 but only 0 payload bytes arrived"},
        {20, 17, "datagram from 127.0.0.1: nDataBytes=17 but only 16 payload bytes arrived"},
    };
    for (const Case& c : cases) {
        log.Clear();
        const std::vector<uint8_t> payload = EchoPayload(engine->Timestamp(), 5); // 16 bytes of stale data
        engine->ClearCommandConfirmation();
        engine->InjectCommand(tavlex::TVX_RESPONSE, payload, Sender("127.0.0.1", 1510), c.received, c.announced);
        EXPECT_FALSE(engine->WaitForCommandConfirmation(0ms)) << c.received;
        engine->InjectCommand(tavlex::TVX_ECHORESPONSE, payload, Sender("127.0.0.1", 1510), c.received, c.announced);
        engine->InjectData(tavlex::TVX_FRAME, payload, Sender("127.0.0.1", 1511), c.received, c.announced);
        EXPECT_TRUE(log.Has(std::string("[Client] Dropped command channel ") + c.line, Verbosity_Debug)) << c.line;
        EXPECT_TRUE(log.Has(std::string("[Client] Dropped data channel ") + c.line, Verbosity_Debug)) << c.line;
    }
    uint64_t request, receive, host;
    engine->Best(request, receive, host);
    EXPECT_EQ(request | receive | host, 0u);
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(engine->Internal_Counters().malformed.load(), 12u);
}

// Texts from the wire are logged up to the end of their payload, NUL or not; the bytes that
// follow in the buffer (from an earlier datagram) never reach the log.
TEST_F(ClientCoreDispatch, WireTextsEndWithTheirPayload)
{
    engine->SetHost("127.0.0.1", 3, 1);
    engine->InjectCommand(tavlex::TVX_MESSAGESTRING, Bytes("AAAAAAAAAAAAAAAAAAAA"), Sender("127.0.0.1", 1510));
    engine->InjectCommand(tavlex::TVX_MESSAGESTRING, Bytes("hello", false), Sender("127.0.0.1", 1510));
    EXPECT_TRUE(log.Has("[Client] Received message: hello\n", Verbosity_Debug));
    engine->InjectData(tavlex::TVX_MESSAGESTRING, Bytes("BBBBBBBBBBBBBBBBBB"), Sender("127.0.0.1", 1511));
    engine->InjectData(tavlex::TVX_MESSAGESTRING, Bytes("data", false), Sender("127.0.0.1", 1511));
    EXPECT_TRUE(log.Has("[Client] MESSAGESTRING: data\n", Verbosity_Debug));
    // A ping whose name has no NUL and whose version bytes did not arrive.
    engine->InjectCommand(tavlex::TVX_CONNECT, Bytes(std::string(300, 'C')), Sender("127.0.0.1", 1510));
    engine->InjectCommand(tavlex::TVX_CONNECT, Bytes("peer", false), Sender("127.0.0.1", 1510));
    EXPECT_TRUE(log.Has("TVX_PING: peer, Version 0.0.0.0", Verbosity_Debug));
    std::vector<uint8_t> ping(264, 'x');
    ping[256] = 3;
    ping[257] = 1;
    ping[258] = 2;
    ping[259] = 4;
    engine->InjectCommand(tavlex::TVX_CONNECT, ping, Sender("127.0.0.1", 1510));
    EXPECT_TRUE(log.Has("TVX_PING: " + std::string(256, 'x') + ", Version 3.1.2.4", Verbosity_Debug));
}

// ---- Requests --------------------------------------------------------------------------------

TEST_F(ClientCoreDispatch, RequestArgumentEdges)
{
    void* response = reinterpret_cast<void*>(1);
    int bytes = 99;
    EXPECT_EQ(engine->Request("ping", 0, 10, &response, &bytes, false), ResultCode_Network);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(bytes, 0);
    // A negative count of tries is no try.
    response = reinterpret_cast<void*>(1);
    EXPECT_EQ(engine->Request("ping", -3, 10, &response, &bytes, false), ResultCode_Network);
    EXPECT_EQ(response, nullptr);
    EXPECT_FALSE(engine->Pending()); // nothing was sent or armed

    const std::string longest(65534, 'a');
    EXPECT_EQ(engine->Request(longest.c_str(), 0, 10, &response, &bytes, true), ResultCode_Network);
    const std::string tooLong(65535, 'a');
    response = reinterpret_cast<void*>(1);
    EXPECT_EQ(engine->Request(tooLong.c_str(), 3, 10, &response, &bytes, true), ResultCode_InvalidArgument);
    EXPECT_EQ(response, nullptr);
    EXPECT_TRUE(log.Has("[Client] Request: command longer than 65534 characters refused.", Verbosity_Error));
    EXPECT_FALSE(engine->Pending());
}

TEST_F(ClientCoreDispatch, SilentRequestLogsNothing)
{
    void* response = nullptr;
    int bytes = 0;
    EXPECT_EQ(engine->Request("quiet", 0, 10, &response, &bytes, true), ResultCode_Network);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(engine->Request("loud", 0, 10, &response, &bytes, false), ResultCode_Network);
    EXPECT_TRUE(log.Has("[Client] Requesting: loud", Verbosity_Debug));
}

// A listener thread that answers the next exchange once it has been armed.
class Responder {
public:
    Responder(EngineProbe& engine, uint16_t message, std::vector<uint8_t> payload, int answers = 1)
        : mThread([&engine, message, payload, answers] {
              for (int i = 0; i < answers; ++i) {
                  if (!WaitUntil([&] { return engine.Pending(); }, 2000ms))
                      return;
                  engine.InjectCommand(message, payload, Sender("127.0.0.1", 1510));
              }
          })
    {
    }
    ~Responder() { mThread.join(); }

private:
    std::thread mThread;
};

// Injects each message in turn while an exchange is armed: it waits until one is, injects,
// and gives the exchange up to 20 ms to end before the next (bounded: 2 s per message).
class Sequence {
public:
    Sequence(EngineProbe& engine, std::vector<std::pair<uint16_t, std::vector<uint8_t>>> messages)
        : mThread([&engine, messages] {
              for (const auto& m : messages) {
                  if (!WaitUntil([&] { return engine.Pending(); }, 2000ms))
                      return;
                  engine.InjectCommand(m.first, m.second, Sender("127.0.0.1", 1510));
                  WaitUntil([&] { return !engine.Pending(); }, 20ms);
              }
          })
    {
    }
    ~Sequence() { mThread.join(); }

private:
    std::thread mThread;
};

TEST_F(ClientCoreDispatch, RequestResultsByConfirmingMessage)
{
    engine->SetHost("127.0.0.1", 3, 1);
    void* response = nullptr;
    int bytes = 0;
    {
        Responder responder(*engine, tavlex::TVX_RESPONSE, Bytes("done"));
        EXPECT_EQ(engine->Request("cmd", 3, 2000, &response, &bytes, false), ResultCode_OK);
    }
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(bytes, 5);
    EXPECT_STREQ(static_cast<const char*>(response), "done");
    {
        Responder responder(*engine, tavlex::TVX_UNRECOGNIZED_REQUEST, {});
        EXPECT_EQ(engine->Request("cmd", 3, 2000, &response, &bytes, false), ResultCode_Other);
    }
    EXPECT_EQ(response, nullptr);
    EXPECT_TRUE(log.Has("[Client] Server returned TVX_UNRECOGNIZED_REQUEST.", Verbosity_Debug));
    // A frame that arrives while a command waits is not its answer: the response after it is.
    {
        Sequence sequence(*engine,
                          {{tavlex::TVX_FRAME, std::vector<uint8_t>(4, 0)}, {tavlex::TVX_RESPONSE, Bytes("ok")}});
        EXPECT_EQ(engine->Request("cmd", 3, 2000, &response, &bytes, false), ResultCode_OK);
    }
    EXPECT_STREQ(static_cast<const char*>(response), "ok");
    EXPECT_FALSE(log.Has("[Client] internal error processing request.", Verbosity_Debug));
}

// Late replies to earlier exchanges (a short SendMessageAndWait against a slow server leaves
// several) are set aside: a description request right after still gets its set, and the
// command after it its own reply, not the description set.
TEST_F(ClientCoreDispatch, RepliesConfirmOnlyTheExchangeThatAskedForThem)
{
    engine->SetHost("127.0.0.1", 3, 1);
    const std::vector<uint8_t> empty(4, 0); // a set of zero descriptions
    sDataDescriptions* set = nullptr;
    {
        Sequence sequence(*engine, {{tavlex::TVX_RESPONSE, Bytes("late 1")},
                                    {tavlex::TVX_RESPONSE, Bytes("late 2")},
                                    {tavlex::TVX_UNRECOGNIZED_REQUEST, {}},
                                    {tavlex::TVX_DESCRIPTIONS, empty}});
        EXPECT_EQ(engine->GetDataDescriptionList(&set), ResultCode_OK);
    }
    ASSERT_NE(set, nullptr);
    TavlexHelper::FreeDescriptions(set);
    EXPECT_GE(engine->Internal_Counters().unaskedReplies.load(), 3u);
    EXPECT_TRUE(log.Has("[Client] Set aside a reply nobody waits for from 127.0.0.1: Message=3, nDataBytes=7",
                        Verbosity_Debug));

    void* response = nullptr;
    int bytes = 0;
    {
        Sequence sequence(*engine, {{tavlex::TVX_DESCRIPTIONS, empty}, {tavlex::TVX_RESPONSE, Bytes("mine")}});
        EXPECT_EQ(engine->Request("cmd", 3, 2000, &response, &bytes, false), ResultCode_OK);
    }
    EXPECT_STREQ(static_cast<const char*>(response), "mine");
    EXPECT_EQ(engine->HeldDescriptions(), nullptr); // the unasked set was not kept
}

// Description sets: handed out once, replaced ones released, held ones released with the
// engine (the sanitizer build turns a leak or a double release into a failure).
TEST_F(ClientCoreDispatch, DescriptionSetsAreHandedOutOnceAndNeverLeak)
{
    engine->SetHost("127.0.0.1", 3, 1);
    const std::vector<uint8_t> empty(4, 0); // a set of zero descriptions
    // Unasked sets are not kept (nor unpacked).
    engine->InjectCommand(tavlex::TVX_DESCRIPTIONS, empty, Sender("127.0.0.1", 1510));
    EXPECT_EQ(engine->HeldDescriptions(), nullptr);
    EXPECT_EQ(engine->Internal_Counters().unaskedReplies.load(), 1u);

    sDataDescriptions* first = nullptr;
    {
        Responder responder(*engine, tavlex::TVX_DESCRIPTIONS, empty);
        EXPECT_EQ(engine->GetDataDescriptionList(&first), ResultCode_OK);
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(engine->HeldDescriptions(), nullptr);
    // A late duplicate reply: the engine never holds the set handed out, nor a new one.
    engine->InjectCommand(tavlex::TVX_DESCRIPTIONS, empty, Sender("127.0.0.1", 1510));
    EXPECT_EQ(engine->HeldDescriptions(), nullptr);
    sDataDescriptions* second = nullptr;
    {
        Responder responder(*engine, tavlex::TVX_DESCRIPTIONS, empty);
        EXPECT_EQ(engine->GetDataDescriptionList(&second), ResultCode_OK);
    }
    EXPECT_NE(second, first);
    TavlexHelper::FreeDescriptions(first);
    TavlexHelper::FreeDescriptions(second);
    // A set whose request was armed but never collected goes with the engine.
    engine->ClearCommandConfirmation();
    engine->InjectCommand(tavlex::TVX_DESCRIPTIONS, empty, Sender("127.0.0.1", 1510));
    EXPECT_NE(engine->HeldDescriptions(), nullptr);
    engine.reset();
}

// The frame a frame request returned stays as it was until the next exchange: a frame on the
// command channel that nobody asked for is not decoded into it (before, the listener freed its
// marker arrays while the application read them).
TEST_F(ClientCoreDispatch, PolledFrameIsNotRewrittenByAnUnaskedFrame)
{
    engine->SetHost("127.0.0.1", 3, 1);
    auto payload = [](int32_t number, std::vector<float> xyz) {
        tavlextest::TFrame frame;
        frame.frameNumber = number;
        frame.sets.push_back({"Set", std::move(xyz)});
        return tavlextest::BuildFrame(frame, tavlex::ProtocolVersion{3, 1}).b;
    };
    sFrameOfMocapData* polled = nullptr;
    {
        Sequence sequence(*engine, {{tavlex::TVX_FRAME, payload(7, {1, 2, 3, 4, 5, 6})}});
        polled = engine->RequestFrame();
    }
    ASSERT_NE(polled, nullptr);
    ASSERT_EQ(polled->markerSetCount, 1);
    const sMarkerPosition* markers = polled->markerSets[0].markers;
    ASSERT_NE(markers, nullptr);

    engine->InjectCommand(tavlex::TVX_FRAME, payload(8, {9, 9, 9}), Sender("127.0.0.1", 1510));
    EXPECT_EQ(polled->frameNumber, 7);
    EXPECT_EQ(polled->markerSets[0].markerCount, 2);
    EXPECT_EQ(polled->markerSets[0].markers, markers);
    EXPECT_EQ(markers[1][2], 6.0f);
    EXPECT_EQ(engine->Internal_Counters().unaskedReplies.load(), 1u);

    // The next request's answer is the one published then.
    {
        Sequence sequence(*engine, {{tavlex::TVX_FRAME, payload(9, {1, 1, 1})}});
        polled = engine->RequestFrame();
    }
    ASSERT_NE(polled, nullptr);
    EXPECT_EQ(polled->frameNumber, 9);
}

// A frame that answers the request but does not decode is not handed out as a frame: the
// request fails at once with the reason, and the frame polled before stays as it was (before,
// the request returned a record with the new frame's number and the old frame's markers).
TEST_F(ClientCoreDispatch, FrameRequestAnsweredByAnUndecodableFrameFails)
{
    engine->SetHost("127.0.0.1", 3, 1);
    auto payload = [](int32_t number, std::vector<float> xyz) {
        tavlextest::TFrame frame;
        frame.frameNumber = number;
        frame.sets.push_back({"Set", std::move(xyz)});
        return tavlextest::BuildFrame(frame, tavlex::ProtocolVersion{3, 1}).b;
    };
    sFrameOfMocapData* polled = nullptr;
    {
        Sequence sequence(*engine, {{tavlex::TVX_FRAME, payload(7, {1, 2, 3})}});
        polled = engine->RequestFrame();
    }
    ASSERT_NE(polled, nullptr);
    std::vector<uint8_t> cut = payload(999, {4, 5, 6, 7, 8, 9});
    cut.resize(cut.size() - 6); // the frame number reads, the trailer does not
    sFrameOfMocapData* answer = polled;
    {
        Sequence sequence(*engine, {{tavlex::TVX_FRAME, cut}});
        answer = engine->RequestFrame();
    }
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(engine->Internal_Health().LastError().Get(), "the frame the server sent did not decode");
    EXPECT_TRUE(log.Has("[Client] The frame the server sent did not decode.", Verbosity_Error));
    EXPECT_EQ(polled->frameNumber, 7);
    EXPECT_EQ(polled->markerSets[0].markerCount, 1);
    EXPECT_EQ(engine->Internal_Counters().undecodableFrames.load(), 1u);
    // The next good answer is handed out again.
    {
        Sequence sequence(*engine, {{tavlex::TVX_FRAME, payload(1000, {1, 1, 1})}});
        answer = engine->RequestFrame();
    }
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->frameNumber, 1000);
}

TEST_F(ClientCoreDispatch, DescriptionRequestWithoutAnswerFails)
{
    sDataDescriptions* untouched = reinterpret_cast<sDataDescriptions*>(0x1);
    EXPECT_EQ(engine->GetDataDescriptionList(&untouched), ResultCode_Internal);
    EXPECT_EQ(untouched, reinterpret_cast<sDataDescriptions*>(0x1));
    EXPECT_TRUE(log.Has("[Client] Request model definition received no response from server.", Verbosity_Error));
    EXPECT_EQ(engine->RequestFrame(), nullptr);
    EXPECT_TRUE(log.Has("[Client] Timed out while waiting for response.", Verbosity_Error));
}

// A description set the engine cannot hold for want of memory fails the request that asked for
// it (ResultCode_Internal, an Error line, the output untouched): never OK with no list, nor with
// a list cut short that would pass for a server with fewer descriptions. Nothing is kept.
TEST_F(ClientCoreDispatch, DescriptionSetThatCannotBeHeldFailsTheRequest)
{
    engine->SetHost("127.0.0.1", 3, 1);
    tavlexsim::SimWorldConfig scene;
    scene.markerSets = 2;
    scene.rigidBodies = 2;
    scene.skeletons = 1;
    const tavlexsim::SimWorld world(scene);
    const std::vector<uint8_t> bytes = tavlexsim::EncodeDescriptions(world.Descriptions(), {3, 1});
    // The first allocation is the list itself, the next ones its entries and their arrays.
    for (int nth : {1, 2, 3, 5}) {
        SCOPED_TRACE(nth);
        std::thread answer([&] {
            if (!WaitUntil([&] { return engine->Pending(); }, 2000ms))
                return;
            // Armed on the listener thread, which decodes the reply (and ends with it).
            engine->InjectCommandOnListener([nth] { tavlex::AllocationFailureCountdown() = nth; },
                                            tavlex::TVX_DESCRIPTIONS, bytes, Sender("127.0.0.1", 1510));
        });
        sDataDescriptions* untouched = reinterpret_cast<sDataDescriptions*>(0x1);
        EXPECT_EQ(engine->GetDataDescriptionList(&untouched), ResultCode_Internal);
        answer.join();
        EXPECT_EQ(untouched, reinterpret_cast<sDataDescriptions*>(0x1));
        EXPECT_EQ(engine->HeldDescriptions(), nullptr);
        EXPECT_TRUE(log.Has("[Client] Out of memory for the server's data descriptions.", Verbosity_Error));
    }
    // With memory, the same reply gives the whole set.
    sDataDescriptions* set = nullptr;
    {
        Responder responder(*engine, tavlex::TVX_DESCRIPTIONS, bytes);
        EXPECT_EQ(engine->GetDataDescriptionList(&set), ResultCode_OK);
    }
    ASSERT_NE(set, nullptr);
    sDataDescriptions* whole = tavlex::UnpackDataDescriptions(bytes.data(), static_cast<int>(bytes.size()), {3, 1});
    ASSERT_NE(whole, nullptr);
    EXPECT_GE(whole->count, 5);
    EXPECT_EQ(set->count, whole->count);
    TavlexHelper::FreeDescriptions(whole);
    TavlexHelper::FreeDescriptions(set);
}

// ---- Data channel ----------------------------------------------------------------------------

// Frames of another source on the group say nothing of the server: a silent server stays "not
// present", and the reason of the failed connect says that it did not answer.
TEST_F(ClientCoreDispatch, AStrangersFramesDoNotMarkTheServerPresent)
{
    engine->SetHost("127.0.0.1", 3, 1, 0, false);
    tavlextest::TFrame frame;
    frame.frameNumber = 1;
    const std::vector<uint8_t> payload = tavlextest::BuildFrame(frame, tavlex::ProtocolVersion{3, 1}).b;
    for (int i = 0; i < 5; ++i)
        engine->InjectData(tavlex::TVX_FRAME, payload, Sender("127.0.0.2", 1511));
    engine->InjectData(tavlex::TVX_MESSAGESTRING, Bytes("hello"), Sender("127.0.0.2", 1511));
    EXPECT_FALSE(engine->Description().hostPresent);
    EXPECT_EQ(log.CountPrefix("[Client] Host information received.", Verbosity_Info), 0u);
    engine->NoteValidationFailed();
    EXPECT_EQ(engine->Internal_Health().LastError().Get().rfind("no answer from the server at 127.0.0.1:1510", 0), 0u)
        << engine->Internal_Health().LastError().Get();
}

// Before the server has answered there is nothing to be identical to: another address that
// answers the ask with empty host information (an application without a name, versions and clock
// zero) is not taken for the server, neither then nor once the server's own answer has come.
TEST_F(ClientCoreDispatch, AnAnswerBeforeTheServersOwnDoesNotMakeAnotherAddressTheServer)
{
    int delivered = 0;
    engine->SetUserFrameReceivedCallback([](sFrameOfMocapData*, void* count) { ++*static_cast<int*>(count); },
                                         &delivered);
    engine->SetHost("127.0.0.1", 0, 0, 0, false); // the connect waits for the server's answer
    tavlextest::TFrame frame;
    frame.frameNumber = 1;
    const std::vector<uint8_t> payload = tavlextest::BuildFrame(frame, tavlex::ProtocolVersion{3, 1}).b;
    engine->InjectData(tavlex::TVX_FRAME, payload, Sender("127.0.0.2", 1511)); // asks 127.0.0.2
    engine->InjectCommand(tavlex::TVX_HOSTINFO, std::vector<uint8_t>(264, 0), Sender("127.0.0.2", 1510));
    EXPECT_EQ(log.CountPrefix("[Client] 127.0.0.2 answered as the server", Verbosity_Info), 0u);
    engine->SetHost("127.0.0.1", 3, 1, 0, true); // the server's answer
    for (int i = 2; i < 5; ++i) {
        frame.frameNumber = i;
        engine->InjectData(tavlex::TVX_FRAME, tavlextest::BuildFrame(frame, tavlex::ProtocolVersion{3, 1}).b,
                           Sender("127.0.0.2", 1511));
    }
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(log.CountPrefix("[Client] Taking frames from 127.0.0.2", Verbosity_Info), 0u);
}

// A major version the library does not know lays its frames out in a way it cannot know: no
// frame of it is read as a 3.x frame, and the connect says so (before, 9.0 frames were read with
// the 3.x layout and delivered).
TEST_F(ClientCoreDispatch, FramesOfAnUnknownMajorVersionAreNotRead)
{
    int delivered = 0;
    engine->SetUserFrameReceivedCallback([](sFrameOfMocapData*, void* count) { ++*static_cast<int*>(count); },
                                         &delivered);
    tavlextest::TFrame frame;
    frame.frameNumber = 5;
    const std::vector<uint8_t> payload = tavlextest::BuildFrame(frame, tavlex::ProtocolVersion{3, 1}).b;
    for (uint8_t major : {4, 9, 255}) {
        SCOPED_TRACE(static_cast<int>(major));
        log.Clear();
        engine->SetHost("127.0.0.1", major, 0);
        sServerDescription server = engine->Description();
        engine->NoteUnreadableVersion(server);
        const std::string version = "protocol " + std::to_string(major) + ".0";
        EXPECT_EQ(engine->Internal_Health().LastError().Get(),
                  "the server streams " + version +
                      " is not one this library reads (1.x to 3.x): no frame of it is delivered (a newer library "
                      "may read it)");
        EXPECT_EQ(log.CountPrefix("[Client] The server streams " + version, Verbosity_Warning), 1u);
        const uint64_t undecodable = engine->Internal_Counters().undecodableFrames.load();
        engine->InjectData(tavlex::TVX_FRAME, payload, Sender("127.0.0.1", 1511));
        EXPECT_EQ(delivered, 0);
        EXPECT_EQ(engine->Internal_Counters().undecodableFrames.load(), undecodable + 1);
        EXPECT_EQ(log.CountPrefix("[Client] Frame of " + version + " not read: this library reads protocol 1.x to "
                                                                   "3.x.",
                                  Verbosity_Warning),
                  1u);
    }
    // Nor is a polled frame.
    engine->ClearCommandConfirmation();
    engine->InjectCommand(tavlex::TVX_FRAME, payload, Sender("127.0.0.1", 1510));
    EXPECT_TRUE(engine->Pending());
    // 3.x is read as before.
    engine->SetHost("127.0.0.1", 3, 1);
    log.Clear();
    engine->NoteUnreadableVersion(engine->Description());
    EXPECT_EQ(log.CountPrefix("[Client] The server streams", Verbosity_Warning), 0u);
    engine->InjectData(tavlex::TVX_FRAME, payload, Sender("127.0.0.1", 1511));
    EXPECT_EQ(delivered, 1);
}

// A streamed frame is read by the version its datagram was checked against, and a section
// that version lacks is empty: after host information lowers the version from 3.1 to 2.0,
// frames no longer carry the skeletons, labeled markers, plates and devices of the last 3.1
// frame.
TEST_F(ClientCoreDispatch, SectionsAVersionLacksAreEmpty)
{
    struct Seen {
        int frames = 0;
        int skeletons = -1, labeled = -1, plates = -1, devices = -1;
        uint64_t hostTimestamp = 1;
    } seen;
    engine->SetUserFrameReceivedCallback(
        [](sFrameOfMocapData* f, void* c) {
            Seen& s = *static_cast<Seen*>(c);
            ++s.frames;
            s.skeletons = f->skeletonCount;
            s.labeled = f->labeledMarkerCount;
            s.plates = f->forcePlateCount;
            s.devices = f->deviceCount;
            s.hostTimestamp = f->hostTimestamps[0];
        },
        &seen);
    tavlextest::TFrame full;
    full.frameNumber = 1;
    full.skeletons.push_back({5, {tavlextest::TBody{1, {0, 0, 0, 0, 0, 0, 1}, 0, 0, 0}}});
    full.labeled.push_back({3, 1, 2, 3, 0, 0, 0});
    full.plates.push_back({1, {{1.0f}}});
    full.devices.push_back({2, {{2.0f}}});
    full.host[0] = 77;
    engine->SetHost("127.0.0.1", 3, 1);
    engine->InjectData(tavlex::TVX_FRAME, tavlextest::BuildFrame(full, tavlex::ProtocolVersion{3, 1}).b,
                       Sender("127.0.0.1", 1511));
    ASSERT_EQ(seen.frames, 1);
    ASSERT_EQ(seen.skeletons + seen.labeled + seen.plates + seen.devices, 4);
    ASSERT_EQ(seen.hostTimestamp, 77u);

    std::vector<uint8_t> hostInfo(279, 0);
    hostInfo[260] = 2; // protocol 2.0
    engine->AskForHostInformation();
    engine->InjectCommand(tavlex::TVX_HOSTINFO, hostInfo, Sender("127.0.0.1", 1510));
    ASSERT_EQ(engine->Description().protocolVersion[0], 2);
    tavlextest::TFrame plain;
    plain.frameNumber = 2;
    engine->InjectData(tavlex::TVX_FRAME, tavlextest::BuildFrame(plain, tavlex::ProtocolVersion{2, 0}).b,
                       Sender("127.0.0.1", 1511));
    ASSERT_EQ(seen.frames, 2);
    EXPECT_EQ(seen.skeletons, 0);
    EXPECT_EQ(seen.labeled, 0);
    EXPECT_EQ(seen.plates, 0);
    EXPECT_EQ(seen.devices, 0);
    EXPECT_EQ(seen.hostTimestamp, 0u);
    engine->FinishLookup();
}

// Each refusal is counted once, under its own figure, on every channel: a stranger's datagram
// is a wrong sender, a frame of another source is another source, and neither is taken off the
// other. Every figure only grows during a connection and starts at 0 at the next one, whatever
// the mix that came before.
TEST_F(ClientCoreDispatch, EachRefusalIsCountedOnceAndNoFigureGoesBackwards)
{
    engine->SetHost("127.0.0.1", 3, 1);
    const std::vector<uint8_t> frame = tavlextest::BuildFrame(tavlextest::TFrame{}, tavlex::ProtocolVersion{3, 1}).b;
    auto stranger = [&] { engine->InjectData(tavlex::TVX_MESSAGESTRING, Bytes("noise"), Sender("127.0.0.3", 1511)); };
    // While the server streams, a second source's frames are dropped.
    auto secondSource = [&] {
        engine->InjectData(tavlex::TVX_FRAME, frame, Sender("127.0.0.1", 1511));
        engine->InjectData(tavlex::TVX_FRAME, frame, Sender("127.0.0.2", 1511));
    };
    auto read = [&] {
        sTavlexClientStatistics s;
        EXPECT_EQ(engine->GetStatistics(&s), ResultCode_OK);
        return s;
    };
    for (int i = 0; i < 20; ++i)
        stranger();
    sTavlexClientStatistics s = read();
    EXPECT_EQ(s.refusedWrongSender, 20u);
    EXPECT_EQ(s.refusedOtherSource, 0u);
    for (int i = 0; i < 30; ++i) {
        secondSource();
        const sTavlexClientStatistics next = read();
        EXPECT_EQ(next.refusedWrongSender, 20u) << i;
        EXPECT_EQ(next.refusedOtherSource, s.refusedOtherSource + 1) << i;
        s = next;
    }
    // A stranger's frame on the command channel is another source too, and only that.
    engine->InjectCommand(tavlex::TVX_FRAME, frame, Sender("127.0.0.2", 1510));
    engine->InjectCommand(tavlex::TVX_RESPONSE, Bytes("ok"), Sender("127.0.0.2", 1510));
    s = read();
    EXPECT_EQ(s.refusedWrongSender, 21u);
    EXPECT_EQ(s.refusedOtherSource, 31u);
    double total = 0;
    EXPECT_EQ(engine->GetStatistic(TavlexStatistic_RefusedTotal, &total), ResultCode_OK);
    EXPECT_EQ(total, 52.0);

    // The next connection starts from 0 and counts only what it saw.
    engine->ResetHealthFigures();
    for (int i = 0; i < 40; ++i)
        secondSource();
    s = read();
    EXPECT_EQ(s.refusedWrongSender, 0u);
    EXPECT_EQ(s.refusedOtherSource, 40u);
    stranger();
    EXPECT_EQ(read().refusedWrongSender, 1u);
}

// The frame statistics have one writer, the thread that delivers frames: they start afresh
// before that thread runs, not when the connection is told Connected, by when frames may
// already be delivered. Frames delivered in between are counted like every other.
TEST_F(ClientCoreDispatch, FramesDeliveredBeforeConnectedAreInTheStatistics)
{
    engine->ResetHealthFigures();
    engine->SetHost("127.0.0.1", 3, 1);
    for (int32_t n = 1; n <= 3; ++n) {
        tavlextest::TFrame frame;
        frame.frameNumber = n;
        engine->InjectData(tavlex::TVX_FRAME, tavlextest::BuildFrame(frame, tavlex::ProtocolVersion{3, 1}).b,
                           Sender("127.0.0.1", 1511));
    }
    engine->StartHealth("multicast");
    sTavlexClientStatistics s;
    ASSERT_EQ(engine->GetStatistics(&s), ResultCode_OK);
    EXPECT_EQ(s.framesDelivered, 3u);
    EXPECT_EQ(s.lastFrameNumber, 3);
    EXPECT_EQ(s.framesPerSecond, 3.0);
    engine->Exit();
    engine->FinishLookup();
}

// A clock that moves on a microsecond at each reading, from where a test puts it.
std::atomic<uint64_t> gSteppingClock{0};
uint64_t SteppingClock() { return gSteppingClock.fetch_add(1000) + 1000; }

// The frame that switches the stream to the address that answered as the server is timed by its
// one reading of the clock throughout, the switch included. A raw datagram function that takes
// longer than the silence time (a capture written to a slow disk) lets the health check pass
// between the switch and the frame's delivery; with the switch timed after the frame's arrival,
// the silence then ended before it began, and the reason told read "frames again after
// 18446744073.7 s of silence".
TEST_F(ClientCoreDispatch, AFrameThatSwitchesTheSourceIsTimedByItsOneReading)
{
    struct Told {
        std::vector<std::string> reasons;
        EngineProbe* engine = nullptr;
        bool slowTapDone = false;
    } told;
    told.engine = engine.get();
    gSteppingClock = 10000000000ull;
    engine->SetTimeSource(&SteppingClock);
    tavlex::ConnectionHealth& health = engine->Internal_Health();
    ASSERT_EQ(health.SetSilenceMilliseconds(3000), ResultCode_OK);
    health.SetCallback(
        [](ConnectionState, const char* reason, void* context) { static_cast<Told*>(context)->reasons.push_back(reason); },
        &told);
    engine->SetHost("127.0.0.1", 3, 1);
    engine->ResetHealthFigures();
    health.StartPolled(engine->Timestamp(), "connected", [] {});
    auto frameOf = [](int32_t number) {
        tavlextest::TFrame frame;
        frame.frameNumber = number;
        return tavlextest::BuildFrame(frame, tavlex::ProtocolVersion{3, 1}).b;
    };
    for (int32_t n = 1; n <= 5; ++n) {
        engine->InjectData(tavlex::TVX_FRAME, frameOf(n), Sender("127.0.0.1", 1511));
        gSteppingClock += 10000000ull;
    }
    health.Poll(engine->Timestamp());

    // The server's address falls silent for longer than the source preference waits, not as
    // long as the health check does; 127.0.0.2 has answered as the server.
    engine->SetSourceAnswered("127.0.0.2");
    gSteppingClock += 1500000000ull;
    engine->SetRawDatagramCallback(
        [](const sTavlexRawDatagram*, void* context) {
            Told& t = *static_cast<Told*>(context);
            if (t.slowTapDone)
                return;
            t.slowTapDone = true;
            gSteppingClock += 3500000000ull; // longer than the silence time
            t.engine->Internal_Health().Poll(t.engine->Timestamp());
        },
        &told);
    for (int32_t n = 6; n <= 8; ++n) {
        engine->InjectData(tavlex::TVX_FRAME, frameOf(n), Sender("127.0.0.2", 1511));
        gSteppingClock += 10000000ull;
        health.Poll(engine->Timestamp());
    }
    ASSERT_TRUE(told.slowTapDone);
    EXPECT_EQ(log.CountPrefix("[Client] Taking frames from 127.0.0.2", Verbosity_Info), 1u);
    // Every duration a reason names is one this test let pass (seconds, not centuries).
    for (const std::string& reason : told.reasons) {
        SCOPED_TRACE(reason);
        for (size_t at = reason.find(" s"); at != std::string::npos; at = reason.find(" s", at + 1)) {
            size_t begin = at;
            while (begin > 0 && (std::isdigit(static_cast<unsigned char>(reason[begin - 1])) || reason[begin - 1] == '.'))
                --begin;
            if (begin == at)
                continue;
            EXPECT_LT(std::stod(reason.substr(begin, at - begin)), 10.0);
        }
    }
    health.StopPolled("done", engine->Timestamp());
}

TEST_F(ClientCoreDispatch, DataChannelChecksSenderAndLogsOddities)
{
    engine->SetHost("127.0.0.1", 3, 1, 1000000, false);
    int frames = 0;
    engine->SetUserFrameReceivedCallback([](sFrameOfMocapData*, void* c) { ++*static_cast<int*>(c); }, &frames);
    engine->InjectData(tavlex::TVX_MESSAGESTRING, Bytes("stranger"), Sender("127.0.0.2", 1511));
    EXPECT_TRUE(log.Has("[Client] Ignoring packet from 127.0.0.2", Verbosity_Debug));
    EXPECT_FALSE(engine->Description().hostPresent);
    engine->InjectData(42, std::vector<uint8_t>(3, 0), Sender("127.0.0.1", 1511));
    EXPECT_TRUE(engine->Description().hostPresent); // the first datagram from the server marks it present
    EXPECT_EQ(log.CountPrefix("[Client] Host information received.", Verbosity_Info), 1u);
    EXPECT_TRUE(log.Has("[Client] Received unrecognized data channel message from 127.0.0.1: Message=42, "
                        "nDataBytes=3",
                        Verbosity_Debug));
    // A frame that does not decode is not delivered.
    engine->InjectData(tavlex::TVX_FRAME, std::vector<uint8_t>(2, 0), Sender("127.0.0.1", 1511));
    EXPECT_TRUE(log.Has("[Client] Error unpacking frame of data\n", Verbosity_Debug));
    engine->SetHost("127.0.0.1", 0, 0, 0, true);
    engine->InjectData(tavlex::TVX_FRAME, std::vector<uint8_t>(8, 0), Sender("127.0.0.1", 1511));
    EXPECT_TRUE(
        log.Has("[Client] Error unpacking frame of data.  Server version not established.\n", Verbosity_Warning));
    EXPECT_EQ(frames, 0);
    const size_t before = log.Lines().size();
    engine->InjectData(tavlex::TVX_HOSTINFO, std::vector<uint8_t>(264, 0), Sender("127.0.0.1", 1511));
    engine->InjectData(tavlex::TVX_CONNECT, std::vector<uint8_t>(264, 0), Sender("127.0.0.1", 1511));
    EXPECT_EQ(log.Lines().size(), before);
}

} // namespace
