// Connection health against simulated servers on loopback: the states told, in order, through a
// connect, a pause, a resume, a restart on the same and on another protocol version (frames
// decode rightly after each) and a disconnect, by multicast and by unicast; statistics that
// match what the server's fault switches did; the reason of each connect failure; a connect
// without a data channel. Each test case runs in a private network namespace of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetClientSupport.h"
#include "TavlexCAPI.h"
#include "TavlexClient.h"

using enginetest::LogCapture;
using enginetest::WaitUntil;
using namespace std::chrono_literals;
using tavlexsim::SimServer;
using tavlexsim::SimServerOptions;

namespace {

// What the state function was told, and on which thread.
struct StateLog {
    std::mutex mutex;
    std::vector<ConnectionState> states;
    std::vector<std::string> reasons;
    std::thread::id testThread = std::this_thread::get_id();
    int onTestThread = 0;

    static void OnState(ConnectionState state, const char* reason, void* context)
    {
        auto* self = static_cast<StateLog*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->states.push_back(state);
        self->reasons.push_back(reason ? reason : "(null)");
        if (std::this_thread::get_id() == self->testThread)
            ++self->onTestThread;
    }
    std::vector<ConnectionState> States()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
    std::string Reason(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return i < reasons.size() ? reasons[i] : "";
    }
    // Waits until `count` states were told and the last is `state`.
    bool WaitFor(size_t count, ConnectionState state, std::chrono::milliseconds timeout = 3000ms)
    {
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return states.size() >= count && states[count - 1] == state;
            },
            timeout);
    }
};

// The last frame's figures that show whether it decoded rightly, copied on the library thread.
struct LastFrame {
    std::mutex mutex;
    int calls = 0;
    int32_t number = 0;
    int rigidBodies = 0;
    float x = 0, y = 0, z = 0;

    static void OnFrame(sFrameOfMocapData* frame, void* context)
    {
        auto* self = static_cast<LastFrame*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->calls;
        self->number = frame->frameNumber;
        self->rigidBodies = frame->rigidBodyCount;
        if (frame->rigidBodyCount > 0) {
            self->x = frame->rigidBodies[0].x;
            self->y = frame->rigidBodies[0].y;
            self->z = frame->rigidBodies[0].z;
        }
    }
    int Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

SimServerOptions Options(bool multicast, uint16_t commandPort, tavlexsim::ProtocolVersion protocol)
{
    SimServerOptions options;
    options.multicast = multicast;
    options.commandPort = commandPort;
    options.answerBroadcasts = false;
    options.frameRate = 200.0;
    options.protocol = protocol;
    return options;
}

std::unique_ptr<SimServer> Start(const SimServerOptions& options)
{
    auto server = std::make_unique<SimServer>(options);
    EXPECT_TRUE(server->Start()) << server->LastError();
    return server;
}

sTavlexClientConnectParams ParamsFor(uint16_t commandPort, bool unicast)
{
    sTavlexClientConnectParams params;
    params.connectionType = unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
    params.commandPort = commandPort;
    params.hostAddress = "127.0.0.1";
    params.interfaceAddress = "127.0.0.1";
    return params;
}

// The frame the server sent under this number, as its scene makes it, against what was decoded.
void ExpectDecodedRightly(LastFrame& last, const SimServer& server)
{
    // A few more frames, so the one compared is surely from this server.
    const int before = last.Calls();
    ASSERT_TRUE(WaitUntil([&] { return last.Calls() >= before + 5; }, 3000ms));
    std::lock_guard<std::mutex> lock(last.mutex);
    const tavlexsim::SimWorldConfig scene = server.SceneConfig();
    ASSERT_GE(last.number, scene.firstFrameNumber);
    const tavlexsim::SimFrame expected =
        tavlexsim::SimWorld(scene).FrameAt(static_cast<uint64_t>(last.number - scene.firstFrameNumber));
    ASSERT_EQ(last.rigidBodies, static_cast<int>(expected.rigidBodies.size()));
    EXPECT_FLOAT_EQ(last.x, expected.rigidBodies[0].x);
    EXPECT_FLOAT_EQ(last.y, expected.rigidBodies[0].y);
    EXPECT_FLOAT_EQ(last.z, expected.rigidBodies[0].z);
}

class ConnectionHealthTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(nettest::InPrivateNamespace()) << "run through tests/netns-run"; }
    LogCapture log; // outlives the clients
};

class ConnectionStates : public ConnectionHealthTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConnectionStates, EachStateInOrderThroughPauseRestartsAndDisconnect)
{
    const bool unicast = GetParam();
    using S = ConnectionState;
    auto server = Start(Options(!unicast, 0, {3, 1}));
    const uint16_t port = server->CommandPort();
    StateLog states;
    LastFrame last;
    {
        TavlexClient client;
        client.SetConnectionStateCallback(&StateLog::OnState, &states);
        client.SetFrameReceivedCallback(&LastFrame::OnFrame, &last);
        ASSERT_EQ(client.SetSilenceTime(300), ResultCode_OK);
        ASSERT_EQ(client.Connect(ParamsFor(port, unicast)), ResultCode_OK);
        ASSERT_TRUE(states.WaitFor(2, S::ConnectionState_Streaming));
        EXPECT_EQ(states.Reason(0).rfind("127.0.0.1:" + std::to_string(port) + ", TavlexSim 3.0.0.0, protocol 3.1, " +
                                             (unicast ? "unicast to 127.0.0.1" : "multicast 239.255.42.99:1511"),
                                         0),
                  0u)
            << states.Reason(0);

        // Pause and resume.
        void* reply = nullptr;
        int replyBytes = 0;
        ASSERT_EQ(client.SendMessageAndWait("Pause", &reply, &replyBytes), ResultCode_OK);
        ASSERT_TRUE(states.WaitFor(3, S::ConnectionState_Silent));
        ASSERT_EQ(client.SendMessageAndWait("Resume", &reply, &replyBytes), ResultCode_OK);
        ASSERT_TRUE(states.WaitFor(4, S::ConnectionState_Resumed));
        ExpectDecodedRightly(last, *server);

        // The server restarts on the same version: numbering begins anew, nothing changed.
        server.reset();
        ASSERT_TRUE(states.WaitFor(5, S::ConnectionState_Silent));
        server = Start(Options(!unicast, port, {3, 1}));
        ASSERT_TRUE(states.WaitFor(6, S::ConnectionState_Resumed));
        ExpectDecodedRightly(last, *server);

        // And on another version: told, adopted, and frames decode under it.
        server.reset();
        ASSERT_TRUE(states.WaitFor(7, S::ConnectionState_Silent));
        server = Start(Options(!unicast, port, {2, 5}));
        ASSERT_TRUE(states.WaitFor(9, S::ConnectionState_Resumed));
        EXPECT_EQ(states.Reason(7), "protocol 3.1 -> 2.5");
        ExpectDecodedRightly(last, *server);
        sServerDescription description;
        ASSERT_EQ(client.GetServerDescription(&description), ResultCode_OK);
        EXPECT_EQ(description.protocolVersion[0], 2);
        EXPECT_EQ(description.protocolVersion[1], 5);
        sTavlexClientStatistics statistics;
        ASSERT_EQ(client.GetStatistics(&statistics), ResultCode_OK);
        EXPECT_EQ(statistics.state, S::ConnectionState_Resumed);
        EXPECT_GE(statistics.hostInfoRequests, 3u);
        EXPECT_EQ(statistics.refusedUndecodable, 0u);
        // The first frame after each of the three silences waited for the answer and was dropped.
        EXPECT_GE(statistics.refusedAwaitingHost, 3u);
        // A 2.x server answers no echo: no round trip of the 3.1 server is shown as its own.
        EXPECT_EQ(statistics.lastRoundTripSeconds, 0.0);
        EXPECT_EQ(statistics.bestRoundTripSeconds, 0.0);

        ASSERT_EQ(client.Disconnect(), ResultCode_OK);
        // Told before Disconnect returns; nothing after it.
        const std::vector<S> expected = {S::ConnectionState_Connected, S::ConnectionState_Streaming,
                                         S::ConnectionState_Silent,    S::ConnectionState_Resumed,
                                         S::ConnectionState_Silent,    S::ConnectionState_Resumed,
                                         S::ConnectionState_Silent,    S::ConnectionState_ServerChanged,
                                         S::ConnectionState_Resumed,   S::ConnectionState_Disconnected};
        EXPECT_EQ(states.States(), expected);
    }
    EXPECT_EQ(states.States().size(), 10u);
    EXPECT_EQ(states.onTestThread, 0); // every state on a library thread
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ConnectionStates, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Unicast" : "Multicast";
                         });

TEST_F(ConnectionHealthTest, TheRoundTripTimerRunsAgainWhenTheServerComesBackOnAVersionThatEchoes)
{
    auto server = Start(Options(true, 0, {2, 5}));
    const uint16_t port = server->CommandPort();
    StateLog states; // outlives the client, which tells it Disconnected
    TavlexClient client;
    ASSERT_EQ(client.SetSilenceTime(200), ResultCode_OK);
    client.SetConnectionStateCallback(&StateLog::OnState, &states);
    ASSERT_EQ(client.Connect(ParamsFor(port, false)), ResultCode_OK);
    ASSERT_TRUE(states.WaitFor(2, ConnectionState_Streaming));

    server.reset();
    ASSERT_TRUE(states.WaitFor(3, ConnectionState_Silent));
    server = Start(Options(true, port, {3, 1}));
    ASSERT_TRUE(states.WaitFor(5, ConnectionState_Resumed));
    // Echo requests reach the new server, and their replies give frames an age again.
    EXPECT_TRUE(server->WaitForCount(tavlexsim::SimEvent::EchoRequest, 2, 3000ms));
    sTavlexClientStatistics statistics{};
    EXPECT_TRUE(WaitUntil(
        [&] {
            client.GetStatistics(&statistics);
            return statistics.frameAgeSamples > 10;
        },
        3000ms));
    EXPECT_GT(statistics.echoReplies, 0u);
    EXPECT_GT(statistics.frameAgeP50Seconds, 0.0);
    EXPECT_LT(statistics.frameAgeP99Seconds, 1.0);
    EXPECT_LE(statistics.bestRoundTripSeconds, statistics.lastRoundTripSeconds);
}

// ---- Statistics against the server's fault switches -------------------------------------------------

struct FaultCase {
    const char* name;
    bool unicast;
    tavlexsim::SimFaults faults;
};
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class StatisticsUnderFaults : public ConnectionHealthTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(StatisticsUnderFaults, MatchWhatTheServerDid)
{
    const FaultCase& c = GetParam();
    // Paused while the client connects, so what the server counts from here is what the
    // client's figures (which start at the connect) should show.
    SimServerOptions options = Options(!c.unicast, 0, {3, 1});
    options.startPaused = true;
    auto server = Start(options);
    TavlexClient client;
    ASSERT_EQ(client.Connect(ParamsFor(server->CommandPort(), c.unicast)), ResultCode_OK);
    server->SetFaults(c.faults);
    void* reply = nullptr;
    int replyBytes = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(client.SendMessageAndWait("FrameRate", &reply, &replyBytes), ResultCode_OK);
    const tavlexsim::SimStats before = server->Stats();
    server->Resume();
    ASSERT_TRUE(WaitUntil([&] { return server->Stats().framesProduced >= before.framesProduced + 300; }, 5000ms));
    server->Pause();
    // Everything sent has arrived when the figures stop moving.
    sTavlexClientStatistics statistics{};
    uint64_t seen = ~0ull;
    ASSERT_TRUE(WaitUntil(
        [&] {
            client.GetStatistics(&statistics);
            const uint64_t now = statistics.framesDelivered + statistics.refusedUndecodable +
                                 statistics.refusedOtherSource + statistics.refusedMalformed +
                                 statistics.refusedAwaitingHost;
            const bool still = now == seen;
            seen = now;
            std::this_thread::sleep_for(50ms);
            return still;
        },
        5000ms));
    tavlexsim::SimStats sent = server->Stats();
    sent.framesSent -= before.framesSent;
    sent.framesDropped -= before.framesDropped;
    sent.framesMalformed -= before.framesMalformed;
    sent.framesFromSecondSource -= before.framesFromSecondSource;

    // Every frame the server put out is delivered or refused for a reason.
    const uint64_t frames = statistics.framesDelivered + statistics.refusedUndecodable + statistics.refusedOtherSource +
                            statistics.refusedMalformed + statistics.refusedAwaitingHost;
    EXPECT_EQ(frames, sent.framesSent);
    EXPECT_EQ(statistics.refusedOtherSource, sent.framesFromSecondSource);
    EXPECT_EQ(statistics.kernelDrops, 0u);
    // Lost frames show as gaps, except those lost after the last one that arrived; so do the
    // frames held back (and dropped) while a run of undecodable ones is asked about.
    EXPECT_LE(statistics.frameGaps, sent.framesDropped + sent.framesFromSecondSource + sent.framesMalformed +
                                        statistics.refusedAwaitingHost);
    if (c.faults.dropFraction > 0) {
        EXPECT_GT(statistics.frameGaps, 0u);
        EXPECT_GE(statistics.frameGaps + 8, sent.framesDropped);
    }
    if (c.faults.malformed == tavlexsim::MalformedFrame::BadCount) {
        EXPECT_GT(statistics.refusedUndecodable, 0u);
        // Frames held back while a run of failures is asked about are not decoded at all.
        EXPECT_LE(statistics.refusedUndecodable, sent.framesMalformed);
        EXPECT_GE(statistics.refusedUndecodable + statistics.refusedAwaitingHost, sent.framesMalformed);
    } else if (c.faults.malformed != tavlexsim::MalformedFrame::None) {
        EXPECT_EQ(statistics.refusedMalformed, sent.framesMalformed);
    }
    if (c.faults.secondSourceFraction > 0) {
        EXPECT_GT(statistics.frameGaps, 0u);
        EXPECT_GE(statistics.frameGaps + 8, sent.framesFromSecondSource);
    }
    // Each of the three commands was answered once more than asked.
    EXPECT_EQ(statistics.refusedStaleReply, 3u * static_cast<uint64_t>(c.faults.duplicateReplies));
    EXPECT_EQ(statistics.refusedWrongSender, 0u);
    EXPECT_GT(statistics.framesPerSecond, 0.0);
    EXPECT_EQ(statistics.dataChannelOpen, 1);
}

tavlexsim::SimFaults Faults(double drop, tavlexsim::MalformedFrame malformed, double malformedFraction,
                            double secondSource, int duplicates)
{
    tavlexsim::SimFaults faults;
    faults.dropFraction = drop;
    faults.malformed = malformed;
    faults.malformedFraction = malformedFraction;
    faults.secondSourceFraction = secondSource;
    faults.duplicateReplies = duplicates;
    return faults;
}

using M = tavlexsim::MalformedFrame;
INSTANTIATE_TEST_SUITE_P(
    Faults, StatisticsUnderFaults,
    ::testing::Values(FaultCase{"Drop20", false, Faults(0.2, M::None, 0, 0, 0)},
                      FaultCase{"Drop20Unicast", true, Faults(0.2, M::None, 0, 0, 0)},
                      FaultCase{"SecondSource", false, Faults(0, M::None, 0, 0.3, 0)},
                      FaultCase{"Undecodable", false, Faults(0, M::BadCount, 0.2, 0, 0)},
                      FaultCase{"Truncated", false, Faults(0, M::NDataBytesTooLarge, 0.2, 0, 0)},
                      FaultCase{"StaleReplies", false, Faults(0, M::None, 0, 0, 2)},
                      FaultCase{"StaleRepliesUnicast", true, Faults(0, M::None, 0, 0, 1)}),
    [](const ::testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.name); });

TEST_F(ConnectionHealthTest, KernelDropsOfAFullReceiveQueueAreCounted)
{
    SimServerOptions options = Options(true, 0, {3, 1});
    // Fast enough to overflow the queue during the stall, slow enough for a reader built with a
    // sanitizer on two cores to catch up after it, so that the frames after the drops get delivered.
    options.frameRate = 2000.0;
    auto server = Start(options);
    TavlexClient client;
    // The stall is not a silence to recover from: that is another test's business.
    ASSERT_EQ(client.SetSilenceTime(5000), ResultCode_OK);
    // The first frame stalls the reader long enough for the queue to overflow.
    static std::atomic<int> stalls{0};
    stalls = 0;
    client.SetFrameReceivedCallback(
        [](sFrameOfMocapData*, void*) {
            if (stalls++ == 0)
                std::this_thread::sleep_for(1500ms);
        },
        nullptr);
    ASSERT_EQ(client.Connect(ParamsFor(server->CommandPort(), false)), ResultCode_OK);
    sTavlexClientStatistics statistics{};
    EXPECT_TRUE(WaitUntil(
        [&] {
            client.GetStatistics(&statistics);
            // A datagram tells the drops before it; once it is delivered its number shows them.
            return statistics.kernelDrops > 0 && statistics.frameGaps >= statistics.kernelDrops;
        },
        8000ms));
    EXPECT_GT(statistics.kernelDrops, 0u);
    EXPECT_GE(statistics.frameGaps, statistics.kernelDrops);
    EXPECT_EQ(statistics.refusedMalformed + statistics.refusedUndecodable, 0u);
}

// ---- Reasons of failures -------------------------------------------------------------------------------

TEST_F(ConnectionHealthTest, EachConnectFailureSaysWhyInWordsAUserActsOn)
{
    auto silent = Start(Options(true, 0, {3, 1}));
    tavlexsim::SimFaults mute;
    mute.silent = true;
    silent->SetFaults(mute);
    auto wrongKey = Start(Options(true, 0, {3, 1}));
    tavlexsim::SimFaults wrong;
    wrong.validationWrongBytes = 3;
    wrongKey->SetFaults(wrong);
    auto refusing = Start(Options(true, 0, {3, 1}));
    tavlexsim::SimFaults refuse;
    refuse.refuseValidation = true;
    refusing->SetFaults(refuse);
    const std::string silentPort = std::to_string(silent->CommandPort());

    struct Case {
        const char* name;
        uint16_t port;
        bool unicast;
        const char* host;
        const char* local;
        std::string expected;
    };
    const Case cases[] = {
        {"no answer", silent->CommandPort(), false, "127.0.0.1", "127.0.0.1",
         "no answer from the server at 127.0.0.1:" + silentPort + " after 3 tries"},
        {"no answer by unicast", silent->CommandPort(), true, "127.0.0.1", "127.0.0.1",
         "no answer from the server at 127.0.0.1:" + silentPort + " after 3 tries"},
        {"wrong key", wrongKey->CommandPort(), false, "127.0.0.1", "127.0.0.1",
         "host validation failed: the server's answer to the challenge is wrong (different validation key?)"},
        {"challenge refused", refusing->CommandPort(), false, "127.0.0.1", "127.0.0.1",
         "host validation failed: the server at 127.0.0.1:" + std::to_string(refusing->CommandPort()) +
             " answered but did not complete the challenge"},
        {"local address elsewhere", silent->CommandPort(), false, "127.0.0.1", "198.51.100.9",
         "198.51.100.9 is not an address of this machine (see ip -4 addr)"},
        {"interface name as local address", silent->CommandPort(), true, "127.0.0.1", "eth0",
         "local address \"eth0\" is not an IPv4 address"},
        {"server name", silent->CommandPort(), false, "localhost", "127.0.0.1",
         "server address \"localhost\" is not an IPv4 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TavlexClientHandle_t client = nullptr;
        ASSERT_EQ(Tavlex_Client_Create(&client), ResultCode_OK);
        sTavlexClientConnectParams params = ParamsFor(c.port, c.unicast);
        params.hostAddress = c.host;
        params.interfaceAddress = c.local;
        EXPECT_EQ(Tavlex_Client_Connect(client, &params), ResultCode_Network);
        char text[TAVLEX_MAX_ERROR_TEXT];
        EXPECT_EQ(Tavlex_Client_GetLastErrorText(client, text, sizeof text), ResultCode_OK);
        EXPECT_EQ(std::string(text).rfind(c.expected, 0), 0u) << text;
        // A smaller buffer gets the start of it, terminated, and is told so.
        char small[8];
        EXPECT_EQ(Tavlex_Client_GetLastErrorText(client, small, sizeof small), ResultCode_InvalidArgument);
        EXPECT_EQ(std::string(small), std::string(text).substr(0, 7));
        Tavlex_Client_Destroy(client);
    }
}

TEST_F(ConnectionHealthTest, CommandAndRequestFailuresSayWhy)
{
    auto server = Start(Options(true, 0, {3, 1}));
    TavlexClient client;
    ASSERT_EQ(client.Connect(ParamsFor(server->CommandPort(), false)), ResultCode_OK);
    EXPECT_EQ(client.GetLastErrorText(), "");
    void* reply = nullptr;
    int replyBytes = 0;
    EXPECT_EQ(client.SendMessageAndWait("NoSuchCommand", &reply, &replyBytes), ResultCode_Other);
    EXPECT_EQ(client.GetLastErrorText(), "the server does not recognize the command \"NoSuchCommand\"");

    tavlexsim::SimFaults mute;
    mute.silent = true;
    server->SetFaults(mute);
    const std::string at = "127.0.0.1:" + std::to_string(server->CommandPort());
    EXPECT_EQ(client.SendMessageAndWait("FrameRate", 2, 20, &reply, &replyBytes), ResultCode_Network);
    EXPECT_EQ(client.GetLastErrorText(), "no reply from " + at + " to the command \"FrameRate\" after 2 tries of 20 ms");
    sDataDescriptions* descriptions = nullptr;
    EXPECT_EQ(client.GetDataDescriptionList(&descriptions), ResultCode_Internal);
    EXPECT_EQ(client.GetLastErrorText(), "no description set from " + at + " after 3 tries of 100 ms");
    EXPECT_EQ(client.GetLastFrameOfData(), nullptr);
    EXPECT_EQ(client.GetLastErrorText(), "no frame from " + at + " within 500 ms of asking for one");
}

TEST_F(ConnectionHealthTest, AHeldDataPortLeavesAConnectionWithoutADataChannelAndSaysSo)
{
    // Another program holds the data port without sharing it.
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1511);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    auto server = Start(Options(true, 0, {3, 1}));
    StateLog states;
    TavlexClient client;
    client.SetConnectionStateCallback(&StateLog::OnState, &states);
    ASSERT_EQ(client.Connect(ParamsFor(server->CommandPort(), false)), ResultCode_OK);
    const std::string expected = "cannot bind data port 1511 for 239.255.42.99: Address already in use (another "
                                 "program holds the port";
    EXPECT_EQ(client.GetLastErrorText().rfind(expected, 0), 0u) << client.GetLastErrorText();
    ASSERT_TRUE(states.WaitFor(1, ConnectionState_Connected));
    EXPECT_NE(states.Reason(0).find("no data channel: " + expected), std::string::npos) << states.Reason(0);
    sTavlexClientStatistics statistics;
    ASSERT_EQ(client.GetStatistics(&statistics), ResultCode_OK);
    EXPECT_EQ(statistics.dataChannelOpen, 0);
    // Commands and polled frames still work.
    EXPECT_NE(client.GetLastFrameOfData(), nullptr);
    close(holder);
}

} // namespace

// A port where nothing listens is refused by the kernel at once: the connect says so after the
// first try, with the words and result of a server that does not answer, by either engine, and
// a live server on the same engines still connects.
TEST_F(ConnectionHealthTest, ARefusedCommandPortFailsTheConnectAfterItsFirstTry)
{
    // A port just given back by a bound socket: nothing listens on it now.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    close(probe);
    const uint16_t closed = ntohs(bound.sin_port);

    for (const bool unicast : {false, true}) {
        SCOPED_TRACE(unicast ? "unicast" : "multicast");
        log.Clear();
        TavlexClient client;
        EXPECT_EQ(client.Connect(ParamsFor(closed, unicast)), ResultCode_Network);
        EXPECT_EQ(client.GetLastErrorText().rfind("no answer from the server at 127.0.0.1:" + std::to_string(closed) +
                                                      " after 3 tries",
                                                  0),
                  0u)
            << client.GetLastErrorText();
        EXPECT_TRUE(log.Has("[Client] Timed out while connecting to server.", Verbosity_Error));
        EXPECT_EQ(log.Count("Validation - TVX_PING timeout", Verbosity_Debug), 1u);

        auto server = Start(Options(!unicast, 0, {3, 1}));
        TavlexClient live;
        EXPECT_EQ(live.Connect(ParamsFor(server->CommandPort(), unicast)), ResultCode_OK);
        EXPECT_EQ(server->Count(tavlexsim::SimEvent::Connect), 1u);
    }
}

TEST_F(ConnectionHealthTest, AClientRefusedOnceConnectsOnceTheServerListens)
{
    // A port just given back by a bound socket: nothing listens on it now.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    close(probe);
    const uint16_t closed = ntohs(bound.sin_port);

    // The same client, refused first, then given a server that answers.
    TavlexClient client;
    EXPECT_EQ(client.Connect(ParamsFor(closed, true)), ResultCode_Network);
    auto server = Start(Options(false, 0, {3, 1}));
    EXPECT_EQ(client.Connect(ParamsFor(server->CommandPort(), true)), ResultCode_OK) << client.GetLastErrorText();
    EXPECT_EQ(server->Count(tavlexsim::SimEvent::Connect), 1u);
}
