// The facade and the exported client functions against simulated servers on loopback: engine
// switching with the frame callback kept, what counts as which kind, the older Initialize and
// its ports, descriptions from a live and from a silent server. Each test case runs in a
// private network namespace of its own, so fixed ports are free.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "NetClientSupport.h"
#include "TavlexCAPI.h"
#include "TavlexClient.h"

using enginetest::LogCapture;
using namespace std::chrono_literals;
using tavlexsim::SimEvent;

namespace {

const char* const kSwitchToUnicast =
    "TavlexClient::Connect: Switching client to unicast based on sTavlexClientConnectParams::connectionType.";
const char* const kSwitchToMulticast =
    "TavlexClient::Connect: Switching client to multicast based on sTavlexClientConnectParams::connectionType.";

sTavlexClientConnectParams ParamsFor(const tavlexsim::SimServer& server, int connectionType)
{
    sTavlexClientConnectParams params;
    // Any int may be stored here, also one that is not a value of the enumeration.
    std::memcpy(&params.connectionType, &connectionType, sizeof connectionType);
    params.commandPort = server.CommandPort();
    params.hostAddress = "127.0.0.1";
    params.interfaceAddress = "127.0.0.1";
    return params;
}

class FacadeClient : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(nettest::InPrivateNamespace()) << "run through tests/netns-run"; }

    // Frames that arrive from now on reach the sink.
    bool StreamsToSink(int more = 3)
    {
        const int before = sink.calls.load();
        return sink.WaitForCalls(before + more);
    }

    LogCapture log; // outlives the clients
    nettest::FrameSink sink{&sink};
};

TEST_F(FacadeClient, SwitchesMulticastUnicastMulticastKeepingTheCallback)
{
    auto multicast = nettest::StartSim(true);
    auto unicast = nettest::StartSim(false);
    TavlexClient client;
    client.SetFrameReceivedCallback(&nettest::FrameSink::OnFrame, &sink);

    ASSERT_EQ(client.Connect(ParamsFor(*multicast, 0)), ResultCode_OK);
    EXPECT_EQ(log.CountPrefix("TavlexClient::Connect:", Verbosity_Info), 0u);
    EXPECT_TRUE(log.Has("[Client] Initializing data listener.", Verbosity_Info));
    EXPECT_TRUE(StreamsToSink());

    log.Clear();
    ASSERT_EQ(client.Connect(ParamsFor(*unicast, 1)), ResultCode_OK);
    ASSERT_FALSE(log.InfoLines().empty());
    EXPECT_EQ(log.InfoLines().front(), kSwitchToUnicast);
    EXPECT_FALSE(log.Has("[Client] Initializing data listener.", Verbosity_Info));
    EXPECT_TRUE(unicast->WaitForCount(SimEvent::Keepalive, 1, 2000ms));
    EXPECT_TRUE(StreamsToSink());

    log.Clear();
    ASSERT_EQ(client.Connect(ParamsFor(*multicast, 0)), ResultCode_OK);
    ASSERT_FALSE(log.InfoLines().empty());
    EXPECT_EQ(log.InfoLines().front(), kSwitchToMulticast);
    // The unicast connection ended with the switch: its keep-alives stop.
    const size_t keepalives = unicast->Count(SimEvent::Keepalive);
    EXPECT_FALSE(unicast->WaitForCount(SimEvent::Keepalive, keepalives + 2, 700ms));
    EXPECT_TRUE(StreamsToSink());
    EXPECT_EQ(sink.wrongContext.load(), 0);

    // The same kind again on a connected client: refused by the engine, nothing switched.
    log.Clear();
    EXPECT_EQ(client.Connect(ParamsFor(*multicast, 0)), ResultCode_InvalidOperation);
    EXPECT_TRUE(log.Has("[Client] Already initialized.", Verbosity_Warning));
    EXPECT_EQ(log.CountPrefix("TavlexClient::Connect:", Verbosity_Info), 0u);
    EXPECT_EQ(client.Disconnect(), ResultCode_OK);
    EXPECT_EQ(client.Disconnect(), ResultCode_InvalidOperation);
}

TEST_F(FacadeClient, ConnectionTypeSevenIsMulticastAndConstructorSevenIsUnicast)
{
    auto multicast = nettest::StartSim(true);
    auto unicast = nettest::StartSim(false);

    TavlexClient fromUnicast(1);
    ASSERT_EQ(fromUnicast.Connect(ParamsFor(*multicast, 7)), ResultCode_OK);
    EXPECT_TRUE(log.Has(kSwitchToMulticast, Verbosity_Info));
    EXPECT_TRUE(log.Has("[Client] Initializing data listener.", Verbosity_Info));
    EXPECT_EQ(fromUnicast.Disconnect(), ResultCode_OK);

    log.Clear();
    TavlexClient seven(7);
    ASSERT_EQ(seven.Connect(ParamsFor(*unicast, 1)), ResultCode_OK);
    EXPECT_EQ(log.CountPrefix("TavlexClient::Connect:", Verbosity_Info), 0u);
    EXPECT_TRUE(unicast->WaitForCount(SimEvent::Keepalive, 1, 2000ms)); // a unicast engine
    EXPECT_EQ(seven.Disconnect(), ResultCode_OK);
}

// The older Initialize keeps the kind; ports of 0 mean 1510, and 70000 is cut to 4464.
TEST_F(FacadeClient, OlderInitializeDefaultsAndCutsPorts)
{
    struct Case {
        int givenPort;
        uint16_t serverPort;
    };
    for (const Case c : {Case{0, 1510}, Case{70000, 4464}}) {
        SCOPED_TRACE(c.givenPort);
        auto server = nettest::StartSim(false, c.serverPort);
        ASSERT_TRUE(server->Running());
        log.Clear();
        TavlexClient client(1);
        client.SetFrameReceivedCallback(&nettest::FrameSink::OnFrame, &sink);
        ASSERT_EQ(client.Initialize("127.0.0.1", "127.0.0.1", c.givenPort, 0), ResultCode_OK);
        EXPECT_EQ(log.CountPrefix("TavlexClient::Connect:", Verbosity_Info), 0u);
        EXPECT_TRUE(StreamsToSink());
        sServerDescription description;
        ASSERT_EQ(client.GetServerDescription(&description), ResultCode_OK);
        EXPECT_TRUE(description.hostPresent);
        EXPECT_STREQ(description.hostApp, "TavlexSim");
        EXPECT_EQ(client.Disconnect(), ResultCode_OK);
    }
}

TEST_F(FacadeClient, DescriptionsFromALiveAndFromASilentServer)
{
    auto server = nettest::StartSim(false);
    TavlexClient client(1);
    ASSERT_EQ(client.Connect(ParamsFor(*server, 1)), ResultCode_OK);

    sDataDescriptions* descriptions = nullptr;
    const int count = client.GetDataDescriptions(&descriptions);
    ASSERT_NE(descriptions, nullptr);
    EXPECT_GT(count, 0);
    EXPECT_EQ(count, descriptions->count);
    TavlexClient::FreeDescriptions(descriptions);

    void* response = nullptr;
    int responseBytes = -1;
    EXPECT_EQ(client.SendMessageAndWait("no such command here", &response, &responseBytes), ResultCode_Other);
    EXPECT_EQ(response, nullptr);
    EXPECT_NE(client.GetLastFrameOfData(), nullptr);

    tavlexsim::SimFaults faults;
    faults.silent = true;
    server->SetFaults(faults);
    sDataDescriptions untouched;
    descriptions = &untouched;
    EXPECT_EQ(client.GetDataDescriptions(&descriptions), 0);
    EXPECT_EQ(descriptions, &untouched);
    EXPECT_EQ(client.GetDataDescriptionList(&descriptions), ResultCode_Internal);
    EXPECT_EQ(descriptions, &untouched);
    EXPECT_EQ(client.GetLastFrameOfData(), nullptr);
    EXPECT_EQ(client.SendMessageAndWait("anything", 2, 20, &response, &responseBytes), ResultCode_Network);
    EXPECT_EQ(client.Disconnect(), ResultCode_OK);
}

// ---- Exported client functions ---------------------------------------------------------------

TEST_F(FacadeClient, CApiFramesReachTheFunctionWithANullContextAcrossASwitch)
{
    auto multicast = nettest::StartSim(true);
    auto unicast = nettest::StartSim(false);
    nettest::FrameSink nullContext(nullptr); // replaces the fixture's sink: expects no context

    TavlexClientHandle_t client = nullptr;
    ASSERT_EQ(Tavlex_Client_Create(&client), ResultCode_OK);
    ASSERT_EQ(Tavlex_Client_SetFrameReceivedCallback(client, &nettest::FrameSink::OnFrame), ResultCode_OK);

    const sTavlexClientConnectParams toUnicast = ParamsFor(*unicast, 1);
    ASSERT_EQ(Tavlex_Client_Connect(client, &toUnicast), ResultCode_OK);
    EXPECT_TRUE(log.Has(kSwitchToUnicast, Verbosity_Info));
    EXPECT_TRUE(nullContext.WaitForCalls(3));

    sDataDescriptions* descriptions = nullptr;
    ASSERT_EQ(Tavlex_Client_GetDataDescriptionList(client, &descriptions), ResultCode_OK);
    ASSERT_NE(descriptions, nullptr);
    EXPECT_EQ(Tavlex_FreeDescriptions(descriptions), ResultCode_OK);

    const sTavlexClientConnectParams toMulticast = ParamsFor(*multicast, 0);
    ASSERT_EQ(Tavlex_Client_Connect(client, &toMulticast), ResultCode_OK);
    const int before = nullContext.calls.load();
    EXPECT_TRUE(nullContext.WaitForCalls(before + 3));
    EXPECT_EQ(nullContext.wrongContext.load(), 0);

    // A failed request leaves null in the variable, never its old value.
    tavlexsim::SimFaults faults;
    faults.silent = true;
    multicast->SetFaults(faults);
    sDataDescriptions stale;
    descriptions = &stale;
    EXPECT_EQ(Tavlex_Client_GetDataDescriptionList(client, &descriptions), ResultCode_Internal);
    EXPECT_EQ(descriptions, nullptr);

    EXPECT_EQ(Tavlex_Client_Disconnect(client), ResultCode_OK);
    EXPECT_EQ(Tavlex_Client_Disconnect(client), ResultCode_InvalidOperation);
    ASSERT_EQ(Tavlex_Client_Connect(client, &toUnicast), ResultCode_OK);
    EXPECT_EQ(Tavlex_Client_Destroy(client), ResultCode_OK); // connected: disconnected first
    const size_t keepalives = unicast->Count(SimEvent::Keepalive);
    EXPECT_FALSE(unicast->WaitForCount(SimEvent::Keepalive, keepalives + 2, 700ms));
}

// What the client's own callbacks try on their client: ending the connection or the client from
// there would join the very thread the callback runs on (the process aborted). Each is refused
// with ResultCode_InvalidOperation and an Error line naming the function, the client streams on,
// and it is ended from the application's thread afterwards.
struct SelfEnding {
    TavlexClientHandle_t client = nullptr;
    sTavlexClientConnectParams params{};
    std::atomic<int> calls{0};
    std::atomic<int> disconnect{-1}, connect{-1}, destroy{-1}, facadeDisconnect{-1};

    void Try()
    {
        if (calls.fetch_add(1) != 0)
            return;
        disconnect = Tavlex_Client_Disconnect(client);
        connect = Tavlex_Client_Connect(client, &params);
        destroy = Tavlex_Client_Destroy(client);
    }
    static void OnFrame(sFrameOfMocapData*, void* context) { static_cast<SelfEnding*>(context)->Try(); }
    static void OnState(ConnectionState, const char*, void* context)
    {
        static_cast<SelfEnding*>(context)->Try();
    }
};

TEST_F(FacadeClient, OwnCallbacksCannotEndTheirClient)
{
    struct Case {
        const char* name;
        bool multicast;
        bool fromState; // from the connection state function, else from the frame function
    };
    for (const Case& c : {Case{"multicast frame", true, false}, Case{"unicast frame", false, false},
                          Case{"state", true, true}}) {
        SCOPED_TRACE(c.name);
        log.Clear();
        auto server = nettest::StartSim(c.multicast);
        SelfEnding self;
        self.params = ParamsFor(*server, c.multicast ? 0 : 1);
        ASSERT_EQ(Tavlex_Client_Create(&self.client), ResultCode_OK);
        if (c.fromState)
            ASSERT_EQ(Tavlex_Client_SetConnectionStateCallback(self.client, &SelfEnding::OnState, &self),
                      ResultCode_OK);
        else
            ASSERT_EQ(Tavlex_Client_SetFrameReceivedCallbackWithContext(self.client, &SelfEnding::OnFrame, &self),
                      ResultCode_OK);
        ASSERT_EQ(Tavlex_Client_Connect(self.client, &self.params), ResultCode_OK);
        ASSERT_TRUE(enginetest::WaitUntil([&] { return self.destroy.load() != -1; }, 3000ms));
        EXPECT_EQ(self.disconnect.load(), ResultCode_InvalidOperation);
        EXPECT_EQ(self.connect.load(), ResultCode_InvalidOperation);
        EXPECT_EQ(self.destroy.load(), ResultCode_InvalidOperation);
        EXPECT_TRUE(log.Has("Tavlex_Client_Disconnect: Cannot disconnect from the client's own callback; disconnect "
                            "from another thread.",
                            Verbosity_Error));
        EXPECT_TRUE(log.Has("Tavlex_Client_Destroy: Cannot destroy a client from its own callback; destroy it from "
                            "another thread.",
                            Verbosity_Error));
        // Still the application's client, still connected.
        sTavlexClientStatistics statistics;
        EXPECT_EQ(Tavlex_Client_GetStatistics(self.client, &statistics), ResultCode_OK);
        EXPECT_EQ(Tavlex_Client_Disconnect(self.client), ResultCode_OK);
        EXPECT_EQ(Tavlex_Client_Destroy(self.client), ResultCode_OK);
    }
}

// The facade refuses the same from a callback of its own client.
TEST_F(FacadeClient, FacadeCannotDisconnectFromItsOwnCallback)
{
    auto server = nettest::StartSim(true);
    struct Self {
        TavlexClient client;
        sTavlexClientConnectParams params{};
        std::atomic<int> calls{0};
        std::atomic<int> disconnect{-1}, connect{-1};
    } self;
    self.params = ParamsFor(*server, 0);
    self.client.SetFrameReceivedCallback(
        [](sFrameOfMocapData*, void* context) {
            Self* me = static_cast<Self*>(context);
            if (me->calls.fetch_add(1) != 0)
                return;
            me->disconnect = me->client.Disconnect();
            me->connect = me->client.Connect(me->params);
        },
        &self);
    ASSERT_EQ(self.client.Connect(self.params), ResultCode_OK);
    ASSERT_TRUE(enginetest::WaitUntil([&] { return self.connect.load() != -1; }, 3000ms));
    EXPECT_EQ(self.disconnect.load(), ResultCode_InvalidOperation);
    EXPECT_EQ(self.connect.load(), ResultCode_InvalidOperation);
    EXPECT_TRUE(log.Has("TavlexClient::Disconnect: Cannot disconnect from the client's own callback; disconnect from "
                        "another thread.",
                        Verbosity_Error));
    EXPECT_EQ(self.client.Disconnect(), ResultCode_OK);
}

} // namespace

// Reads of one client from another thread while Connect switches it between multicast and
// unicast: each read finds a whole engine, the one before the switch or the one after it.
TEST_F(FacadeClient, ReadsFromAnotherThreadWhileConnectSwitchesKinds)
{
    auto server = nettest::StartSim(true);
    TavlexClientHandle_t client = nullptr;
    ASSERT_EQ(Tavlex_Client_Create(&client), ResultCode_OK);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, failedReads{0};
    std::thread reader([&] {
        for (int i = 0; i < 2000000 && !done.load(); ++i) {
            double value = -1;
            char text[TAVLEX_MAX_ERROR_TEXT];
            sTavlexClientStatistics statistics;
            if (Tavlex_Client_GetStatistic(client, TavlexStatistic_LateFrames, &value) != ResultCode_OK ||
                Tavlex_Client_GetStatistics(client, &statistics) != ResultCode_OK ||
                Tavlex_Client_GetLastErrorText(client, text, sizeof text) != ResultCode_OK)
                failedReads.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    for (int i = 0; i < 8; ++i) {
        const sTavlexClientConnectParams params = ParamsFor(*server, i % 2);
        Tavlex_Client_Connect(client, &params); // a unicast connect to this server may be refused
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(failedReads.load(), 0);
    EXPECT_EQ(Tavlex_Client_Destroy(client), ResultCode_OK);
}

// Two threads end one client's connection at once, and connect it while another ends it: one
// of them does the work and the other is told so; the client stays usable.
TEST_F(FacadeClient, TwoThreadsConnectingAndDisconnectingOneClient)
{
    auto server = nettest::StartSim(true);
    TavlexClientHandle_t client = nullptr;
    ASSERT_EQ(Tavlex_Client_Create(&client), ResultCode_OK);
    const sTavlexClientConnectParams params = ParamsFor(*server, 0);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Tavlex_Client_Connect(client, &params), ResultCode_OK);
        std::atomic<int> ok{0};
        auto end = [&] {
            if (Tavlex_Client_Disconnect(client) == ResultCode_OK)
                ok.fetch_add(1);
        };
        auto again = [&] { Tavlex_Client_Connect(client, &params); };
        std::thread first(end);
        std::thread second(round % 2 ? std::function<void()>(again) : std::function<void()>(end));
        first.join();
        second.join();
        if (round % 2 == 0) {
            EXPECT_EQ(ok.load(), 1); // one connection, ended once
        }
        Tavlex_Client_Disconnect(client);
    }
    ASSERT_EQ(Tavlex_Client_Connect(client, &params), ResultCode_OK);
    EXPECT_EQ(Tavlex_Client_Disconnect(client), ResultCode_OK);
    EXPECT_EQ(Tavlex_Client_Destroy(client), ResultCode_OK);
}
