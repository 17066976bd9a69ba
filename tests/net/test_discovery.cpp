// Discovery without a server: the interface walk, the requests on the wire, argument checks,
// handles, and answers written by hand to the engine's socket. Every case runs in a namespace
// of its own with only loopback, and refuses to run anywhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "../support/FinishesWithin.h"
#include "DiscoveryTestSupport.h"
#include "PrivateNetwork.h"
#include "TavlexCAPI.h"
#include "wire/TavlexPacket.h"
#include "discovery/TavlexServerDiscovery.h"

using namespace tavlextest;
using namespace std::chrono_literals;

namespace {

// Discovery broadcasts on every interface it finds: never outside a namespace of loopback only.
#define REQUIRE_PRIVATE_NAMESPACE() ASSERT_TRUE(OnlyLoopbackInterface()) << "run through tests/netns-run"

// Runs the library's own packet builder and keeps just the WireSize bytes, so a test that compares
// against the result checks a whole datagram, length included.
std::vector<uint8_t> ExpectedRequest(uint16_t message)
{
    tavlex::sPacket packet;
    tavlex::BuildClientInfoPacket(packet, message);
    return std::vector<uint8_t>(packet.bytes, packet.bytes + packet.WireSize());
}

// Builds a host info answer: a four-byte header (message in byte 0, payload size low byte first in
// bytes 2 and 3) and a zero-filled payload. A payload of 279 bytes is 0x117, so the size bytes are
// 0x17 and 0x01. Passing `announced` makes the header state another size than the one sent; the
// default of -1 states the true one. The name is copied without a length check, so it must stay
// below 256 characters to keep its terminating zero.
std::vector<uint8_t> HostInfoDatagram(const char* name, size_t payloadBytes, int announced = -1)
{
    std::vector<uint8_t> bytes(4 + payloadBytes, 0);
    const size_t count = announced < 0 ? payloadBytes : static_cast<size_t>(announced);
    bytes[0] = tavlex::TVX_HOSTINFO;
    bytes[2] = static_cast<uint8_t>(count);
    bytes[3] = static_cast<uint8_t>(count >> 8);
    if (payloadBytes >= 256)
        std::memcpy(&bytes[4], name, std::strlen(name));
    // The version fields end at payload offset 264 (256 for the name, then twice 4), so a payload
    // of 263 gets a name but no versions.
    if (payloadBytes >= 264) {
        bytes[4 + 256] = 2; // host version 2.0.0.0
        bytes[4 + 260] = 3; // protocol 3.1
        bytes[4 + 261] = 1;
    }
    return bytes;
}

TEST(DiscoveryLoopback, OneEntryBroadcastingTo127_255_255_255)
{
    REQUIRE_PRIVATE_NAMESPACE();
    LogCapture log;
    TavlexServerDiscovery discovery;
    // Each pair holds the local address first and the address to broadcast to second. The walk
    // leaves both ports at 0; the port is chosen when discovery starts.
    const auto pairs = discovery.GetAllInterfaceBroadcasts();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first.sin_family, AF_INET);
    EXPECT_EQ(Text(pairs[0].first.sin_addr), "127.0.0.1");
    EXPECT_EQ(pairs[0].first.sin_port, 0);
    EXPECT_EQ(Text(pairs[0].second.sin_addr), "127.255.255.255");
    EXPECT_EQ(pairs[0].second.sin_port, 0);
    EXPECT_EQ(log.Count(Verbosity_Debug, "Server Discovery: Discovering on interface 'lo' (Local 127.0.0.1, subnet "
                                         "255.0.0.0, broadcast 127.255.255.255)"),
              1);

    // Port 0 means the default command port; the first sweep leaves before StartDiscovery returns.
    Listener listener(1510);
    ASSERT_TRUE(listener.ok());
    ASSERT_TRUE(discovery.StartDiscovery(0));
    const auto seen = listener.Receive(1, 2s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].sender, "127.0.0.1");
    EXPECT_EQ(seen[0].destination, "127.255.255.255");
    EXPECT_EQ(seen[0].bytes, ExpectedRequest(tavlex::TVX_DISCOVERY));
    EXPECT_TRUE(discovery.EndDiscovery());
    // The listener never answered, so a request that was sent must not by itself leave a record.
    EXPECT_TRUE(discovery.GetAllDiscoveredServers().empty());
}

TEST(DiscoveryLoopback, ChosenPortIsProbed)
{
    REQUIRE_PRIVATE_NAMESPACE();
    Listener listener(4321);
    ASSERT_TRUE(listener.ok());
    TavlexServerDiscovery discovery;
    ASSERT_TRUE(discovery.StartDiscovery(4321));
    // There is no EndDiscovery here. The discovery is declared after the listener and is therefore
    // destroyed first, while the listener's socket still exists.
    EXPECT_EQ(listener.Receive(1, 2s).size(), 1u);
}

TEST(DiscoveryLoopback, NothingUsableStartsNothing)
{
    REQUIRE_PRIVATE_NAMESPACE();
    LogCapture log;
    TavlexServerDiscovery discovery;
    EXPECT_TRUE(discovery.EndDiscovery()); // idle: nothing to do, and harmless twice
    EXPECT_TRUE(discovery.EndDiscovery());
    EXPECT_FALSE(discovery.StartDiscovery(std::vector<TavlexServerDiscovery::InterfaceAddressPair>{}));

    // An address that no interface holds: its socket cannot be bound, so it is left out.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // This lies in a range reserved for documentation, and the namespace holds only loopback, so
    // binding to it has to fail.
    local.sin_addr = Address("203.0.113.77");
    sockaddr_in broadcast = local;
    broadcast.sin_addr = Address("203.0.113.255");
    // This form of StartDiscovery takes no port argument, so the broadcast address carries the
    // port, in network byte order.
    broadcast.sin_port = htons(1510);
    EXPECT_FALSE(discovery.StartDiscovery({{local, broadcast}}));
    // The capture covers the whole case, so a count of one also shows that the idle ends and the
    // empty list logged no error.
    EXPECT_EQ(log.CountAtLevel(Verbosity_Error), 1); // the one "Socket error" line of the helper
    EXPECT_TRUE(discovery.EndDiscovery());
    EXPECT_TRUE(discovery.GetAllDiscoveredServers().empty());
}

// The log function runs under no lock of the discovery: one that asks the same discovery for
// its servers while StartDiscovery logs (a socket that cannot be bound) must not hang it.
TavlexServerDiscovery* gLoggingDiscovery = nullptr;
// Counts the log calls that came back from reading the list. It is atomic so that the count holds
// whichever thread logs.
std::atomic<int> gDiscoveryLines{0};

// Calls back into the discovery that is logging. The counter goes up only after the list has been
// read, so a count of one or more proves that such a nested call returned. The null check covers
// lines logged while no discovery is set.
void ListServersFromTheLog(Verbosity, const char*)
{
    if (gLoggingDiscovery)
        gLoggingDiscovery->GetAllDiscoveredServers();
    ++gDiscoveryLines;
}

// Starts with one pair that cannot be bound, which forces a log line inside StartDiscovery, and
// one on loopback, which lets the start succeed. Returns true only if the start succeeded and at
// least one line was logged.
bool StartLogsOutsideTheLock()
{
    TavlexServerDiscovery discovery;
    // Set before the log function is installed, so that even the first line logged by the start
    // reads the list.
    gLoggingDiscovery = &discovery;
    TavlexHelper::SetErrorMsgHandlerFunc(&ListServersFromTheLog);
    sockaddr_in unbindable{};
    unbindable.sin_family = AF_INET;
    unbindable.sin_addr = Address("203.0.113.77");
    sockaddr_in broadcast = unbindable;
    broadcast.sin_addr = Address("203.0.113.255");
    broadcast.sin_port = htons(1510);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr = Address("127.0.0.1");
    sockaddr_in loopbackBroadcast = loopback;
    loopbackBroadcast.sin_addr = Address("127.255.255.255");
    loopbackBroadcast.sin_port = htons(1510);
    const bool started = discovery.StartDiscovery({{unbindable, broadcast}, {loopback, loopbackBroadcast}});
    discovery.EndDiscovery();
    // The log function is removed before the pointer is cleared, and both happen before
    // `discovery` goes out of scope, so no later log line can reach a destroyed object.
    TavlexHelper::SetErrorMsgHandlerFunc(nullptr);
    gLoggingDiscovery = nullptr;
    return started && gDiscoveryLines.load() >= 1;
}

TEST(DiscoveryLoopback, LogFunctionMayReadTheServersWhileStartLogs)
{
    REQUIRE_PRIVATE_NAMESPACE();
    // The time limit turns a deadlock into a failure of this case; a plain call would hang the
    // whole run.
    EXPECT_FINISHES_WITHIN(10, StartLogsOutsideTheLock);
}

// Answers written by hand to the engine's socket exercise the receive path: the size checks,
// once-per-interface records, unknown messages, and a callback that runs outside the lock.
struct CallbackLog {
    // The counters are atomic because the callback runs on the discovery's thread while the test
    // owns the struct.
    std::atomic<int> calls{0};
    TavlexServerDiscovery* engine = nullptr;
    std::atomic<size_t> listedDuringCallback{0};
    // A plain struct without a lock: the test reads it only after EndDiscovery has returned.
    sTavlexDiscoveredServer last{};
};

// Stores the record and the number of servers listed at that moment, and raises `calls` last, so
// whoever sees the new count also finds the other fields filled.
void RecordServer(const sTavlexDiscoveredServer* server, void* context)
{
    auto* log = static_cast<CallbackLog*>(context);
    log->last = *server;
    // Reading the list takes the engine's lock: this would deadlock if the callback held it.
    log->listedDuringCallback = log->engine->GetAllDiscoveredServers().size();
    ++log->calls;
}

// Sends seven hand-made answers to one running discovery and then checks the callback, the list
// and the log. Three are malformed, one has an unknown message, two are valid but come from the
// same server, and the last provokes a follow-up that marks the end of the batch.
TEST(DiscoveryLoopback, AnswersAreCheckedAndRecordedOncePerInterface)
{
    REQUIRE_PRIVATE_NAMESPACE();
    LogCapture log;
    Listener listener(1510);
    ASSERT_TRUE(listener.ok());
    TavlexServerDiscovery discovery;
    CallbackLog calls;
    calls.engine = &discovery;
    discovery.SetServerDiscoveredCallback(&RecordServer, &calls);
    ASSERT_TRUE(discovery.StartDiscovery(0));
    // The request has to be received first: Answer(0, ...) replies to the sender of datagram 0.
    ASSERT_EQ(listener.Receive(1, 2s).size(), 1u);

    // Malformed first, then an unknown message, then the real answer twice.
    ASSERT_TRUE(listener.Answer(0, {1, 0, 8}));
    // One byte short of the 264 that the short form needs, so it is dropped although its header is
    // truthful.
    ASSERT_TRUE(listener.Answer(0, HostInfoDatagram("Short", 263)));
    // The header announces 279 bytes but only 264 follow. Without the check against the received
    // size, the missing 15 bytes would be taken as present.
    ASSERT_TRUE(listener.Answer(0, HostInfoDatagram("Beyond", 264, 279)));
    // Well formed, with a size of 3 that matches its payload, but not a message discovery handles.
    // It is ignored without a "Dropped" line, which is why the count below is 3 and not 4.
    ASSERT_TRUE(listener.Answer(0, std::vector<uint8_t>{8, 0, 3, 0, 'h', 'i', 0}));
    ASSERT_TRUE(listener.Answer(0, HostInfoDatagram("Tracker", 264)));
    // Longer and differently named, but from the same address through the same interface. If it
    // replaced the first record, the name and hasConnectionInfo checks below would fail.
    ASSERT_TRUE(listener.Answer(0, HostInfoDatagram("Tracker again", 279)));
    // A sentinel that proves all of the above have been handled: a legacy refusal.
    ASSERT_TRUE(listener.Answer(0, {100, 0, 0, 0}));
    // Receive counts from the listener's creation: datagram 0 is the discovery request and
    // datagram 1 the follow-up.
    const auto seen = listener.Receive(2, 2s);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].bytes, ExpectedRequest(tavlex::TVX_CONNECT));
    discovery.EndDiscovery();

    EXPECT_EQ(calls.calls.load(), 1);
    EXPECT_EQ(calls.listedDuringCallback.load(), 0u); // handed over before it is listed
    EXPECT_STREQ(calls.last.hostDescription.hostApp, "Tracker");
    const auto servers = discovery.GetAllDiscoveredServers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_STREQ(servers[0].interfaceAddress, "127.0.0.1");
    EXPECT_STREQ(servers[0].hostAddress, "127.0.0.1");
    EXPECT_EQ(servers[0].commandPort, 1510);
    EXPECT_STREQ(servers[0].hostDescription.hostApp, "Tracker");
    EXPECT_FALSE(servers[0].hostDescription.hasConnectionInfo);
    EXPECT_EQ(servers[0].hostDescription.protocolVersion[0], 3);
    EXPECT_EQ(servers[0].hostDescription.protocolVersion[1], 1);
    int dropped = 0;
    for (const auto& line : log.Snapshot())
        dropped += line.first == Verbosity_Debug && line.second.rfind("Server Discovery: Dropped", 0) == 0;
    // The three are the 3-byte datagram, the 263-byte payload and the one announcing more than it
    // carries.
    EXPECT_EQ(dropped, 3);
    EXPECT_EQ(log.CountAtLevel(Verbosity_Error), 0);
}

// Starts the same object twice with no EndDiscovery between. Both what was found and the one
// follow-up allowed must be reset by the second start.
TEST(DiscoveryLoopback, SecondStartBeginsAfresh)
{
    REQUIRE_PRIVATE_NAMESPACE();
    Listener listener(1510);
    ASSERT_TRUE(listener.ok());
    TavlexServerDiscovery discovery;
    ASSERT_TRUE(discovery.StartDiscovery(0));
    ASSERT_EQ(listener.Receive(1, 2s).size(), 1u);
    ASSERT_TRUE(listener.Answer(0, HostInfoDatagram("Tracker", 279)));
    ASSERT_TRUE(listener.Answer(0, {100, 0, 0, 0})); // its follow-up tells the answer was handled
    // Seeing the follow-up means the host info sent before it has been handled, so the list can be
    // read without polling.
    ASSERT_EQ(listener.Receive(2, 2s).size(), 2u);
    ASSERT_EQ(discovery.GetAllDiscoveredServers().size(), 1u);

    ASSERT_TRUE(discovery.StartDiscovery(0));
    // Nothing has answered the new sweep yet, since the listener replies only when told to, so
    // anything listed here would be left from the first run.
    EXPECT_TRUE(discovery.GetAllDiscoveredServers().empty());
    const auto seen = listener.Receive(3, 2s);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].message(), tavlex::TVX_DISCOVERY);
    // The new run has its own follow-up to give, and records the same server again.
    ASSERT_TRUE(listener.Answer(2, HostInfoDatagram("Tracker", 279)));
    // Index 2 replies to the sender of the new sweep; index 0 would address the sender from the
    // first run.
    ASSERT_TRUE(listener.Answer(2, {100, 0, 0, 0}));
    ASSERT_EQ(listener.Receive(4, 2s).size(), 4u);
    EXPECT_EQ(discovery.GetAllDiscoveredServers().size(), 1u);
}

TEST(DiscoveryLoopback, EndIsPromptWhileAnswersKeepArriving)
{
    REQUIRE_PRIVATE_NAMESPACE();
    Listener listener(1510);
    ASSERT_TRUE(listener.ok());
    TavlexServerDiscovery discovery;
    ASSERT_TRUE(discovery.StartDiscovery(0));
    ASSERT_EQ(listener.Receive(1, 2s).size(), 1u);

    // A flood of answers, bounded in count and time.
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    // Ends at `stop`, after 3 seconds or after 2,000,000 rounds, whichever comes first, so a
    // failing case cannot keep it running for good.
    std::thread flood([&] {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        const auto answer = HostInfoDatagram("Flood", 279);
        for (int i = 0; i < 2000000 && !stop.load() && std::chrono::steady_clock::now() < deadline; ++i) {
            if (listener.Answer(0, answer))
                ++sent;
        }
    });
    // Waits for at least 1000 answers sent and one server listed, so that the end is timed under
    // real load. The 2000 rounds of 1 ms bound the wait.
    for (int i = 0; i < 2000 && (sent.load() < 1000 || discovery.GetAllDiscoveredServers().empty()); ++i)
        std::this_thread::sleep_for(1ms);
    // A non-fatal check on purpose: an ASSERT that returned before flood.join() would destroy a
    // joinable thread, which terminates the process.
    EXPECT_EQ(discovery.GetAllDiscoveredServers().size(), 1u);
    const auto before = std::chrono::steady_clock::now();
    discovery.EndDiscovery();
    const auto took = std::chrono::steady_clock::now() - before;
    // Set only after the time is taken, so the flood may still be sending during the whole of
    // EndDiscovery.
    stop = true;
    flood.join();
    // Not a speed measurement: the end must not wait for the flood (which runs up to 3 s).
    EXPECT_LT(took, 1s);
    // Ending keeps the list; it is a new start that empties it.
    EXPECT_EQ(discovery.GetAllDiscoveredServers().size(), 1u);
}

// ---- The exported functions -----------------------------------------------------------------

TEST(DiscoveryApi, BroadcastArgumentChecksInOrder)
{
    REQUIRE_PRIVATE_NAMESPACE();
    LogCapture log;
    sTavlexDiscoveredServer servers[2];
    // One row of arguments and the message expected for it; `withCount` false passes a null count
    // pointer.
    struct Case {
        sTavlexDiscoveredServer* servers;
        bool withCount;
        int count;
        const char* message;
    };
    // The first row has both pointers null and expects the array message, which fixes the order of
    // those two checks. Zero and -1 show that the size must be at least 1.
    const Case cases[] = {
        {nullptr, false, 0, "Tavlex_BroadcastServerDiscovery: Server output array cannot be null."},
        {nullptr, true, 2, "Tavlex_BroadcastServerDiscovery: Server output array cannot be null."},
        {servers, false, 0, "Tavlex_BroadcastServerDiscovery: In/out server count cannot be null."},
        {servers, true, 0, "Tavlex_BroadcastServerDiscovery: Max server count (array size) must be greater than zero."},
        {servers, true, -1,
         "Tavlex_BroadcastServerDiscovery: Max server count (array size) must be greater than zero."},
    };
    for (const Case& c : cases) {
        // Emptied for each row, so that the single line expected below belongs to this call.
        log.Clear();
        int count = c.count;
        EXPECT_EQ(Tavlex_BroadcastServerDiscovery(c.servers, c.withCount ? &count : nullptr, 0),
                  ResultCode_InvalidArgument)
            << c.message;
        const auto lines = log.Snapshot();
        ASSERT_EQ(lines.size(), 1u) << c.message;
        EXPECT_EQ(lines[0].first, Verbosity_Error);
        EXPECT_EQ(lines[0].second, c.message);
        EXPECT_EQ(count, c.count); // unchanged
    }
}

TEST(DiscoveryApi, BroadcastWithoutServersWaitsAndFindsNothing)
{
    REQUIRE_PRIVATE_NAMESPACE();
    Listener listener(1510);
    ASSERT_TRUE(listener.ok());
    for (unsigned int wait : {0u, 50u}) {
        sTavlexDiscoveredServer servers[3];
        // A fill pattern that shows whether the call writes to the array although it found
        // nothing.
        std::memset(servers, 0xCD, sizeof servers);
        int count = 3;
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(Tavlex_BroadcastServerDiscovery(servers, &count, wait), ResultCode_OK);
        // The call blocks for the full wait even when no server answers.
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(wait));
        EXPECT_EQ(count, 0);
        for (const sTavlexDiscoveredServer& server : servers)
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(&server)[0], 0xCD);
    }
    // Each call sent exactly one sweep (one interface: one request).
    const auto seen = listener.Receive(3, 300ms);
    // Three datagrams were asked for and two are expected, so Receive waits out its 300 ms and a
    // surplus request would show up here.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message(), tavlex::TVX_DISCOVERY);
    EXPECT_EQ(seen[1].message(), tavlex::TVX_DISCOVERY);
}

TEST(DiscoveryApi, CreateArgumentChecksInOrder)
{
    REQUIRE_PRIVATE_NAMESPACE();
    LogCapture log;
    auto callback = [](const sTavlexDiscoveredServer*, void*) {};
    struct Case {
        bool withHandle;
        TavlexServerDiscoveredCallback callback;
        const char* message;
    };
    // The second row pairs a null handle pointer with a usable callback, the third the reverse, so
    // each check is also seen on its own.
    const Case cases[] = {
        {false, nullptr, "Tavlex_CreateAsyncServerDiscovery: Out pointer for handle cannot be null."},
        {false, callback, "Tavlex_CreateAsyncServerDiscovery: Out pointer for handle cannot be null."},
        {true, nullptr, "Tavlex_CreateAsyncServerDiscovery: Callback cannot be null."},
    };
    for (const Case& c : cases) {
        log.Clear();
        // A marker that is only compared, never dereferenced. It matters in the last row, the one
        // where the function is given its address.
        TavlexDiscovery_t handle = reinterpret_cast<TavlexDiscovery_t>(0x1234);
        EXPECT_EQ(Tavlex_CreateAsyncServerDiscovery(c.withHandle ? &handle : nullptr, c.callback, nullptr),
                  ResultCode_InvalidArgument);
        const auto lines = log.Snapshot();
        ASSERT_EQ(lines.size(), 1u) << c.message;
        EXPECT_EQ(lines[0].first, Verbosity_Error);
        EXPECT_EQ(lines[0].second, c.message);
        EXPECT_EQ(handle, reinterpret_cast<TavlexDiscovery_t>(0x1234)); // nothing written
    }
}

TEST(DiscoveryApi, FreeRefusesHandlesItDidNotMake)
{
    REQUIRE_PRIVATE_NAMESPACE();
    LogCapture log;
    const char* invalid = "Tavlex_FreeAsyncServerDiscovery: Invalid handle.";
    // Its address is non-null and readable but was never returned by the create function, so a
    // null check alone would not refuse it.
    int notADiscovery = 0;
    TavlexDiscovery_t handle = nullptr;
    ASSERT_EQ(Tavlex_CreateAsyncServerDiscovery(
                  &handle, [](const sTavlexDiscoveredServer*, void*) {}, nullptr),
              ResultCode_OK);
    ASSERT_NE(handle, nullptr);

    log.Clear();
    EXPECT_EQ(Tavlex_FreeAsyncServerDiscovery(nullptr), ResultCode_InvalidArgument);
    EXPECT_EQ(Tavlex_FreeAsyncServerDiscovery(reinterpret_cast<TavlexDiscovery_t>(&notADiscovery)),
              ResultCode_InvalidArgument);
    EXPECT_EQ(log.Count(Verbosity_Error, invalid), 2);

    EXPECT_EQ(Tavlex_FreeAsyncServerDiscovery(handle), ResultCode_OK);
    log.Clear();
    // The value is unchanged but no longer names a live discovery, so it must be refused like any
    // foreign pointer, with a single line logged.
    EXPECT_EQ(Tavlex_FreeAsyncServerDiscovery(handle), ResultCode_InvalidArgument); // already freed
    EXPECT_EQ(log.Count(Verbosity_Error, invalid), 1);
    EXPECT_EQ(log.Snapshot().size(), 1u);
}

} // namespace

namespace {

// ---- Several interface addresses (a veth pair into a namespace the test makes) ---------------

TEST(DiscoveryInterfaces, SecondAddressOnOneInterfaceIsProbedToo)
{
    REQUIRE_PRIVATE_NAMESPACE();
    PeerNamespace peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.Link("tvxd0", "198.51.100.1/24", "tvxp0", "198.51.100.2/24"));
    ASSERT_EQ(RunProgram({"ip", "addr", "add", "198.51.100.3/24", "dev", "tvxd0"}), 0);
    // The interface walk leaves out interfaces that are not running, so without this wait the new
    // link could be missing from the pairs.
    ASSERT_TRUE(WaitUntilRunning({"tvxd0"}));

    std::unique_ptr<Listener> listener;
    // A socket belongs to the network namespace it was created in, so the listener is constructed
    // inside the peer and held by pointer for use out here.
    ASSERT_TRUE(peer.Enter([&] { listener = std::make_unique<Listener>(1510); }));
    ASSERT_TRUE(listener->ok());

    TavlexServerDiscovery discovery;
    const auto pairs = discovery.GetAllInterfaceBroadcasts();
    // Loopback, then the two addresses of the link, which share one broadcast address.
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(Text(pairs[1].first.sin_addr), "198.51.100.1");
    EXPECT_EQ(Text(pairs[1].second.sin_addr), "198.51.100.255");
    EXPECT_EQ(Text(pairs[2].first.sin_addr), "198.51.100.3");
    EXPECT_EQ(Text(pairs[2].second.sin_addr), "198.51.100.255");

    ASSERT_TRUE(discovery.StartDiscovery(0));
    // One sweep: one request from each address of the interface, to its broadcast address.
    const auto seen = listener->Receive(3, 200ms);
    ASSERT_EQ(seen.size(), 2u);
    std::vector<std::string> senders;
    for (const Seen& s : seen) {
        EXPECT_EQ(s.destination, "198.51.100.255");
        EXPECT_EQ(s.bytes, ExpectedRequest(tavlex::TVX_DISCOVERY));
        senders.push_back(s.sender);
    }
    // Sorted because the order in which the two requests arrive is not part of what is checked.
    std::sort(senders.begin(), senders.end());
    EXPECT_EQ(senders, (std::vector<std::string>{"198.51.100.1", "198.51.100.3"}));
    // Each answer is recorded against the address it came through.
    ASSERT_TRUE(listener->Answer(0, HostInfoDatagram("Tracker", 279)));
    ASSERT_TRUE(listener->Answer(1, HostInfoDatagram("Tracker", 279)));
    // Polls for about a second at least before giving up; the size check below then reports a
    // missing record.
    for (int i = 0; i < 200 && discovery.GetAllDiscoveredServers().size() < 2; ++i)
        std::this_thread::sleep_for(5ms);
    discovery.EndDiscovery();
    const auto servers = discovery.GetAllDiscoveredServers();
    ASSERT_EQ(servers.size(), 2u);
    // Records are expected in the order of the address pairs. Both name the same host, so it is
    // the interface address that keeps them apart.
    EXPECT_STREQ(servers[0].interfaceAddress, "198.51.100.1");
    EXPECT_STREQ(servers[1].interfaceAddress, "198.51.100.3");
    EXPECT_STREQ(servers[0].hostAddress, "198.51.100.2");
    EXPECT_STREQ(servers[1].hostAddress, "198.51.100.2");
}

TEST(DiscoveryInterfaces, InterfaceThatIsNotRunningIsLeftOut)
{
    REQUIRE_PRIVATE_NAMESPACE();
    PeerNamespace peer;
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.Link("tvxd0", "198.51.100.1/24", "tvxp0", "198.51.100.2/24"));
    ASSERT_TRUE(WaitUntilRunning({"tvxd0"}));
    {
        TavlexServerDiscovery discovery;
        // Loopback and the link: this shows the link was counted while running, so its absence
        // later is due to the lost carrier.
        EXPECT_EQ(discovery.GetAllInterfaceBroadcasts().size(), 2u);
    }
    // With its far end down our end is up but has no carrier: not running, so not probed.
    ASSERT_EQ(peer.RunInside({"ip", "link", "set", "tvxp0", "down"}), 0);
    TavlexServerDiscovery discovery;
    std::vector<TavlexServerDiscovery::InterfaceAddressPair> pairs;
    // Loss of carrier may not be visible at once, so the walk is repeated, with up to 300 pauses
    // of 10 ms, until only one pair is left.
    for (int i = 0; i < 300; ++i) {
        pairs = discovery.GetAllInterfaceBroadcasts();
        if (pairs.size() == 1)
            break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(Text(pairs[0].first.sin_addr), "127.0.0.1");
}

} // namespace
