// The application's log function runs under no lock of the engine: one that calls back into
// the same engine (server description, frame age, frame function) while each logged event
// of each engine thread fires must neither hang nor stop Exit from returning.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "../support/EngineProbe.h"
#include "../support/FinishesWithin.h"
#include "FrameBytes.h"
#include "engine/UnicastClientCore.h"
#include "wire/TavlexPacket.h"

using enginetest::Bytes;
using enginetest::EngineProbe;
using enginetest::Sender;

namespace {

// The engine the log function calls back into, and how many lines it saw.
std::atomic<ClientCore*> gReentered{nullptr};
std::atomic<int> gLines{0};

// Runs on whichever thread logs. A call below that needs a mutex this thread already holds could
// not return, since a std::mutex cannot be taken twice by one thread; that is how a lock held
// around the log call shows up.
void ReenteringLog(Verbosity, const char*)
{
    ClientCore* engine = gReentered.load();
    if (engine) {
        sServerDescription description;
        engine->GetServerDescription(&description);
        engine->SecondsSinceHostTimestamp(12345);
        // Puts back the function and context just read, so the setter is exercised without
        // changing what the engine calls.
        engine->SetUserFrameReceivedCallback(engine->Internal_GetFrameCallback(),
                                             engine->Internal_GetFrameCallbackContext());
    }
    // Counted after the calls above, so a line counts only once the engine has let them return.
    // Lines logged while no engine is set count as well.
    ++gLines;
}

class UnicastReentryProbe : public UnicastClientCore {
public:
    // Lays the message out in the engine's own receive buffer, then has it processed as if it had
    // just arrived from that sender. The buffer is reused, so one call must end before the next
    // begins.
    void Inject(uint16_t message, const std::vector<uint8_t>& payload, const sockaddr_in& from)
    {
        mCommandReceivePacket.SetHeader(message, static_cast<uint16_t>(payload.size()));
        if (!payload.empty())
            std::memcpy(mCommandReceivePacket.payload(), payload.data(), payload.size());
        std::thread listener([&] {
            // The new thread stands in for the engine's listener and records its id before
            // processing starts.
            mHostListenThreadId = std::this_thread::get_id();
            // The length covers the 4 header bytes as well: a payload of 3 bytes makes a datagram
            // of 7.
            ProcessCommandDatagram(4 + payload.size(), from);
        });
        // The thread uses this call's arguments by reference, so it must end before they go out of
        // scope.
        listener.join();
        mHostListenThreadId = std::thread::id();
    }
    void SetHost(const char* address, uint8_t major)
    {
        // Held only while the description is filled in; it is free again before an event is
        // injected, so the test itself holds no lock when the log function runs.
        std::lock_guard<std::mutex> lock(mServerMutex);
        const uint32_t ip = enginetest::Ip(address);
        std::memcpy(mServerDescription.hostIP, &ip, 4);
        mServerDescription.protocolVersion[0] = major;
        mServerDescription.hostPresent = true;
    }
};

// One malformed or otherwise logged datagram of each kind the channels refuse or report.
struct Event {
    const char* name;
    uint16_t message;
    // Without the 4-byte header, which the injecting method adds.
    std::vector<uint8_t> payload;
    const char* from;
};

std::vector<Event> CommandEvents()
{
    std::vector<uint8_t> hostInfo(279, 0);
    // Byte 260 is the major protocol version. With it set and the full length of 279 bytes, the
    // sender is what sets this event apart from a proper answer.
    hostInfo[260] = 3;
    return {
        {"host information from a stranger", tavlex::TVX_HOSTINFO, hostInfo, "127.0.0.9"},
        {"host information too short", tavlex::TVX_HOSTINFO, std::vector<uint8_t>(100, 0), "127.0.0.1"},
        {"message string", tavlex::TVX_MESSAGESTRING, Bytes("hello"), "127.0.0.1"},
        {"message from a stranger", tavlex::TVX_RESPONSE, Bytes("x"), "127.0.0.9"},
        {"echo of a wrong size", tavlex::TVX_ECHORESPONSE, std::vector<uint8_t>(3, 0), "127.0.0.1"},
        {"unknown message", 42, std::vector<uint8_t>(2, 0), "127.0.0.1"},
        {"undecodable frame", tavlex::TVX_FRAME, std::vector<uint8_t>(3, 0), "127.0.0.1"},
    };
}

// The log function is installed before the engine exists, and the engine is published before the
// first event, so each injected event meets a log function that calls back. Each event is expected
// to log at least one line: 7 from the shared table and 4 added below make 11.
bool MulticastScenario()
{
    TavlexHelper::SetErrorMsgHandlerFunc(&ReenteringLog);
    auto engine = std::make_unique<EngineProbe>();
    gReentered = engine.get();
    engine->SetHost("127.0.0.1", 3, 1, 1000000);
    int expected = 0;
    for (const Event& e : CommandEvents()) {
        engine->InjectCommand(e.message, e.payload, Sender(e.from, 1510));
        ++expected;
    }
    engine->InjectCommand(tavlex::TVX_RESPONSE, {}, Sender("127.0.0.1", 1510), 2); // shorter than the header
    engine->InjectData(tavlex::TVX_MESSAGESTRING, Bytes("data"), Sender("127.0.0.1", 1511));
    engine->InjectData(tavlex::TVX_FRAME, std::vector<uint8_t>(8, 0), Sender("127.0.0.9", 1511));
    engine->InjectData(99, {}, Sender("127.0.0.1", 1511));
    expected += 4;
    // The engine is still published here, so a line logged while it stops calls back into it too.
    engine->Exit();
    // Cleared before the engine is destroyed; a line logged by the destructor then finds null and
    // is only counted.
    gReentered = nullptr;
    engine.reset();
    TavlexHelper::SetErrorMsgHandlerFunc(nullptr);
    // At least, not exactly: an event may log more than one line, and stopping may log some too.
    return gLines.load() >= expected;
}

// The same order of steps as the multicast scenario, with the probe above: 7 shared events and one
// streamed frame make 8 lines at least.
bool UnicastScenario()
{
    TavlexHelper::SetErrorMsgHandlerFunc(&ReenteringLog);
    auto engine = std::make_unique<UnicastReentryProbe>();
    gReentered = engine.get();
    engine->SetHost("127.0.0.1", 3);
    int expected = 0;
    for (const Event& e : CommandEvents()) {
        engine->Inject(e.message, e.payload, Sender(e.from, 1510));
        ++expected;
    }
    // Comes from port 1600 instead of the command port 1510 used for the other events.
    engine->Inject(tavlex::TVX_FRAME, std::vector<uint8_t>(8, 0), Sender("127.0.0.9", 1600)); // streamed, stranger
    ++expected;
    engine->Exit();
    gReentered = nullptr;
    engine.reset();
    TavlexHelper::SetErrorMsgHandlerFunc(nullptr);
    return gLines.load() >= expected;
}

} // namespace

// A deadlock would keep the scenario from ever returning, so it runs under a time limit instead of
// being called directly.
TEST(CallbacksOutsideLocks, LogFunctionReentersTheMulticastEngine) { EXPECT_FINISHES_WITHIN(10, MulticastScenario); }

TEST(CallbacksOutsideLocks, LogFunctionReentersTheUnicastEngine) { EXPECT_FINISHES_WITHIN(10, UnicastScenario); }
