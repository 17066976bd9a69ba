// The multicast engine against the simulated server on loopback, each test case in a private
// network namespace of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/EngineProbe.h"
#include "../support/LogCapture.h"
#include "TavlexHelper.h"
#include "TavlexSimServer.h"
#include "TavlexSimWorld.h"

using namespace enginetest;
using namespace std::chrono_literals;

namespace {

constexpr double kNoEstimate = std::numeric_limits<double>::lowest();

// What the frame callback saw.
struct FrameSink {
    std::atomic<EngineProbe*> engine{nullptr};
    std::atomic<int> frames{0};
    std::mutex mutex;
    std::vector<int32_t> numbers;
    std::vector<int32_t> rigidBodies;
    std::set<const sFrameOfMocapData*> records;
    std::vector<double> ages; // of the transmit timestamp, once an estimate exists
    // Half the best round trip when each age was taken: how far the estimate may be off.
    std::vector<double> uncertainties;
    bool wrongContext = false;

    static void OnFrame(sFrameOfMocapData* frame, void* context)
    {
        FrameSink* self = static_cast<FrameSink*>(context);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->numbers.push_back(frame->frameNumber);
            self->rigidBodies.push_back(frame->rigidBodyCount);
            self->records.insert(frame);
            if (EngineProbe* engine = self->engine.load()) {
                uint64_t request, receive, host;
                engine->Best(request, receive, host);
                const double age = engine->SecondsSinceHostTimestamp(frame->hostTimestamps[2]);
                if (age != kNoEstimate) {
                    self->ages.push_back(age);
                    self->uncertainties.push_back(static_cast<double>(receive - request) / 2e9);
                }
            }
        }
        ++self->frames;
    }
    bool WaitFrames(int count, std::chrono::milliseconds timeout = 3000ms) const
    {
        return WaitUntil([&] { return frames.load() >= count; }, timeout);
    }
};

tavlexsim::SimServerOptions Options(tavlexsim::ProtocolVersion version = {3, 1}, double rate = 500.0)
{
    tavlexsim::SimServerOptions options;
    options.protocol = version;
    options.frameRate = rate;
    return options;
}

struct Live : ::testing::Test {
    LogCapture log; // first: outlives the engine and the server
    std::unique_ptr<tavlexsim::SimServer> server;
    std::unique_ptr<EngineProbe> engine = std::make_unique<EngineProbe>();
    FrameSink sink;

    void StartServer(tavlexsim::SimServerOptions options = Options())
    {
        server = std::make_unique<tavlexsim::SimServer>(std::move(options));
        ASSERT_TRUE(server->Start()) << server->LastError();
    }
    int Connect(const char* local = "127.0.0.1", const char* group = nullptr)
    {
        sink.engine = engine.get();
        engine->SetUserFrameReceivedCallback(&FrameSink::OnFrame, &sink);
        return engine->Initialize(local, "127.0.0.1", server->CommandPort(), server->Options().dataPort, group);
    }
    void ExpectIdle()
    {
        EXPECT_EQ(engine->CommandSocket(), -1);
        EXPECT_EQ(engine->DataSocket(), -1);
        EXPECT_FALSE(engine->ThreadsRunning());
    }
    void TearDown() override
    {
        engine.reset();
        if (server)
            server->Stop();
    }
};

const char* const kHostLinePrefix = "[Client] Host information received. (HostApp: TavlexSim  HostVer: 3.0.0.0  "
                                    "HostIP: 127.0.0.1 (";

// Linux reports twice the receive buffer it grants: the connect logs an Error only when less
// than the 1 MiB asked for was granted (before, every connect logged one).
TEST_F(Live, ReceiveBufferIsAnErrorOnlyWhenLessWasGranted)
{
    StartServer();
    ASSERT_EQ(Connect(), ResultCode_OK);
    int reported = 0;
    socklen_t length = sizeof reported;
    ASSERT_EQ(getsockopt(engine->CommandSocket(), SOL_SOCKET, SO_RCVBUF, &reported, &length), 0);
    const bool short_ = reported / 2 < 1048576;
    EXPECT_EQ(log.CountPrefix("[Client] Receive Buffer Size: ", Verbosity_Error), short_ ? 1u : 0u) << reported;
    EXPECT_EQ(log.CountPrefix("[Client] Receive Buffer Size: ", Verbosity_Debug), short_ ? 0u : 1u) << reported;
}

TEST_F(Live, ConnectLogsItsStepsInOrderAndDescribesTheServer)
{
    StartServer();
    ASSERT_EQ(Connect(), ResultCode_OK);
    const std::vector<std::string> info = log.InfoLines();
    ASSERT_EQ(info.size(), 5u);
    EXPECT_EQ(info[0], "[Client] Initializing using my address: 127.0.0.1");
    EXPECT_EQ(info[1], "[Client] Initializing command listener.");
    EXPECT_EQ(info[2].compare(0, std::string(kHostLinePrefix).size(), kHostLinePrefix), 0) << info[2];
    EXPECT_EQ(info[3], "[Client] Initializing data listener.");
    EXPECT_EQ(info[4], "[Client] Connected.");

    sServerDescription description;
    ASSERT_EQ(engine->GetServerDescription(&description), ResultCode_OK);
    EXPECT_TRUE(description.hostPresent);
    EXPECT_STREQ(description.hostApp, "TavlexSim");
    EXPECT_EQ(description.protocolVersion[0], 3);
    EXPECT_EQ(description.protocolVersion[1], 1);
    EXPECT_EQ(description.clockFrequency, 10000000u);
    EXPECT_TRUE(description.hasConnectionInfo);
    EXPECT_EQ(description.dataPort, 1511);
    EXPECT_TRUE(description.isMulticast);
    const uint8_t group[4] = {239, 255, 42, 99};
    EXPECT_EQ(std::memcmp(description.multicastGroup, group, 4), 0);
    const uint8_t host[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(description.hostIP, host, 4), 0);
    // The reverse lookup fills the name (or says why not).
    EXPECT_TRUE(WaitUntil(
        [&] {
            engine->GetServerDescription(&description);
            return description.hostName[0] != '\0' ||
                   log.Has("[Client] Unable to get host information for 127.0.0.1.", Verbosity_Error);
        },
        2000ms));

    // What the server saw: one client-info packet, then a challenge of 21 characters.
    const auto connects = server->Records(tavlexsim::SimEvent::Connect);
    ASSERT_GE(connects.size(), 1u);
    EXPECT_EQ(connects[0].payloadBytes, 264);
    EXPECT_EQ(connects[0].text, "TavlexLib");
    const auto validations = server->Records(tavlexsim::SimEvent::Validation);
    ASSERT_EQ(validations.size(), 1u);
    EXPECT_EQ(validations[0].payloadBytes, 22);

    EXPECT_EQ(engine->Exit(), ResultCode_OK);
    ExpectIdle();
    // The description outlives the connection.
    EXPECT_EQ(engine->GetServerDescription(&description), ResultCode_OK);
    EXPECT_STREQ(description.hostApp, "TavlexSim");
}

TEST_F(Live, AutomaticLocalAddressIsTheRoutingInterface)
{
    StartServer();
    ASSERT_EQ(Connect(nullptr), ResultCode_OK);
    const std::vector<std::string> info = log.InfoLines();
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info[0], "[Client] Initializing using ethernet address: 127.0.0.1");
}

TEST_F(Live, FramesOfEveryGenerationReachTheCallbackWithTheirContext)
{
    const tavlexsim::ProtocolVersion versions[] = {{1, 4}, {2, 0}, {2, 5}, {2, 6}, {2, 9}, {3, 0}, {3, 1}};
    for (const tavlexsim::ProtocolVersion version : versions) {
        SCOPED_TRACE(std::to_string(version.major) + "." + std::to_string(version.minor));
        StartServer(Options(version));
        engine = std::make_unique<EngineProbe>();
        FrameSink local;
        local.engine = engine.get();
        engine->SetUserFrameReceivedCallback(&FrameSink::OnFrame, &local);
        ASSERT_EQ(engine->Initialize("127.0.0.1", "127.0.0.1", server->CommandPort(), 1511, nullptr), ResultCode_OK);
        ASSERT_TRUE(local.WaitFrames(5));
        EXPECT_EQ(engine->Exit(), ResultCode_OK);
        {
            std::lock_guard<std::mutex> lock(local.mutex);
            EXPECT_TRUE(std::is_sorted(local.numbers.begin(), local.numbers.end()));
            EXPECT_EQ(local.records.size(), 1u); // always the engine's one record
            for (int32_t count : local.rigidBodies)
                EXPECT_EQ(count, server->Options().scene.rigidBodies);
        }
        server->Stop();
        server.reset();
    }
}

// Frames of a second source on the same group and port: dropped while the server's own address
// streams (counted, the two addresses named once in a Warning), taken once the server's
// address has been silent for a second (a server streaming out of another interface).
TEST_F(Live, FramesOfASecondSourceAreDroppedWhileTheServerStreams)
{
    tavlexsim::SimServerOptions options = Options();
    options.secondSourceAnswers = true;
    StartServer(options);
    ASSERT_EQ(Connect(), ResultCode_OK);
    ASSERT_TRUE(sink.WaitFrames(3));
    tavlexsim::SimFaults mixed;
    mixed.secondSourceFraction = 0.5;
    server->SetFaults(mixed);
    ASSERT_TRUE(WaitUntil([&] { return engine->Internal_Counters().otherSourceFrames.load() >= 5; }, 3000ms));
    const int before = sink.frames.load();
    EXPECT_TRUE(sink.WaitFrames(before + 3)); // the server's own frames still arrive
    EXPECT_EQ(log.Count("[Client] Dropping frames from 127.0.0.2: the server 127.0.0.1 streams to the same group "
                        "and port",
                        Verbosity_Warning),
              1u);

    tavlexsim::SimFaults moved;
    moved.secondSourceFraction = 1.0;
    server->SetFaults(moved);
    ASSERT_TRUE(log.WaitFor("[Client] Taking frames from 127.0.0.2: none came from the server's address 127.0.0.1",
                            Verbosity_Info, 3000ms));
    const int afterMove = sink.frames.load();
    EXPECT_TRUE(sink.WaitFrames(afterMove + 3));
}

// After the server stops, a second server on the same group and port is asked for its host
// information before any of its frames is taken: it answers as another server, so its frames are
// dropped, counted and named, and none reaches the application in the server's name (before,
// one second after the server died its 5 bodies were delivered as the server's 2).
TEST_F(Live, ASecondServerOnTheGroupIsNotTakenForTheServer)
{
    tavlexsim::SimServerOptions own = Options();
    own.secondSourceAddress = ""; // 127.0.0.2 is the neighbour's
    StartServer(own);
    tavlexsim::SimServerOptions other = Options({3, 0});
    other.bindAddress = "127.0.0.2";
    other.commandPort = server->CommandPort();
    other.answerBroadcasts = false;
    other.scene.rigidBodies = 5;
    other.secondSourceAddress = ""; // it holds no second address of its own
    tavlexsim::SimServer neighbour(other);
    ASSERT_TRUE(neighbour.Start()) << neighbour.LastError();
    ASSERT_EQ(Connect(), ResultCode_OK);
    ASSERT_TRUE(sink.WaitFrames(3));

    server->Stop();
    const int delivered = sink.frames.load();
    ASSERT_TRUE(log.WaitFor("[Client] Dropping frames from 127.0.0.2: it answered as another server (TavlexSim 3.0.0.0, "
                            "protocol 3.0)",
                            Verbosity_Warning, 5000ms));
    const uint64_t dropped = engine->Internal_Counters().otherSourceFrames.load();
    ASSERT_TRUE(WaitUntil([&] { return engine->Internal_Counters().otherSourceFrames.load() >= dropped + 20; }, 3000ms));
    EXPECT_EQ(sink.frames.load(), delivered);
    EXPECT_EQ(log.CountPrefix("[Client] Taking frames from", Verbosity_Info), 0u);
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(std::count(sink.rigidBodies.begin(), sink.rigidBodies.end(), 5), 0);
}

// A second copy of the same server software on the group answers a host-information request
// exactly as the server does, but numbers its frames itself: after the server stops, its frames
// are dropped, counted and named (before, they were delivered in the server's name, 5 bodies
// under a 2-body description, and their step back was told as a restart).
TEST_F(Live, ASecondCopyOfTheServerSoftwareIsNotTakenForTheServer)
{
    tavlexsim::SimServerOptions own = Options();
    own.secondSourceAddress = ""; // 127.0.0.2 is the neighbour's
    StartServer(own);
    tavlexsim::SimServerOptions other = Options(); // the same software, answering identically
    other.bindAddress = "127.0.0.2";
    other.commandPort = server->CommandPort();
    other.answerBroadcasts = false;
    other.scene.rigidBodies = 5;
    other.secondSourceAddress = "";
    tavlexsim::SimServer neighbour(other);
    ASSERT_TRUE(neighbour.Start()) << neighbour.LastError();
    ASSERT_EQ(Connect(), ResultCode_OK);
    ASSERT_TRUE(sink.WaitFrames(3));
    // The server's numbering runs far ahead of the neighbour's, which started with it.
    server->SetFrameRate(tavlexsim::kMaxFrameRate);
    auto highest = [&] {
        std::lock_guard<std::mutex> lock(sink.mutex);
        return sink.numbers.empty() ? 0 : *std::max_element(sink.numbers.begin(), sink.numbers.end());
    };
    ASSERT_TRUE(WaitUntil([&] { return highest() >= 20000; }, 5000ms));

    server->Stop();
    ASSERT_TRUE(log.WaitFor("[Client] 127.0.0.2 answered as the server 127.0.0.1", Verbosity_Info, 5000ms));
    ASSERT_TRUE(log.WaitFor("[Client] Dropping frames from 127.0.0.2: its numbering does not continue the server's "
                            "127.0.0.1",
                            Verbosity_Warning, 3000ms));
    const int delivered = sink.frames.load();
    const uint64_t dropped = engine->Internal_Counters().otherSourceFrames.load();
    ASSERT_TRUE(WaitUntil([&] { return engine->Internal_Counters().otherSourceFrames.load() >= dropped + 20; }, 3000ms));
    EXPECT_EQ(sink.frames.load(), delivered);
    EXPECT_EQ(log.CountPrefix("[Client] Taking frames from", Verbosity_Info), 0u);
    EXPECT_EQ(log.CountPrefix("[Client] Dropping frames from 127.0.0.2: its numbering", Verbosity_Warning), 1u);
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(std::count(sink.rigidBodies.begin(), sink.rigidBodies.end(), 5), 0);
}

// The server that streams out of another address answers there as itself: its frames are
// taken, the switch is told as ServerChanged naming both addresses, and a reconnect names the
// source again.
TEST_F(Live, FramesFromTheServersOtherAddressAreTakenAndToldOnEveryConnect)
{
    tavlexsim::SimServerOptions options = Options();
    options.secondSourceAnswers = true;
    StartServer(options);
    tavlexsim::SimFaults moved;
    moved.secondSourceFraction = 1.0;
    const std::string taking = "[Client] Taking frames from 127.0.0.2: none came from the server's address 127.0.0.1";
    for (int connect = 1; connect <= 2; ++connect) {
        SCOPED_TRACE(connect);
        ASSERT_EQ(Connect(), ResultCode_OK);
        server->SetFaults(moved);
        ASSERT_TRUE(WaitUntil([&] { return log.CountPrefix(taking, Verbosity_Info) == static_cast<size_t>(connect); },
                              5000ms));
        const int before = sink.frames.load();
        EXPECT_TRUE(sink.WaitFrames(before + 3));
        EXPECT_EQ(log.CountPrefix("[Client] Server changed: frames from 127.0.0.2 in place of 127.0.0.1",
                                  Verbosity_Info),
                  static_cast<size_t>(connect));
        ASSERT_EQ(engine->Exit(), ResultCode_OK);
        server->SetFaults(tavlexsim::SimFaults{});
    }
}

TEST_F(Live, RejectedFramesAreNotDeliveredAndTheNextOneIs)
{
    StartServer();
    ASSERT_EQ(Connect(), ResultCode_OK);
    ASSERT_TRUE(sink.WaitFrames(1));
    struct Case {
        tavlexsim::MalformedFrame kind;
        const char* line;
    };
    const Case cases[] = {
        {tavlexsim::MalformedFrame::BadCount, "[Client] Error unpacking frame of data\n"},
        {tavlexsim::MalformedFrame::Truncated, "[Client] Error unpacking frame of data\n"},
        {tavlexsim::MalformedFrame::NDataBytesTooLarge, "[Client] Dropped data channel datagram from 127.0.0.1: "},
    };
    for (const Case& c : cases) {
        tavlexsim::SimFaults faults;
        faults.malformed = c.kind;
        server->SetFaults(faults);
        // Frames already on their way may still be good: wait for the refusals, then for
        // frames to stop arriving. The refusals are counted one by one (their log lines are
        // limited to a few a second).
        auto refused = [&] {
            const tavlex::EngineCounters& counters = engine->Internal_Counters();
            return counters.undecodableFrames.load() + counters.malformed.load();
        };
        log.Clear();
        const uint64_t start = refused();
        ASSERT_TRUE(WaitUntil([&] { return refused() >= start + 3; }, 3000ms)) << c.line;
        const int before = sink.frames.load();
        const uint64_t middle = refused();
        ASSERT_TRUE(WaitUntil([&] { return refused() >= middle + 3; }, 3000ms));
        EXPECT_EQ(sink.frames.load(), before) << c.line;
        // Named in the log too, at the latest in the line of the next second.
        EXPECT_TRUE(WaitUntil([&] { return log.CountPrefix(c.line, Verbosity_Debug) >= 1; }, 3000ms)) << c.line;
        server->SetFaults({});
        EXPECT_TRUE(sink.WaitFrames(before + 3)) << c.line;
    }
}

TEST_F(Live, TextCommands)
{
    StartServer();
    server->SetRequestHandler([](const std::string& text, tavlexsim::ScriptedReply& reply) {
        if (text == "ok") {
            reply.payload = {'y', 'e', 's', 0};
            return true;
        }
        if (text == "mute") {
            reply.silent = true;
            return true;
        }
        return false;
    });
    ASSERT_EQ(Connect(), ResultCode_OK);
    void* response = nullptr;
    int bytes = 0;
    ASSERT_EQ(engine->Request("ok", 3, 500, &response, &bytes, false), ResultCode_OK);
    ASSERT_EQ(bytes, 4);
    EXPECT_STREQ(static_cast<const char*>(response), "yes");
    EXPECT_EQ(engine->Request("no-such-command-here", 3, 500, &response, &bytes, false), ResultCode_Other);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(engine->Request("mute", 2, 20, &response, &bytes, false), ResultCode_Network);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(bytes, 0);
    // A request of n characters travels as n + 1 payload bytes.
    const auto requests = server->Records(tavlexsim::SimEvent::Request);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].text, "ok");
    EXPECT_EQ(requests[0].payloadBytes, 3);
}

TEST_F(Live, DescriptionsAndAFrameRequest)
{
    StartServer();
    ASSERT_EQ(Connect(), ResultCode_OK);
    sDataDescriptions* descriptions = nullptr;
    ASSERT_EQ(engine->GetDataDescriptionList(&descriptions), ResultCode_OK);
    ASSERT_NE(descriptions, nullptr);
    EXPECT_EQ(descriptions->count,
              static_cast<int32_t>(tavlexsim::SimWorld(server->Options().scene).Descriptions().entries.size()));
    TavlexHelper::FreeDescriptions(descriptions);
    const auto asked = server->Records(tavlexsim::SimEvent::DescriptionsRequest);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].payloadBytes, 0);

    const sFrameOfMocapData* frame = engine->RequestFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_GT(frame->frameNumber, 0);
    EXPECT_EQ(frame->rigidBodyCount, server->Options().scene.rigidBodies);
    EXPECT_EQ(frame, engine->CommandFrame());
    EXPECT_EQ(server->Count(tavlexsim::SimEvent::FrameRequest), 1u);
}

// ---- Validation ------------------------------------------------------------------------------

struct ValidationCase {
    tavlexsim::SimFaults faults;
    int result;
    size_t pingTimeouts;
    size_t wrongHashLines;
};

void RunValidation(Live& t, const ValidationCase& c)
{
    t.StartServer();
    t.server->SetFaults(c.faults);
    EXPECT_EQ(t.Connect(), c.result);
    EXPECT_EQ(t.log.Count("Validation - TVX_PING timeout", Verbosity_Debug), c.pingTimeouts);
    EXPECT_EQ(t.log.Count("Validation - incorrect hash value", Verbosity_Debug), c.wrongHashLines);
    EXPECT_EQ(t.log.Has("[Client] Timed out while connecting to server.", Verbosity_Error), c.result != 0);
    if (c.result != 0) {
        EXPECT_FALSE(t.log.Has("[Client] Connected.", Verbosity_Info));
        t.ExpectIdle();
    }
}

TEST_F(Live, ValidationFailsWithoutAnAnswer)
{
    tavlexsim::SimFaults faults;
    faults.silent = true;
    RunValidation(*this, {faults, ResultCode_Network, 3, 0});
    EXPECT_TRUE(log.Has("Validation - skipping hash request; could not verify connectivity", Verbosity_Debug));
    EXPECT_EQ(server->Count(tavlexsim::SimEvent::Connect), 3u);
    EXPECT_EQ(server->Count(tavlexsim::SimEvent::Validation), 0u);
}

TEST_F(Live, ValidationSucceedsWhenOnlyTheSecondConnectIsAnswered)
{
    tavlexsim::SimFaults faults;
    faults.answerOnlyConnect = 2;
    RunValidation(*this, {faults, ResultCode_OK, 1, 0});
}

TEST_F(Live, ValidationCountsWrongHashBytes)
{
    tavlexsim::SimFaults faults;
    faults.validationWrongBytes = 3;
    RunValidation(*this, {faults, ResultCode_Network, 0, 3});
}

TEST_F(Live, ValidationRefusesRepliesOfTheWrongSizeOrKind)
{
    for (int size : {8, 10}) {
        log.Clear();
        engine = std::make_unique<EngineProbe>();
        tavlexsim::SimFaults faults;
        faults.validationReplyBytes = size;
        RunValidation(*this, {faults, ResultCode_Network, 0, 0});
        server->Stop();
    }
    log.Clear();
    engine = std::make_unique<EngineProbe>();
    tavlexsim::SimFaults faults;
    faults.refuseValidation = true;
    RunValidation(*this, {faults, ResultCode_Network, 0, 0});
}

// ---- Lifecycle -------------------------------------------------------------------------------

TEST_F(Live, SecondInitializeIsRefusedAndExitTwiceIsHarmless)
{
    StartServer();
    ASSERT_EQ(Connect(), ResultCode_OK);
    EXPECT_EQ(Connect(), ResultCode_InvalidOperation);
    EXPECT_TRUE(log.Has("[Client] Already initialized.", Verbosity_Warning));
    EXPECT_TRUE(sink.WaitFrames(3)); // the first connection still streams
    EXPECT_EQ(engine->Exit(), ResultCode_OK);
    ExpectIdle();
    EXPECT_EQ(engine->Exit(), ResultCode_InvalidOperation);
    // After Exit no frame is delivered, while the server streams on.
    const int after = sink.frames.load();
    const int32_t next = server->NextFrameNumber();
    ASSERT_TRUE(WaitUntil([&] { return server->NextFrameNumber() >= next + 5; }, 3000ms));
    EXPECT_EQ(sink.frames.load(), after);
    // And it connects again.
    EXPECT_EQ(Connect(), ResultCode_OK);
    EXPECT_TRUE(sink.WaitFrames(after + 3));
}

TEST_F(Live, AddressesThatAreNotDottedQuadsFail)
{
    EXPECT_EQ(engine->Initialize("localhost", "127.0.0.1", 0, 0, nullptr), ResultCode_Network);
    EXPECT_TRUE(log.Has("[Client] Unable to find NIC Card Address \"localhost\"", Verbosity_Error));
    EXPECT_EQ(engine->Initialize("127.0.0.1", "localhost", 0, 0, nullptr), ResultCode_Network);
    EXPECT_TRUE(log.Has("[Client] Unable to convert \"localhost\" to IP Address for Host", Verbosity_Error));
    ExpectIdle();
}

// Without a data socket the engine still connects, and its reader never waits on the
// invalid socket (it would report a failed wait at every pass).
TEST_F(Live, ConnectsWithoutADataSocket)
{
    StartServer();
    ASSERT_EQ(Connect("127.0.0.1", "not-an-address"), ResultCode_OK);
    EXPECT_TRUE(log.Has("[Client] Unable to initialize multicast socket reader.", Verbosity_Error));
    EXPECT_EQ(engine->DataSocket(), -1);
    const size_t errors = log.CountPrefix("Socket error", Verbosity_Error);
    EXPECT_EQ(errors, 1u); // the failed join
    void* response = nullptr;
    int bytes = 0;
    EXPECT_EQ(engine->Request("no-such-command-here", 3, 500, &response, &bytes, true), ResultCode_Other);
    EXPECT_EQ(engine->Exit(), ResultCode_OK);
    EXPECT_EQ(log.CountPrefix("Socket error", Verbosity_Error), errors);
    EXPECT_EQ(sink.frames.load(), 0);
}

// ---- Clock -----------------------------------------------------------------------------------

TEST_F(Live, ClockEstimateOnALiveStream)
{
    StartServer();
    EXPECT_EQ(engine->SecondsSinceHostTimestamp(server->HostClock()), kNoEstimate);
    ASSERT_EQ(Connect(), ResultCode_OK);
    ASSERT_TRUE(
        WaitUntil([&] { return engine->SecondsSinceHostTimestamp(server->HostClock()) != kNoEstimate; }, 2000ms));
    EXPECT_GE(server->Count(tavlexsim::SimEvent::EchoRequest), 1u);
    // The host clock read now is a timestamp of about now.
    const double now = engine->SecondsSinceHostTimestamp(server->HostClock());
    EXPECT_LT(std::abs(now), 0.005);
    // A timestamp of one second ago is about one second old.
    const double second = engine->SecondsSinceHostTimestamp(server->HostClock() - server->Options().clockFrequency);
    EXPECT_NEAR(second, 1.0, 0.005);
    // Streamed frames are a little old: sent before they were delivered.
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(sink.mutex);
            return sink.ages.size() >= 20;
        },
        3000ms));
    std::vector<double> ages, uncertainties;
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        ages = sink.ages;
        uncertainties = sink.uncertainties;
    }
    // The host read its clock somewhere within the best round trip, so an age is off by at most
    // half of it: a frame (stamped when it is due, sent no earlier) is never younger than that.
    std::vector<double> lowest(ages.size());
    for (size_t i = 0; i < ages.size(); ++i) {
        lowest[i] = ages[i] + uncertainties[i];
        EXPECT_GT(lowest[i], -1e-6) << "age " << ages[i] << " with uncertainty " << uncertainties[i];
    }
    std::sort(lowest.begin(), lowest.end());
    EXPECT_GT(lowest[lowest.size() / 2], 0.0);
    std::sort(ages.begin(), ages.end());
    EXPECT_LT(ages.back(), 0.5);
    EXPECT_GT(ages.front(), -0.002);
}

TEST_F(Live, OlderServersGetNoEchoRequests)
{
    StartServer(Options({2, 9}));
    ASSERT_EQ(Connect(), ResultCode_OK);
    ASSERT_TRUE(sink.WaitFrames(3));
    EXPECT_EQ(server->Count(tavlexsim::SimEvent::EchoRequest), 0u);
    EXPECT_EQ(engine->SecondsSinceHostTimestamp(12345), kNoEstimate);
}

// The callback and its context change together: while the stream runs and the application
// swaps them (and reads the server description), every call meets a function with its own
// context. The sanitizer build also sees any unguarded access.
struct TaggedSink {
    int tag;
    std::atomic<int> calls{0};
    std::atomic<int> mismatches{0};
};

template <int Tag> void TaggedCallback(sFrameOfMocapData*, void* context)
{
    TaggedSink* sink = static_cast<TaggedSink*>(context);
    if (sink->tag != Tag)
        ++sink->mismatches;
    ++sink->calls;
}

TEST_F(Live, CallbackAndContextChangeTogetherWhileStreaming)
{
    StartServer(Options({3, 1}, 2000.0));
    ASSERT_EQ(Connect(), ResultCode_OK);
    TaggedSink a{1}, b{2};
    const auto end = std::chrono::steady_clock::now() + 3s;
    for (int i = 0; i < 100000 && (a.calls < 100 || b.calls < 100) && std::chrono::steady_clock::now() < end; ++i) {
        if (i % 2)
            engine->SetUserFrameReceivedCallback(&TaggedCallback<1>, &a);
        else
            engine->SetUserFrameReceivedCallback(&TaggedCallback<2>, &b);
        sServerDescription description;
        EXPECT_EQ(engine->GetServerDescription(&description), ResultCode_OK);
        std::this_thread::sleep_for(100us);
    }
    EXPECT_EQ(engine->Exit(), ResultCode_OK); // no call after this, so the sinks may go
    EXPECT_GE(a.calls.load(), 100);
    EXPECT_GE(b.calls.load(), 100);
    EXPECT_EQ(a.mismatches.load() + b.mismatches.load(), 0);
}

// ---- Reverse lookup --------------------------------------------------------------------------

// While a lookup is in flight a new host reply starts none and waits for none.
TEST_F(Live, HostReplyDuringALookupDoesNotWaitForIt)
{
    engine->SetHost("127.0.0.1", 0, 0, 0, false);
    std::vector<uint8_t> hostInfo(279, 0);
    std::memcpy(hostInfo.data(), "Peer", 5);
    hostInfo[260] = 3;
    engine->SetLookupRunning(true);
    engine->AskForHostInformation();
    engine->InjectCommand(1, hostInfo, Sender("127.0.0.1", 1510));
    EXPECT_FALSE(engine->LookupThreadStarted());
    EXPECT_STREQ(engine->Description().hostApp, "Peer");
    engine->SetLookupRunning(false);
    engine->AskForHostInformation();
    engine->InjectCommand(1, hostInfo, Sender("127.0.0.1", 1510));
    EXPECT_TRUE(engine->LookupThreadStarted());
    engine->FinishLookup();
    EXPECT_FALSE(engine->LookupThreadStarted());

    // A lookup that really hangs: the listener handles the next host reply (and confirms it)
    // while the lookup is still in flight, and starts no second one beside it.
    std::atomic<bool> release{false}, finished{false};
    engine->StartSlowLookup(release, finished);
    engine->ClearCommandConfirmation();
    hostInfo[0] = 'Q';
    engine->InjectCommand(1, hostInfo, Sender("127.0.0.1", 1510));
    EXPECT_FALSE(finished.load()); // handled without waiting for the lookup
    EXPECT_TRUE(engine->WaitForCommandConfirmation(0ms));
    EXPECT_STREQ(engine->Description().hostApp, "Qeer");
    release = true;
    engine->FinishLookup();
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(engine->LookupThreadStarted());
}

// Host information: the long form fills the connection fields, the short form clears the
// clock and keeps them, and the reply's port becomes the destination of later commands.
TEST_F(Live, HostInformationForms)
{
    engine->SetHost("127.0.0.1", 0, 0, 0, false);
    std::vector<uint8_t> longForm(279, 0);
    std::memcpy(longForm.data(), "Server", 7);
    longForm[256] = 9;
    longForm[260] = 3;
    longForm[261] = 1;
    tavlex::StoreU64(longForm.data() + 264, 120000000);
    tavlex::StoreU16(longForm.data() + 272, 1600);
    longForm[274] = 1;
    longForm[275] = 239;
    longForm[276] = 1;
    longForm[277] = 2;
    longForm[278] = 3;
    engine->AskForHostInformation();
    engine->InjectCommand(1, longForm, Sender("127.0.0.1", 1510));
    sServerDescription d = engine->Description();
    EXPECT_STREQ(d.hostApp, "Server");
    EXPECT_EQ(d.hostVersion[0], 9);
    EXPECT_EQ(d.clockFrequency, 120000000u);
    EXPECT_TRUE(d.hasConnectionInfo);
    EXPECT_EQ(d.dataPort, 1600);
    EXPECT_TRUE(d.isMulticast);
    EXPECT_EQ(d.multicastGroup[3], 3);
    EXPECT_TRUE(d.hostPresent);
    EXPECT_EQ(ntohs(engine->HostSockAddr().sin_port), 1510);
    EXPECT_EQ(log.CountPrefix("[Client] Host information received. (HostApp: Server  HostVer: 9.0.0.0  HostIP: "
                              "127.0.0.1 (",
                              Verbosity_Info),
              1u);

    std::vector<uint8_t> shortForm(longForm.begin(), longForm.begin() + 264);
    engine->AskForHostInformation();
    engine->InjectCommand(1, shortForm, Sender("127.0.0.1", 1510));
    d = engine->Description();
    EXPECT_EQ(d.clockFrequency, 0u);
    EXPECT_FALSE(d.hasConnectionInfo);
    EXPECT_EQ(d.dataPort, 1600);
    EXPECT_EQ(d.multicastGroup[3], 3);
    EXPECT_EQ(log.CountPrefix("[Client] Host information received.", Verbosity_Info), 1u); // once per connection

    // Too short for even the short form: dropped, nothing changes.
    engine->AskForHostInformation();
    engine->InjectCommand(1, std::vector<uint8_t>(100, 0), Sender("127.0.0.1", 1510));
    EXPECT_TRUE(log.Has("[Client] Dropped host information of 100 bytes (264 or 279 expected)", Verbosity_Debug));
    EXPECT_EQ(ntohs(engine->HostSockAddr().sin_port), 1510);
    engine->FinishLookup();
}

} // namespace
