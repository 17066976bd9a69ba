// The facade and the exported client functions, on paths that open no socket: argument checks
// and their messages, results of a client that never connected, the helpers the facade
// forwards to, the older log-function form, and running out of memory when an engine is made.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "TavlexCAPI.h"
#include "TavlexClient.h"
#include "TavlexHelper.h"
#include "../support/EngineProbe.h"
#include "wire/TavlexPacket.h"
#include "TestAllocator.h"

// Allocation failure on demand (TestAllocator.h): while armed, every allocation of at least
// 64 KB fails as if memory ran out. Engines are far larger than anything else the tests
// allocate, so only they are hit. Or, while a thread has its own switch on, every allocation
// of that thread fails.
using tavlextest::gFailAllocationsFrom;
using tavlextest::gFailOnThisThread;

namespace {

struct OutOfMemory {
    OutOfMemory() { gFailAllocationsFrom = 64 * 1024; }
    ~OutOfMemory() { gFailAllocationsFrom = 0; }
};

struct Line {
    Verbosity level;
    std::string text;
};
std::mutex gMutex;
std::vector<Line> gLines;

void Capture(Verbosity level, const char* text)
{
    gFailOnThisThread = false; // the capture itself needs memory
    std::lock_guard<std::mutex> lock(gMutex);
    gLines.push_back({level, text});
}

std::vector<Line> TakeLines()
{
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<Line> lines;
    lines.swap(gLines);
    return lines;
}

// Lines whose text starts with the given prefix.
std::vector<Line> LinesStartingWith(const std::vector<Line>& lines, const std::string& prefix)
{
    std::vector<Line> found;
    for (const Line& line : lines)
        if (line.text.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line);
    return found;
}

class Facade : public ::testing::Test {
protected:
    void SetUp() override
    {
        TakeLines();
        Tavlex_SetLogCallback(Capture);
    }
    void TearDown() override { Tavlex_SetLogCallback(nullptr); }
};

using CApiClient = Facade;

const char* const kSwitchToUnicast =
    "TavlexClient::Connect: Switching client to unicast based on sTavlexClientConnectParams::connectionType.";
const char* const kSwitchToMulticast =
    "TavlexClient::Connect: Switching client to multicast based on sTavlexClientConnectParams::connectionType.";

// Parameters whose connect fails before any socket is opened: a local address is given (no
// route lookup) and the server address is not a dotted quad.
sTavlexClientConnectParams Unreachable(int connectionType)
{
    sTavlexClientConnectParams params;
    // Any int may be stored here, also one that is not a value of the enumeration.
    std::memcpy(&params.connectionType, &connectionType, sizeof connectionType);
    params.interfaceAddress = "127.0.0.1";
    params.hostAddress = "no.such.host";
    return params;
}

int SwitchLines(const std::vector<Line>& lines, const char* text)
{
    int count = 0;
    for (const Line& line : lines)
        if (line.text == text) {
            EXPECT_EQ(line.level, Verbosity_Info);
            ++count;
        }
    return count;
}

// ---- Exported client family -------------------------------------------------------------------

TEST_F(CApiClient, NullArgumentsAreRefusedWithTheirMessageInCheckOrder)
{
    TavlexClientHandle_t client = nullptr;
    ASSERT_EQ(Tavlex_Client_Create(&client), ResultCode_OK);
    ASSERT_NE(client, nullptr);
    TakeLines();

    sTavlexClientConnectParams params;
    sDataDescriptions* descriptions = nullptr;
    struct Case {
        const char* name;
        ResultCode (*call)(TavlexClientHandle_t, sTavlexClientConnectParams*, sDataDescriptions**);
        bool withClient;
        const char* message;
    };
    const Case cases[] = {
        {"create",
         [](TavlexClientHandle_t, sTavlexClientConnectParams*, sDataDescriptions**) {
             return Tavlex_Client_Create(nullptr);
         },
         false, "Tavlex_Client_Create: Pointer receiving created client handle cannot be null."},
        {"destroy",
         [](TavlexClientHandle_t c, sTavlexClientConnectParams*, sDataDescriptions**) {
             return Tavlex_Client_Destroy(c);
         },
         false, "Tavlex_Client_Init: Invalid client handle."},
        {"connect, both null",
         [](TavlexClientHandle_t c, sTavlexClientConnectParams*, sDataDescriptions**) {
             return Tavlex_Client_Connect(c, nullptr);
         },
         false, "Tavlex_Client_Connect: Invalid client handle."},
        {"connect, handle null",
         [](TavlexClientHandle_t c, sTavlexClientConnectParams* p, sDataDescriptions**) {
             return Tavlex_Client_Connect(c, p);
         },
         false, "Tavlex_Client_Connect: Invalid client handle."},
        {"connect, params null",
         [](TavlexClientHandle_t c, sTavlexClientConnectParams*, sDataDescriptions**) {
             return Tavlex_Client_Connect(c, nullptr);
         },
         true, "Tavlex_Client_Connect: Connect params cannot be null."},
        {"disconnect",
         [](TavlexClientHandle_t c, sTavlexClientConnectParams*, sDataDescriptions**) {
             return Tavlex_Client_Disconnect(c);
         },
         false, "Tavlex_Client_Disconnect: Invalid client handle."},
        {"frame callback",
         [](TavlexClientHandle_t c, sTavlexClientConnectParams*, sDataDescriptions**) {
             return Tavlex_Client_SetFrameReceivedCallback(c, nullptr);
         },
         false, "Tavlex_Client_SetFrameReceivedCallback: Invalid client handle."},
        {"descriptions, both null",
         [](TavlexClientHandle_t c, sTavlexClientConnectParams*, sDataDescriptions**) {
             return Tavlex_Client_GetDataDescriptionList(c, nullptr);
         },
         false, "Tavlex_Client_GetDataDescriptions: Invalid client handle."},
        {"descriptions, handle null",
         [](TavlexClientHandle_t c, sTavlexClientConnectParams*, sDataDescriptions** d) {
             return Tavlex_Client_GetDataDescriptionList(c, d);
         },
         false, "Tavlex_Client_GetDataDescriptions: Invalid client handle."},
        {"descriptions, pointer null",
         [](TavlexClientHandle_t c, sTavlexClientConnectParams*, sDataDescriptions**) {
             return Tavlex_Client_GetDataDescriptionList(c, nullptr);
         },
         true, "Tavlex_Client_GetDataDescriptions: Pointer receiving pointer to descriptions cannot be null."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(c.withClient ? client : nullptr, &params, &descriptions), ResultCode_InvalidArgument);
        const std::vector<Line> lines = TakeLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Verbosity_Error);
        EXPECT_EQ(lines[0].text, c.message);
    }
    EXPECT_EQ(Tavlex_Client_Destroy(client), ResultCode_OK);
}

// A handle is checked against the clients made and not yet destroyed, as discovery handles
// are: a destroyed one, or one that never was a client, is refused by every client function with
// its "Invalid client handle." line, instead of being used.
TEST_F(CApiClient, HandlesThatAreNoLiveClientAreRefusedByEveryFunction)
{
    TavlexClientHandle_t destroyed = nullptr;
    ASSERT_EQ(Tavlex_Client_Create(&destroyed), ResultCode_OK);
    ASSERT_EQ(Tavlex_Client_Destroy(destroyed), ResultCode_OK);
    int notAClient[64] = {};
    sTavlexClientConnectParams params;
    sDataDescriptions* descriptions = nullptr;
    sTavlexClientStatistics statistics;
    char text[16];
    using Call = ResultCode (*)(TavlexClientHandle_t, const sTavlexClientConnectParams*, sDataDescriptions**,
                                sTavlexClientStatistics*, char*);
    struct Case {
        const char* function;
        Call call;
    };
    const Case cases[] = {
        {"Tavlex_Client_Connect",
         [](TavlexClientHandle_t c, const sTavlexClientConnectParams* p, sDataDescriptions**, sTavlexClientStatistics*,
            char*) { return Tavlex_Client_Connect(c, p); }},
        {"Tavlex_Client_Disconnect",
         [](TavlexClientHandle_t c, const sTavlexClientConnectParams*, sDataDescriptions**, sTavlexClientStatistics*,
            char*) { return Tavlex_Client_Disconnect(c); }},
        {"Tavlex_Client_SetFrameReceivedCallback",
         [](TavlexClientHandle_t c, const sTavlexClientConnectParams*, sDataDescriptions**, sTavlexClientStatistics*,
            char*) { return Tavlex_Client_SetFrameReceivedCallback(c, nullptr); }},
        {"Tavlex_Client_SetFrameReceivedCallbackWithContext",
         [](TavlexClientHandle_t c, const sTavlexClientConnectParams*, sDataDescriptions**, sTavlexClientStatistics*,
            char*) { return Tavlex_Client_SetFrameReceivedCallbackWithContext(c, nullptr, nullptr); }},
        {"Tavlex_Client_SetRawDatagramCallback",
         [](TavlexClientHandle_t c, const sTavlexClientConnectParams*, sDataDescriptions**, sTavlexClientStatistics*,
            char*) { return Tavlex_Client_SetRawDatagramCallback(c, nullptr, nullptr); }},
        {"Tavlex_Client_GetDataDescriptions",
         [](TavlexClientHandle_t c, const sTavlexClientConnectParams*, sDataDescriptions** d, sTavlexClientStatistics*,
            char*) { return Tavlex_Client_GetDataDescriptionList(c, d); }},
        {"Tavlex_Client_SetConnectionStateCallback",
         [](TavlexClientHandle_t c, const sTavlexClientConnectParams*, sDataDescriptions**, sTavlexClientStatistics*,
            char*) { return Tavlex_Client_SetConnectionStateCallback(c, nullptr, nullptr); }},
        {"Tavlex_Client_SetSilenceTime",
         [](TavlexClientHandle_t c, const sTavlexClientConnectParams*, sDataDescriptions**, sTavlexClientStatistics*,
            char*) { return Tavlex_Client_SetSilenceTime(c, 500); }},
        {"Tavlex_Client_GetStatistics",
         [](TavlexClientHandle_t c, const sTavlexClientConnectParams*, sDataDescriptions**, sTavlexClientStatistics* s,
            char*) { return Tavlex_Client_GetStatistics(c, s); }},
        {"Tavlex_Client_GetLastErrorText",
         [](TavlexClientHandle_t c, const sTavlexClientConnectParams*, sDataDescriptions**, sTavlexClientStatistics*,
            char* t) { return Tavlex_Client_GetLastErrorText(c, t, 16); }},
        {"Tavlex_Client_GetStatistic",
         [](TavlexClientHandle_t c, const sTavlexClientConnectParams*, sDataDescriptions**, sTavlexClientStatistics*,
            char*) {
             double value = -1;
             return Tavlex_Client_GetStatistic(c, TavlexStatistic_LargestGap, &value);
         }},
        // Its message names Tavlex_Client_Init, as it always has.
        {"Tavlex_Client_Init",
         [](TavlexClientHandle_t c, const sTavlexClientConnectParams*, sDataDescriptions**, sTavlexClientStatistics*,
            char*) { return Tavlex_Client_Destroy(c); }},
    };
    for (const TavlexClientHandle_t handle : {destroyed, reinterpret_cast<TavlexClientHandle_t>(notAClient)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.function);
            TakeLines();
            EXPECT_EQ(c.call(handle, &params, &descriptions, &statistics, text), ResultCode_InvalidArgument);
            const std::vector<Line> lines = TakeLines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, Verbosity_Error);
            EXPECT_EQ(lines[0].text, std::string(c.function) + ": Invalid client handle.");
        }
    }
    for (int word : notAClient)
        EXPECT_EQ(word, 0); // nothing was written through it
}

// A destroyed handle stays refused when a newer client takes the destroyed one's place in
// memory: each client gets a handle never given out before, so a stale copy of a handle can
// neither use nor destroy the client made after it.
TEST_F(CApiClient, ADestroyedHandleNeverNamesANewerClient)
{
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        TavlexClientHandle_t older = nullptr, newer = nullptr;
        ASSERT_EQ(Tavlex_Client_Create(&older), ResultCode_OK);
        ASSERT_EQ(Tavlex_Client_Destroy(older), ResultCode_OK);
        ASSERT_EQ(Tavlex_Client_Create(&newer), ResultCode_OK);
        EXPECT_NE(newer, older);
        EXPECT_EQ(Tavlex_Client_SetSilenceTime(older, 500), ResultCode_InvalidArgument);
        EXPECT_EQ(Tavlex_Client_Destroy(older), ResultCode_InvalidArgument);
        EXPECT_EQ(Tavlex_Client_SetSilenceTime(newer, 500), ResultCode_OK);
        EXPECT_EQ(Tavlex_Client_Destroy(newer), ResultCode_OK);
    }
    TakeLines();
}

TEST_F(CApiClient, NeverConnectedClientRefusesDisconnectAndGivesNoDescriptions)
{
    TavlexClientHandle_t client = nullptr;
    ASSERT_EQ(Tavlex_Client_Create(&client), ResultCode_OK);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Tavlex_Client_SetFrameReceivedCallback(client, [](sFrameOfMocapData*, void*) {}), ResultCode_OK);
    EXPECT_EQ(Tavlex_Client_Disconnect(client), ResultCode_InvalidOperation);

    // The variable is cleared before the work: after a failure it holds null, not its old value.
    sDataDescriptions stale;
    sDataDescriptions* descriptions = &stale;
    EXPECT_EQ(Tavlex_Client_GetDataDescriptionList(client, &descriptions), ResultCode_Internal);
    EXPECT_EQ(descriptions, nullptr);
    EXPECT_EQ(Tavlex_Client_Destroy(client), ResultCode_OK);
}

TEST_F(CApiClient, OutOfMemoryAtCreateGivesInternalAndANullHandle)
{
    TavlexClientHandle_t client = reinterpret_cast<TavlexClientHandle_t>(&gLines);
    {
        OutOfMemory oom;
        EXPECT_EQ(Tavlex_Client_Create(&client), ResultCode_Internal);
    }
    EXPECT_EQ(client, nullptr);
    // Memory back: creating works again.
    ASSERT_EQ(Tavlex_Client_Create(&client), ResultCode_OK);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(Tavlex_Client_Destroy(client), ResultCode_OK);
}

// No C++ exception crosses the C boundary: out of memory while an asynchronous discovery is
// made gives ResultCode_Internal, a null handle and an Error line (before, std::bad_alloc
// left the exported function).
TEST_F(CApiClient, OutOfMemoryAtDiscoveryCreateGivesInternalAndANullHandle)
{
    TavlexDiscovery_t discovery = reinterpret_cast<TavlexDiscovery_t>(&gLines);
    {
        OutOfMemory oom;
        EXPECT_EQ(Tavlex_CreateAsyncServerDiscovery(
                      &discovery, [](const sTavlexDiscoveredServer*, void*) {}, nullptr),
                  ResultCode_Internal);
    }
    EXPECT_EQ(discovery, nullptr);
    const std::vector<Line> lines = TakeLines();
    const std::vector<Line> errors = LinesStartingWith(lines, "Tavlex_CreateAsyncServerDiscovery: Out of memory.");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, Verbosity_Error);
}

// Nor does one end a library thread: when the listener cannot start the reverse lookup of the
// server's name (no memory for it), it logs an Error and goes on (before, std::terminate).
TEST_F(CApiClient, ListenerThatCannotStartTheNameLookupGoesOn)
{
    enginetest::EngineProbe engine;
    engine.SetHost("127.0.0.1", 0, 0, 0, false);
    std::vector<uint8_t> hostInfo(279, 0);
    hostInfo[260] = 3;
    engine.AskForHostInformation();
    engine.InjectCommandOnListener([] { gFailOnThisThread = true; }, tavlex::TVX_HOSTINFO, hostInfo,
                                   enginetest::Sender("127.0.0.1", 1510));
    EXPECT_EQ(engine.Description().protocolVersion[0], 3); // the reply itself was taken in
    EXPECT_FALSE(engine.LookupThreadStarted());
    const std::vector<Line> errors = LinesStartingWith(TakeLines(), "[Client] Unable to start the host name lookup: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, Verbosity_Error);
}

// ---- Facade -----------------------------------------------------------------------------------

TEST_F(Facade, NeverConnectedClient)
{
    TavlexClient client;
    EXPECT_EQ(client.Disconnect(), ResultCode_InvalidOperation);

    sServerDescription description;
    std::memset(&description, 0x5A, sizeof description);
    EXPECT_EQ(client.GetServerDescription(&description), ResultCode_Network);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&description)[0], 0x5A); // untouched

    sDataDescriptions stale;
    sDataDescriptions* descriptions = &stale;
    EXPECT_EQ(client.GetDataDescriptions(&descriptions), 0);
    EXPECT_EQ(descriptions, &stale); // untouched on failure
    EXPECT_EQ(client.GetDataDescriptionList(&descriptions), ResultCode_Internal);
    EXPECT_EQ(descriptions, &stale);

    TavlexClient unicast(1);
    EXPECT_EQ(unicast.Disconnect(), ResultCode_InvalidOperation);
    EXPECT_EQ(unicast.GetServerDescription(&description), ResultCode_Network);
}

TEST_F(Facade, ForwardedHelpers)
{
    char small[8];
    char large[64];
    EXPECT_FALSE(TavlexClient::TimecodeStringify(0x01020304u, 0, small, sizeof small));
    EXPECT_TRUE(TavlexClient::TimecodeStringify(0x01020304u, 0, large, sizeof large));
    EXPECT_STREQ(large, "01:02:03:04.0");

    int hours = -1, minutes = -1, seconds = -1, frames = -1, subframe = -1;
    EXPECT_TRUE(TavlexClient::DecodeTimecode(0x01020304u, 2, &hours, &minutes, &seconds, &frames, &subframe));
    EXPECT_EQ(hours, 1);
    EXPECT_EQ(minutes, 2);
    EXPECT_EQ(seconds, 3);
    EXPECT_EQ(frames, 4);
    EXPECT_EQ(subframe, 2);
    EXPECT_TRUE(TavlexClient::DecodeTimecode(0x01020304u, 2, nullptr, nullptr, nullptr, nullptr, nullptr));

    int high = 0, low = 0;
    TavlexClient::DecodeID(0xFFFF0007u, &high, &low);
    EXPECT_EQ(high, -1);
    EXPECT_EQ(low, 7);

    uint8_t version[4] = {9, 9, 9, 9};
    TavlexClient::TavlexVersion(version);
    EXPECT_EQ(version[0], 3);
    EXPECT_EQ(version[1], 0);
    EXPECT_EQ(version[2], 0);
    EXPECT_EQ(version[3], 0);

    TavlexClient client;
    EXPECT_EQ(client.SecondsSinceHostTimestamp(12345), std::numeric_limits<double>::lowest());
}

TEST_F(Facade, SetVerbosityLevelOnlyWarnsOnce)
{
    TavlexClient client;
    TakeLines();
    client.SetVerbosityLevel(4);
    const std::vector<Line> lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Verbosity_Warning);
    EXPECT_EQ(lines[0].text, "TavlexClient::SetVerbosityLevel is no longer supported; implement filtering logic in "
                             "your log callback handler instead.");
    // Delivery is unchanged: every level still arrives.
    TavlexHelper::LogMessage(Verbosity_Debug, "still here");
    EXPECT_EQ(TakeLines().size(), 1u);
}

std::vector<std::pair<int, std::string>> gLegacyLines;
void LegacyCapture(int level, char* text) { gLegacyLines.emplace_back(level, text); }

TEST_F(Facade, OlderLogFunctionFormSharesTheProcessSinkAndLastInstallWins)
{
    gLegacyLines.clear();
    EXPECT_EQ(TavlexClient().SetMessageCallback(LegacyCapture), ResultCode_OK);
    TavlexHelper::LogMessage(Verbosity_Warning, "to the older form %d", 1);
    ASSERT_EQ(gLegacyLines.size(), 1u);
    EXPECT_EQ(gLegacyLines[0].first, static_cast<int>(Verbosity_Warning));
    EXPECT_EQ(gLegacyLines[0].second, "to the older form 1");
    EXPECT_TRUE(TakeLines().empty()); // it replaced the C-form function

    // A later install of either form replaces it, for every client.
    Tavlex_SetLogCallback(Capture);
    TavlexHelper::LogMessage(Verbosity_Error, "to the C form");
    EXPECT_EQ(gLegacyLines.size(), 1u);
    EXPECT_EQ(TakeLines().size(), 1u);

    TavlexClient other;
    other.SetMessageCallback(LegacyCapture);
    TavlexHelper::LogMessage(Verbosity_Info, "back to the older form");
    EXPECT_EQ(gLegacyLines.size(), 2u);
    EXPECT_TRUE(TakeLines().empty());

    other.SetMessageCallback(nullptr);
    TavlexHelper::LogMessage(Verbosity_Info, "nobody");
    EXPECT_EQ(gLegacyLines.size(), 2u);
    EXPECT_TRUE(TakeLines().empty());
}

TEST_F(Facade, ConnectSwitchesEngineKindByConnectionType)
{
    struct Case {
        const char* name;
        int constructedWith; // -1: the default constructor
        int connectionType;
        const char* switchLine; // null: no switch
    };
    const Case cases[] = {
        {"default, multicast asked", -1, 0, nullptr},
        {"default, unicast asked", -1, 1, kSwitchToUnicast},
        {"default, 7 counts as multicast", -1, 7, nullptr},
        {"0, unicast asked", 0, 1, kSwitchToUnicast},
        {"1, unicast asked", 1, 1, nullptr},
        {"1, multicast asked", 1, 0, kSwitchToMulticast},
        {"1, 7 counts as multicast", 1, 7, kSwitchToMulticast},
        {"7 is unicast", 7, 1, nullptr},
        {"7 is unicast, multicast asked", 7, 0, kSwitchToMulticast},
        {"-1 is unicast", -1000, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TavlexClient* client = c.constructedWith == -1 ? new TavlexClient() : new TavlexClient(c.constructedWith);
        TakeLines();
        EXPECT_EQ(client->Connect(Unreachable(c.connectionType)), ResultCode_Network);
        std::vector<Line> lines = TakeLines();
        EXPECT_EQ(SwitchLines(lines, kSwitchToUnicast), c.switchLine == kSwitchToUnicast ? 1 : 0);
        EXPECT_EQ(SwitchLines(lines, kSwitchToMulticast), c.switchLine == kSwitchToMulticast ? 1 : 0);
        if (c.switchLine) {
            EXPECT_EQ(lines.at(0).text, c.switchLine); // before anything of the new engine
        }

        // The kind stays: the same request again switches nothing.
        EXPECT_EQ(client->Connect(Unreachable(c.connectionType)), ResultCode_Network);
        lines = TakeLines();
        EXPECT_TRUE(LinesStartingWith(lines, "TavlexClient::Connect:").empty());
        EXPECT_EQ(client->Disconnect(), ResultCode_InvalidOperation);
        delete client;
    }
}

TEST_F(Facade, OlderInitializeKeepsTheEngineKind)
{
    TavlexClient unicast(1);
    TavlexClient multicast;
    TakeLines();
    EXPECT_EQ(unicast.Initialize("127.0.0.1", "no.such.host", 70000, 0), ResultCode_Network);
    EXPECT_EQ(multicast.Initialize("127.0.0.1", "no.such.host"), ResultCode_Network);
    EXPECT_TRUE(LinesStartingWith(TakeLines(), "TavlexClient::Connect:").empty());
}

TEST_F(Facade, OutOfMemoryAtASwitchKeepsTheOldEngine)
{
    TavlexClient client;
    TakeLines();
    {
        OutOfMemory oom;
        EXPECT_EQ(client.Connect(Unreachable(1)), ResultCode_Internal);
    }
    // Still a working multicast client: a unicast request switches it now.
    EXPECT_EQ(client.Disconnect(), ResultCode_InvalidOperation);
    TakeLines();
    EXPECT_EQ(client.Connect(Unreachable(1)), ResultCode_Network);
    EXPECT_EQ(SwitchLines(TakeLines(), kSwitchToUnicast), 1);
}

} // namespace
