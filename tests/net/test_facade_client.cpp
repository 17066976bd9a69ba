// The facade and the exported client functions against simulated servers on loopback: engine
// switching with the frame callback kept, what counts as which kind, the older Initialize and
// its ports, descriptions from a live and from a silent server. Each test case runs in a
// private network namespace of its own, so fixed ports are free.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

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

} // namespace
