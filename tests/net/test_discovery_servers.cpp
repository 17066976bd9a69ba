// Discovery against simulated servers: on loopback, and in namespaces that the test makes
// behind veth pairs (documentation addresses only). Every case runs in a namespace of its own
// with only loopback, and refuses to run anywhere else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DiscoveryTestSupport.h"
#include "PrivateNetwork.h"
#include "TavlexCAPI.h"
#include "discovery/TavlexServerDiscovery.h"
#include "TavlexSimServer.h"

using namespace tavlextest;
using namespace std::chrono_literals;
using tavlexsim::SimEvent;
using tavlexsim::SimServer;
using tavlexsim::SimServerOptions;

namespace {

#define REQUIRE_PRIVATE_NAMESPACE() ASSERT_TRUE(OnlyLoopbackInterface()) << "run through tests/netns-run"

SimServerOptions ServerOn(const char* bindAddress, const char* appName = "TavlexSim")
{
    SimServerOptions options;
    options.bindAddress = bindAddress;
    options.appName = appName;
    options.startPaused = true; // discovery needs no frames
    return options;
}

// Starts a server here, or inside `peer` (its sockets then live in the peer's namespace).
std::unique_ptr<SimServer> StartServer(SimServerOptions options, PeerNamespace* peer = nullptr)
{
    auto server = std::make_unique<SimServer>(std::move(options));
    bool started = false;
    if (peer) {
        if (!peer->Enter([&] { started = server->Start(); }))
            return nullptr;
    } else {
        started = server->Start();
    }
    if (!started)
        ADD_FAILURE() << "server did not start: " << server->LastError();
    return started ? std::move(server) : nullptr;
}

// Collects the records handed to the callback.
struct Found {
    std::mutex mutex;
    std::vector<sTavlexDiscoveredServer> servers;
    std::vector<std::thread::id> threads;
    void* context = nullptr;

    static void Callback(const sTavlexDiscoveredServer* server, void* context)
    {
        auto* found = static_cast<Found*>(context);
        std::lock_guard<std::mutex> guard(found->mutex);
        found->servers.push_back(*server);
        found->threads.push_back(std::this_thread::get_id());
        found->context = context;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return servers.size();
    }
    // Waits until `count` records arrived or `limit` passed.
    bool WaitFor(size_t count, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (int i = 0; i < 10000; ++i) {
            if (Count() >= count)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    std::vector<sTavlexDiscoveredServer> Snapshot()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return servers;
    }
};

TEST(DiscoveryServers, ShortAndLongHostInfo)
{
    REQUIRE_PRIVATE_NAMESPACE();
    for (bool longForm : {false, true}) {
        SCOPED_TRACE(longForm ? "long host info" : "short host info");
        SimServerOptions options = ServerOn("127.0.0.1", longForm ? "Long Tracker" : "Short Tracker");
        options.longHostInfo = longForm;
        options.appVersion = {4, 2, 1, 7};
        options.protocol = {3, 1};
        options.dataPort = 1527;
        options.clockFrequency = 10000000;
        auto server = StartServer(options);
        ASSERT_TRUE(server);

        sTavlexDiscoveredServer servers[2];
        int count = 2;
        ASSERT_EQ(Tavlex_BroadcastServerDiscovery(servers, &count, 200), ResultCode_OK);
        ASSERT_EQ(count, 1);
        const sTavlexDiscoveredServer& s = servers[0];
        EXPECT_STREQ(s.interfaceAddress, "127.0.0.1");
        EXPECT_STREQ(s.hostAddress, "127.0.0.1");
        EXPECT_EQ(s.commandPort, 1510);
        const sServerDescription& d = s.hostDescription;
        EXPECT_TRUE(d.hostPresent);
        EXPECT_STREQ(d.hostName, "");
        EXPECT_EQ(std::vector<int>(d.hostIP, d.hostIP + 4), (std::vector<int>{127, 0, 0, 1}));
        EXPECT_STREQ(d.hostApp, longForm ? "Long Tracker" : "Short Tracker");
        EXPECT_EQ(std::vector<int>(d.hostVersion, d.hostVersion + 4), (std::vector<int>{4, 2, 1, 7}));
        EXPECT_EQ(d.protocolVersion[0], 3);
        EXPECT_EQ(d.protocolVersion[1], 1);
        EXPECT_EQ(d.hasConnectionInfo, longForm);
        EXPECT_EQ(d.clockFrequency, longForm ? 10000000u : 0u);
        EXPECT_EQ(d.dataPort, longForm ? 1527 : 0);
        EXPECT_EQ(d.isMulticast, longForm);
        const std::vector<int> group(d.multicastGroup, d.multicastGroup + 4);
        EXPECT_EQ(group, longForm ? (std::vector<int>{239, 255, 42, 99}) : (std::vector<int>{0, 0, 0, 0}));
        // A wait shorter than a sweep sends one request per interface address.
        EXPECT_EQ(server->Count(SimEvent::Discovery), 1u);
        EXPECT_EQ(server->Count(SimEvent::Connect), 0u);
    }
}

TEST(DiscoveryServers, AsyncCallbackReportsTheServerAndEndsAtFree)
{
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer(ServerOn("127.0.0.1", "Async Tracker"));
    ASSERT_TRUE(server);
    Found found;
    TavlexDiscovery_t handle = nullptr;
    ASSERT_EQ(Tavlex_CreateAsyncServerDiscovery(&handle, &Found::Callback, &found), ResultCode_OK);
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(found.WaitFor(1, 2s));
    EXPECT_EQ(Tavlex_FreeAsyncServerDiscovery(handle), ResultCode_OK);

    const auto servers = found.Snapshot();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_STREQ(servers[0].hostAddress, "127.0.0.1");
    EXPECT_STREQ(servers[0].hostDescription.hostApp, "Async Tracker");
    EXPECT_EQ(found.context, &found);
    EXPECT_NE(found.threads[0], std::this_thread::get_id()); // on the discovery thread

    // After the free nothing is sent and nothing is reported, whatever arrives.
    const size_t requests = server->Count(SimEvent::Discovery);
    EXPECT_FALSE(server->WaitForCount(SimEvent::Discovery, requests + 1, 100ms));
    EXPECT_EQ(found.Count(), 1u);
}

// Freeing a discovery from its own callback would wait for the very thread it runs on: it is
// refused with ResultCode_InvalidOperation and an Error line (before, the process ended), and
// the handle stays valid, so the application frees it from its own thread afterwards.
struct FreeFromCallback {
    std::atomic<TavlexDiscovery_t> handle{nullptr};
    std::atomic<int> result{-1};
    std::atomic<int> calls{0};
    static void Callback(const sTavlexDiscoveredServer*, void* context)
    {
        auto* self = static_cast<FreeFromCallback*>(context);
        TavlexDiscovery_t handle = nullptr;
        // The handle is the caller's before the start; wait (bounded) in case a store is late.
        for (int i = 0; i < 1000 && !(handle = self->handle.load()); ++i)
            std::this_thread::sleep_for(1ms);
        self->result = Tavlex_FreeAsyncServerDiscovery(handle);
        ++self->calls;
    }
};

TEST(DiscoveryServers, FreeFromItsOwnCallbackIsRefusedAndTheHandleStaysValid)
{
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer(ServerOn("127.0.0.1", "Tracker"));
    ASSERT_TRUE(server);
    LogCapture log;
    FreeFromCallback state;
    TavlexDiscovery_t handle = nullptr;
    ASSERT_EQ(Tavlex_CreateAsyncServerDiscovery(&handle, &FreeFromCallback::Callback, &state), ResultCode_OK);
    ASSERT_NE(handle, nullptr);
    state.handle = handle;
    for (int i = 0; i < 2000 && state.calls.load() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(state.calls.load(), 1);
    EXPECT_EQ(state.result.load(), ResultCode_InvalidOperation);
    EXPECT_EQ(log.Count(Verbosity_Error, "Tavlex_FreeAsyncServerDiscovery: Cannot free a discovery from its own "
                                         "callback; free it from another thread."),
              1);
    EXPECT_EQ(Tavlex_FreeAsyncServerDiscovery(handle), ResultCode_OK);
    EXPECT_EQ(Tavlex_FreeAsyncServerDiscovery(handle), ResultCode_InvalidArgument); // freed once only
}

TEST(DiscoveryServers, ServerThroughTwoInterfacesIsReportedTwice)
{
    REQUIRE_PRIVATE_NAMESPACE();
    PeerNamespace peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.Link("tvxd0", "198.51.100.1/24", "tvxp0", "198.51.100.2/24"));
    ASSERT_TRUE(peer.Link("tvxd1", "203.0.113.1/24", "tvxp1", "203.0.113.2/24"));
    ASSERT_TRUE(WaitUntilRunning({"tvxd0", "tvxd1"}));
    // Bound to every address of its namespace: it hears the broadcasts of both links.
    auto server = StartServer(ServerOn("0.0.0.0", "Two Links"), &peer);
    ASSERT_TRUE(server);

    TavlexServerDiscovery discovery;
    Found found;
    discovery.SetServerDiscoveredCallback(&Found::Callback, &found);
    ASSERT_TRUE(discovery.StartDiscovery(0));
    EXPECT_TRUE(found.WaitFor(2, 2s));
    discovery.EndDiscovery();

    const auto servers = discovery.GetAllDiscoveredServers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_STREQ(servers[0].interfaceAddress, "198.51.100.1");
    EXPECT_STREQ(servers[0].hostAddress, "198.51.100.2");
    EXPECT_STREQ(servers[1].interfaceAddress, "203.0.113.1");
    EXPECT_STREQ(servers[1].hostAddress, "203.0.113.2");
    for (const auto& s : servers)
        EXPECT_STREQ(s.hostDescription.hostApp, "Two Links");
    EXPECT_EQ(found.Count(), 2u);
    EXPECT_EQ(server->Count(SimEvent::Discovery), 2u);
}

TEST(DiscoveryServers, CapacityTwoWithThreeServersCountsThree)
{
    REQUIRE_PRIVATE_NAMESPACE();
    PeerNamespace first;
    PeerNamespace second;
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(first.Link("tvxd0", "198.51.100.1/24", "tvxp0", "198.51.100.2/24"));
    ASSERT_TRUE(second.Link("tvxd1", "203.0.113.1/24", "tvxp1", "203.0.113.2/24"));
    ASSERT_TRUE(WaitUntilRunning({"tvxd0", "tvxd1"}));
    auto local = StartServer(ServerOn("127.0.0.1", "Local"));
    auto behindFirst = StartServer(ServerOn("198.51.100.2", "First"), &first);
    auto behindSecond = StartServer(ServerOn("203.0.113.2", "Second"), &second);
    ASSERT_TRUE(local && behindFirst && behindSecond);

    sTavlexDiscoveredServer servers[3];
    std::memset(servers, 0xCD, sizeof servers);
    int count = 2;
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(Tavlex_BroadcastServerDiscovery(servers, &count, 300), ResultCode_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms); // the whole wait, always
    EXPECT_EQ(count, 3);
    // Interface order: loopback first, then the links in the order they were made.
    EXPECT_STREQ(servers[0].interfaceAddress, "127.0.0.1");
    EXPECT_STREQ(servers[0].hostDescription.hostApp, "Local");
    EXPECT_STREQ(servers[1].interfaceAddress, "198.51.100.1");
    EXPECT_STREQ(servers[1].hostAddress, "198.51.100.2");
    EXPECT_STREQ(servers[1].hostDescription.hostApp, "First");
    const auto* untouched = reinterpret_cast<const uint8_t*>(&servers[2]);
    for (size_t i = 0; i < sizeof servers[2]; ++i)
        ASSERT_EQ(untouched[i], 0xCD) << i;
    for (SimServer* server : {local.get(), behindFirst.get(), behindSecond.get()})
        EXPECT_EQ(server->Count(SimEvent::Discovery), 1u);
}

TEST(DiscoveryServers, WaitOfZeroSendsOneSweepAndEnds)
{
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer(ServerOn("127.0.0.1"));
    ASSERT_TRUE(server);
    sTavlexDiscoveredServer servers[2];
    int count = 2;
    ASSERT_EQ(Tavlex_BroadcastServerDiscovery(servers, &count, 0), ResultCode_OK);
    // The answer may or may not beat the end; nothing after the end is counted.
    EXPECT_GE(count, 0);
    EXPECT_LE(count, 1);
    EXPECT_TRUE(server->WaitForCount(SimEvent::Discovery, 1, 1s));
    EXPECT_FALSE(server->WaitForCount(SimEvent::Discovery, 2, 100ms));
}

// The one case that waits for a second sweep (a little over 5 s): legacy servers on two
// interfaces get one follow-up each for the life of the object, and a server that answers
// every sweep is recorded and reported once.
TEST(DiscoveryServers, SweepsRepeatButEachServerAndFollowUpHappensOnce)
{
    REQUIRE_PRIVATE_NAMESPACE();
    LogCapture log;
    PeerNamespace legacyPeer;
    PeerNamespace normalPeer;
    ASSERT_TRUE(legacyPeer.ok());
    ASSERT_TRUE(normalPeer.ok());
    ASSERT_TRUE(legacyPeer.Link("tvxd0", "198.51.100.1/24", "tvxp0", "198.51.100.2/24"));
    ASSERT_TRUE(normalPeer.Link("tvxd1", "203.0.113.1/24", "tvxp1", "203.0.113.2/24"));
    ASSERT_TRUE(WaitUntilRunning({"tvxd0", "tvxd1"}));
    SimServerOptions legacyOptions = ServerOn("127.0.0.1", "Legacy Local");
    legacyOptions.legacyDiscovery = true;
    auto legacyLocal = StartServer(legacyOptions);
    legacyOptions.bindAddress = "198.51.100.2";
    legacyOptions.appName = "Legacy Remote";
    auto legacyRemote = StartServer(legacyOptions, &legacyPeer);
    auto normal = StartServer(ServerOn("203.0.113.2", "Current"), &normalPeer);
    ASSERT_TRUE(legacyLocal && legacyRemote && normal);

    TavlexServerDiscovery discovery;
    Found found;
    discovery.SetServerDiscoveredCallback(&Found::Callback, &found);
    ASSERT_TRUE(discovery.StartDiscovery(0));
    ASSERT_TRUE(found.WaitFor(3, 2s));
    // The second sweep, a little over 5 s after the first, reaches all three again.
    for (SimServer* server : {legacyLocal.get(), legacyRemote.get(), normal.get()})
        EXPECT_TRUE(server->WaitForCount(SimEvent::Discovery, 2, 7s));
    // Their answers to it change nothing: no further follow-up within a generous while.
    EXPECT_FALSE(legacyLocal->WaitForCount(SimEvent::Connect, 2, 300ms));
    discovery.EndDiscovery();

    EXPECT_EQ(legacyLocal->Count(SimEvent::Connect), 1u);
    EXPECT_EQ(legacyRemote->Count(SimEvent::Connect), 1u);
    EXPECT_EQ(normal->Count(SimEvent::Connect), 0u);
    EXPECT_EQ(log.Count(Verbosity_Debug, "Server Discovery: Received TVX_UNRECOGNIZED_REQUEST from legacy server on "
                                         "127.0.0.1; sending followup TVX_CONNECT"),
              1);
    EXPECT_EQ(log.Count(Verbosity_Debug, "Server Discovery: Received TVX_UNRECOGNIZED_REQUEST from legacy server on "
                                         "198.51.100.1; sending followup TVX_CONNECT"),
              1);
    EXPECT_EQ(found.Count(), 3u);
    const auto servers = discovery.GetAllDiscoveredServers();
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_STREQ(servers[0].hostDescription.hostApp, "Legacy Local");
    EXPECT_STREQ(servers[1].hostDescription.hostApp, "Legacy Remote");
    EXPECT_STREQ(servers[1].hostAddress, "198.51.100.2");
    EXPECT_STREQ(servers[2].hostDescription.hostApp, "Current");
    EXPECT_STREQ(servers[2].hostAddress, "203.0.113.2");
    EXPECT_EQ(log.CountAtLevel(Verbosity_Error), 0);
}

} // namespace
