// A connect that fails part-way, because the system has no thread to give, leaves nothing
// running on either engine: the failure is ResultCode_Internal with its reason, the engine is
// idle (Exit has nothing to end), and the next connect works. Each thread the sequence starts
// is refused in turn. Each test case runs in a private network namespace of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "NetClientSupport.h"
#include "engine/EngineThread.h"
#include "engine/UnicastClientCore.h"

using enginetest::LogCapture;
using namespace std::chrono_literals;

namespace {

class MulticastProbe : public ClientCore {
public:
    ~MulticastProbe() override { Exit(); }
    bool ThreadsRunning() const
    {
        return mHostListenThread.joinable() || mReadDataThread.joinable() || mRoundTripThread.joinable() ||
               mHealth.Running();
    }
    int CommandSocket() const { return mCommandSocket; }
    int DataSocket() const { return mDataSocket; }
};

class UnicastProbe : public UnicastClientCore {
public:
    ~UnicastProbe() override { Exit(); }
    bool ThreadsRunning() const
    {
        return mHostListenThread.joinable() || mKeepaliveThread.joinable() || mRoundTripThread.joinable() ||
               mHealth.Running();
    }
    int CommandSocket() const { return mCommandSocket; }
    int DataSocket() const { return mDataSocket; }
};

struct Case {
    const char* name;
    bool unicast;
    int refusedThread; // 1: command listener, 2: data reader or keep-alive, 3: round-trip timer, 4: health
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ConnectUndo : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { ASSERT_TRUE(nettest::InPrivateNamespace()) << "run through tests/netns-run"; }
    void TearDown() override { tavlex::ThreadStartFailureCountdown() = 0; }

    // What the C boundary does with an exception: it becomes ResultCode_Internal.
    template <typename Engine> int Connect(Engine& engine, const tavlexsim::SimServer& server)
    {
        try {
            return engine.Initialize("127.0.0.1", "127.0.0.1", server.CommandPort(), server.Options().dataPort,
                                     nullptr);
        } catch (...) {
            return ResultCode_Internal;
        }
    }

    template <typename Engine> void Check(Engine& engine)
    {
        const Case& c = GetParam();
        std::unique_ptr<tavlexsim::SimServer> server = nettest::StartSim(!c.unicast);
        ASSERT_TRUE(server->Running());
        nettest::FrameSink sink;
        engine.SetUserFrameReceivedCallback(&nettest::FrameSink::OnFrame, nullptr);

        tavlex::ThreadStartFailureCountdown() = c.refusedThread;
        EXPECT_EQ(Connect(engine, *server), ResultCode_Internal);
        EXPECT_EQ(tavlex::ThreadStartFailureCountdown(), 0) << "the refused thread was not started";
        EXPECT_FALSE(engine.ThreadsRunning());
        EXPECT_EQ(engine.CommandSocket(), -1);
        EXPECT_EQ(engine.DataSocket(), -1);
        EXPECT_NE(engine.Internal_Health().LastError().Get().find("out of threads or memory"), std::string::npos)
            << engine.Internal_Health().LastError().Get();
        EXPECT_NE(engine.Internal_Health().State(), ConnectionState_Connected);
        EXPECT_EQ(log.CountPrefix("[Client] Unable to connect: ", Verbosity_Error), 1u);
        // Never counted as made: there is nothing to disconnect.
        EXPECT_EQ(engine.Exit(), ResultCode_InvalidOperation);

        // The retry connects and streams.
        tavlex::ThreadStartFailureCountdown() = 0;
        ASSERT_EQ(Connect(engine, *server), ResultCode_OK) << engine.Internal_Health().LastError().Get();
        EXPECT_TRUE(sink.WaitForCalls(3));
        EXPECT_EQ(engine.Exit(), ResultCode_OK);
        EXPECT_FALSE(engine.ThreadsRunning());
    }

    LogCapture log;
};

TEST_P(ConnectUndo, AConnectRefusedAThreadLeavesNothingRunningAndTheRetryConnects)
{
    if (GetParam().unicast) {
        UnicastProbe engine;
        Check(engine);
    } else {
        MulticastProbe engine;
        Check(engine);
    }
}

INSTANTIATE_TEST_SUITE_P(EachThreadOfBothEngines, ConnectUndo,
                         ::testing::Values(Case{"MulticastListener", false, 1}, Case{"MulticastDataReader", false, 2},
                                           Case{"MulticastRoundTrip", false, 3}, Case{"MulticastHealth", false, 4},
                                           Case{"UnicastListener", true, 1}, Case{"UnicastKeepalive", true, 2},
                                           Case{"UnicastRoundTrip", true, 3}, Case{"UnicastHealth", true, 4}),
                         [](const ::testing::TestParamInfo<Case>& each) { return std::string(each.param.name); });

} // namespace
