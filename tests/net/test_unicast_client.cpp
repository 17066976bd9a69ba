// The unicast engine against the simulated server on loopback: the connect and its log lines,
// streamed and requested frames, keep-alives, frames from a stranger, a server that never
// answers. Each test case runs in a private network namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "NetClientSupport.h"
#include "engine/UnicastClientCore.h"

using enginetest::LogCapture;
using enginetest::WaitUntil;
using namespace std::chrono_literals;
using tavlexsim::SimEvent;

namespace {

class UnicastProbe : public UnicastClientCore {
public:
    // The threads stop before this class's part goes, so none sees the object change type.
    ~UnicastProbe() override { Exit(); }
    const sFrameOfMocapData* CommandFrame() const { return &mCommandFrame.frame; }
    const sFrameOfMocapData* DataFrame() const { return &mDataFrame.frame; }
    int Socket() const { return mCommandSocket; }
    bool ThreadsRunning() const
    {
        return mHostListenThread.joinable() || mKeepaliveThread.joinable() || mRoundTripThread.joinable() ||
               mReadDataThread.joinable();
    }
};

class UnicastClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(nettest::InPrivateNamespace()) << "run through tests/netns-run"; }

    void Start(bool startPaused = false)
    {
        server = nettest::StartSim(false, 0, startPaused);
        ASSERT_TRUE(server->Running());
    }
    int Connect() { return engine->Initialize("127.0.0.1", "127.0.0.1", server->CommandPort(), 0, nullptr); }

    LogCapture log; // outlives the engine
    std::unique_ptr<tavlexsim::SimServer> server;
    nettest::FrameSink sink{&sink};
    std::unique_ptr<UnicastProbe> engine = std::make_unique<UnicastProbe>();
};

TEST_F(UnicastClient, ConnectLogsItsStepsInOrderWithoutADataListener)
{
    Start();
    ASSERT_EQ(Connect(), ResultCode_OK);
    const std::vector<std::string> info = log.InfoLines();
    ASSERT_EQ(info.size(), 4u) << ::testing::PrintToString(info);
    EXPECT_EQ(info[0], "[Client] Initializing using my address: 127.0.0.1");
    EXPECT_EQ(info[1], "[Client] Initializing command listener.");
    EXPECT_EQ(info[2].rfind("[Client] Host information received. (HostApp: TavlexSim  HostVer: 3.0.0.0  HostIP: "
                            "127.0.0.1 (",
                            0),
              0u)
        << info[2];
    EXPECT_EQ(info[3], "[Client] Connected.");
    EXPECT_FALSE(log.Has("[Client] Initializing data listener.", Verbosity_Info));

    // Commands, keep-alives and echo requests all leave the one socket.
    ASSERT_TRUE(server->WaitForCount(SimEvent::EchoRequest, 1, 2000ms));
    ASSERT_TRUE(server->WaitForCount(SimEvent::Keepalive, 1, 2000ms));
    const uint16_t port = server->Records(SimEvent::Connect).at(0).port;
    EXPECT_EQ(server->Records(SimEvent::Keepalive).at(0).port, port);
    EXPECT_EQ(server->Records(SimEvent::EchoRequest).at(0).port, port);
    EXPECT_EQ(server->Records(SimEvent::Validation).at(0).port, port);

    // A second connect is refused and leaves the connection as it was.
    EXPECT_EQ(Connect(), ResultCode_InvalidOperation);
    EXPECT_TRUE(log.Has("[Client] Already initialized.", Verbosity_Warning));
    EXPECT_TRUE(engine->ThreadsRunning());

    EXPECT_EQ(engine->Exit(), ResultCode_OK);
    EXPECT_FALSE(engine->ThreadsRunning());
    EXPECT_EQ(engine->Socket(), -1);
    EXPECT_EQ(engine->Exit(), ResultCode_InvalidOperation);

    // Connecting again works, with a new socket.
    ASSERT_EQ(Connect(), ResultCode_OK);
    EXPECT_EQ(engine->Exit(), ResultCode_OK);
}

TEST_F(UnicastClient, StreamedFramesReachTheCallbackWithItsContext)
{
    Start();
    engine->SetUserFrameReceivedCallback(&nettest::FrameSink::OnFrame, &sink);
    ASSERT_EQ(Connect(), ResultCode_OK);
    ASSERT_TRUE(sink.WaitForCalls(5));
    EXPECT_EQ(sink.wrongContext.load(), 0);
    EXPECT_EQ(sink.lastRecord.load(), engine->DataFrame()); // the engine's own record, every time

    // The clock estimate from the echo exchange makes a fresh frame young.
    ASSERT_TRUE(WaitUntil(
        [&] { return engine->SecondsSinceHostTimestamp(server->HostClock()) > std::numeric_limits<double>::lowest(); },
        3000ms));
    const double age = engine->SecondsSinceHostTimestamp(server->HostClock());
    EXPECT_GT(age, -0.5);
    EXPECT_LT(age, 0.5);

    EXPECT_EQ(engine->Exit(), ResultCode_OK);
    // Once Exit has returned the callback is never called again.
    const int after = sink.calls.load();
    EXPECT_FALSE(sink.WaitForCalls(after + 1, 100ms));
}

TEST_F(UnicastClient, RequestedFrameFillsTheCommandFrameWithoutTheCallback)
{
    Start(true); // nothing streamed: every frame that arrives answers a request
    engine->SetUserFrameReceivedCallback(&nettest::FrameSink::OnFrame, &sink);
    ASSERT_EQ(Connect(), ResultCode_OK);
    const int32_t expected = server->NextFrameNumber();
    for (int i = 0; i < 3; ++i) {
        sFrameOfMocapData* frame = engine->RequestFrame();
        ASSERT_EQ(frame, engine->CommandFrame());
        EXPECT_EQ(frame->frameNumber, expected);
    }
    EXPECT_EQ(server->Count(SimEvent::FrameRequest), 3u);
    EXPECT_EQ(sink.calls.load(), 0);
    EXPECT_EQ(engine->Exit(), ResultCode_OK);
}

TEST_F(UnicastClient, KeepalivesEveryQuarterSecondUntilExit)
{
    Start();
    ASSERT_EQ(Connect(), ResultCode_OK);
    ASSERT_TRUE(server->WaitForCount(SimEvent::Keepalive, 5, 4000ms));
    const auto keepalives = server->Records(SimEvent::Keepalive);
    for (const tavlexsim::SimRecord& record : keepalives) {
        EXPECT_EQ(record.message, 10);
        EXPECT_EQ(record.payloadBytes, 264); // 268 bytes on the wire
        EXPECT_EQ(record.text, "TavlexLib");
    }
    // A sleep never ends early, so n keep-alives span at least n - 1 periods (less a margin
    // for the receive side).
    const auto span = keepalives.back().time - keepalives.front().time;
    EXPECT_GE(span, (keepalives.size() - 1) * 200ms);
    EXPECT_GT(server->Stats().framesSent, 0u);

    EXPECT_EQ(engine->Exit(), ResultCode_OK);
    // One keep-alive may still be on its way; a second would have been sent after Exit.
    const size_t atExit = server->Count(SimEvent::Keepalive);
    EXPECT_FALSE(server->WaitForCount(SimEvent::Keepalive, atExit + 2, 700ms));
}

TEST_F(UnicastClient, FramesFromAnotherAddressAreDropped)
{
    Start();
    tavlexsim::SimFaults faults;
    faults.secondSourceFraction = 1.0; // every streamed frame from 127.0.0.2
    server->SetFaults(faults);
    engine->SetUserFrameReceivedCallback(&nettest::FrameSink::OnFrame, &sink);
    ASSERT_EQ(Connect(), ResultCode_OK);
    ASSERT_TRUE(WaitUntil([&] { return engine->Internal_Counters().otherSourceFrames.load() >= 5; }, 3000ms));
    EXPECT_EQ(sink.calls.load(), 0);
    EXPECT_GT(server->Stats().framesFromSecondSource, 0u);

    // The same stream from the server's own address is delivered.
    server->SetFaults(tavlexsim::SimFaults{});
    EXPECT_TRUE(sink.WaitForCalls(3));
    EXPECT_EQ(engine->Exit(), ResultCode_OK);
}

TEST_F(UnicastClient, ServerThatNeverAnswersFailsTheConnect)
{
    Start();
    tavlexsim::SimFaults faults;
    faults.silent = true;
    server->SetFaults(faults);
    EXPECT_EQ(Connect(), ResultCode_Network);
    EXPECT_TRUE(log.Has("[Client] Timed out while connecting to server.", Verbosity_Error));
    EXPECT_EQ(log.Count("Validation - TVX_PING timeout", Verbosity_Debug), 3u);
    EXPECT_FALSE(engine->ThreadsRunning());
    EXPECT_EQ(engine->Socket(), -1);
    EXPECT_EQ(engine->Exit(), ResultCode_InvalidOperation);
    EXPECT_EQ(server->Count(SimEvent::Keepalive), 0u);
}

TEST_F(UnicastClient, LocalAddressNotOnThisMachineFailsTheSocket)
{
    Start();
    EXPECT_EQ(engine->Initialize("198.51.100.7", "127.0.0.1", server->CommandPort(), 0, nullptr), ResultCode_Network);
    EXPECT_TRUE(log.Has("[Client] Initializing using my address: 198.51.100.7", Verbosity_Info));
    EXPECT_TRUE(log.Has("[Client] Error initializing broadcast socket.", Verbosity_Error));
    EXPECT_EQ(log.CountPrefix("Socket error ", Verbosity_Error), 1u);
    EXPECT_FALSE(engine->ThreadsRunning());
    EXPECT_EQ(server->Count(SimEvent::Connect), 0u);
}

TEST_F(UnicastClient, DestroyedThroughTheBasePointerWhileConnected)
{
    Start();
    std::unique_ptr<ClientCore> owned(new UnicastClientCore());
    ASSERT_EQ(owned->Initialize("127.0.0.1", "127.0.0.1", server->CommandPort(), 0, "not an address"), ResultCode_OK);
    ASSERT_TRUE(server->WaitForCount(SimEvent::Keepalive, 1, 2000ms));
    // The multicast address, not even an address here, is not looked at.
    EXPECT_EQ(log.CountPrefix("[Client] Unable", Verbosity_Error), 0u);
    EXPECT_EQ(log.CountPrefix("[Client] Unable", Verbosity_Warning), 0u);
    owned.reset(); // stops and joins every thread, keep-alive included, before the memory goes
    const size_t atExit = server->Count(SimEvent::Keepalive);
    EXPECT_FALSE(server->WaitForCount(SimEvent::Keepalive, atExit + 2, 700ms));
}

} // namespace
