// A connected engine of either kind driven through time: streamed frames from the server, from
// a second source and from a stranger, numbered on, late, repeated or restarted; host
// information with and without a change; silences of any length; other datagrams on either
// channel; reconnects. The connection's health runs without its thread, polled after each step
// on the fuzzer's own clock, so the state machine, its recoveries and asks, the source
// preference and the frame statistics are reached as on a live connection, and every input
// replays alike.
//
// An input is one byte that chooses the engine (bit 0: unicast), then records: what to do,
// an argument, two bytes of length (little-endian), then that many bytes.
//
// Checked: the states a connection tells come in a possible order (Connected first, nothing
// after Disconnected, Streaming at most once); every figure of the statistics only grows during
// a connection, starts afresh at the next, and agrees with what the frame function saw; no
// frame of another address is delivered while the server's own frames came within the last
// second; every frame handed over is well formed; every age is finite or "no estimate".
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "FuzzChecks.h"
#include "TavlexHelper.h"
#include "engine/ClientCore.h"
#include "engine/UnicastClientCore.h"
#include "wire/TavlexPacket.h"

namespace {

using tavlexfuzz::Check;
using tavlexfuzz::Touch;

constexpr uint32_t kServer = 0x7F000001u;       // 127.0.0.1
constexpr uint32_t kSecondSource = 0x7F000002u; // another server on the group
constexpr uint32_t kStranger = 0x7F000003u;
constexpr uint16_t kCommandPort = 1510;

uint64_t gNow = 0; // the fuzzer's clock, in nanoseconds
uint64_t Now() { return gNow; }

sockaddr_in Address(uint32_t ip, uint16_t port)
{
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ip);
    address.sin_port = htons(port);
    return address;
}

// What the application has been told and handed, per connection.
struct Observed {
    bool connected = false;     // Connected was told and Disconnected not yet
    bool disconnected = false;  // Disconnected was told
    int told = 0;               // states told in this connection
    int streaming = 0;
    uint64_t frames = 0;        // frames handed to the frame function in this connection
    int32_t lastNumber = 0;
    uint32_t sender = 0;        // address of the datagram being handed to the engine
    uint64_t serverFrameNs = 0; // when the server's address last sent a frame (0: never)
    bool serverSentFrame = false;
    bool unicast = false;       // the unicast engine takes frames from the server's address only
};

void OnState(ConnectionState state, const char*, void* context)
{
    Observed& seen = *static_cast<Observed*>(context);
    Check(state >= ConnectionState_Connected && state <= ConnectionState_Disconnected);
    Check(!seen.disconnected);
    if (seen.told++ == 0)
        Check(state == ConnectionState_Connected);
    else
        Check(state != ConnectionState_Connected);
    if (state == ConnectionState_Streaming)
        Check(++seen.streaming == 1);
    if (state == ConnectionState_Disconnected)
        seen.disconnected = true;
}

void OnFrame(sFrameOfMocapData* frame, void* context)
{
    Observed& seen = *static_cast<Observed*>(context);
    tavlexfuzz::CheckFrameCounts(*frame);
    for (int i = 0; i < frame->markerSetCount; ++i) {
        const sMarkerSetData& s = frame->markerSets[i];
        Check(s.markerCount == 0 || s.markers);
        if (s.markerCount > 0)
            Touch(s.markers, sizeof(sMarkerPosition) * static_cast<size_t>(s.markerCount));
    }
    // Another address's frames only while the server's own have been away for a second, and
    // never on unicast.
    if (seen.unicast)
        Check(seen.sender == kServer);
    if (seen.sender != kServer)
        Check(!seen.serverSentFrame || gNow - seen.serverFrameNs >= tavlex::SourcePreference::kServerSilenceNs);
    ++seen.frames;
    seen.lastNumber = frame->frameNumber;
}

template <typename Engine> class Connection : public Engine {
public:
    Connection()
    {
        this->mTimeSource = &Now;
        this->mLookUpHostNames = false;
        this->mHostListenThreadId = std::this_thread::get_id();
        this->SetUserFrameReceivedCallback(&OnFrame, &mSeen);
        this->mHealth.SetCallback(&OnState, &mSeen);
        Begin();
    }
    ~Connection() override
    {
        End();
        this->Exit();
    }

    // A connection to 127.0.0.1 on protocol 3.1 with a 10 MHz clock, as a connect leaves it.
    void Begin()
    {
        mSeen = Observed();
        mSeen.unicast = !this->Internal_IsMulticast();
        this->ResetHealthFigures();
        {
            std::lock_guard<std::mutex> lock(this->mServerMutex);
            std::memset(&this->mServerDescription, 0, sizeof this->mServerDescription);
            const uint32_t ip = htonl(kServer);
            std::memcpy(this->mServerDescription.hostIP, &ip, 4);
            this->mServerDescription.protocolVersion[0] = 3;
            this->mServerDescription.protocolVersion[1] = 1;
            this->mServerDescription.clockFrequency = 10000000;
            this->mServerDescription.hostPresent = true;
            this->mHostSockAddr = Address(kServer, kCommandPort);
        }
        this->mHealth.StartPolled(gNow, "fuzz", [this] { this->AskHostInformation(); });
        mLast = sTavlexClientStatistics();
        Poll();
    }
    void End()
    {
        this->mHealth.StopPolled("fuzz", gNow);
        Check(mSeen.disconnected || mSeen.told == 0);
    }
    void Poll() { this->mHealth.Poll(gNow); }

    // A datagram of `message` with `payload` from `ip`, on the channel frames of this engine
    // kind come on (`stream`) or on the command channel.
    void Send(uint16_t message, const uint8_t* payload, size_t n, uint32_t ip, bool stream)
    {
        n = std::min(n, tavlex::kMaxPayloadBytes);
        uint8_t* bytes = stream && this->Internal_IsMulticast() ? this->mDataReceivePacket.bytes
                                                                : this->mCommandReceivePacket.bytes;
        tavlex::StoreU16(bytes, message);
        tavlex::StoreU16(bytes + 2, static_cast<uint16_t>(std::min<size_t>(n, 0xFFFF)));
        if (n > 0)
            std::memcpy(bytes + 4, payload, n);
        mSeen.sender = ip;
        if (stream && this->Internal_IsMulticast()) {
            if (message == tavlex::TVX_FRAME && ip == kServer && n <= 0xFFFF) {
                mSeen.serverSentFrame = true;
                mSeen.serverFrameNs = gNow;
            }
            this->ProcessDataDatagram(4 + n, Address(ip, 1511));
        } else {
            // Unicast streams from another port of the server than its command port.
            this->ProcessCommandDatagram(4 + n, Address(ip, stream ? kCommandPort + 1 : kCommandPort));
        }
        mSeen.sender = 0;
    }

    void Frame(uint8_t step, uint32_t ip, const uint8_t* payload, size_t n)
    {
        // The number is the fuzzer's: on by a few, a repeat, late by a few, or far back.
        const int32_t delta = (step & 0x80) ? -static_cast<int32_t>(step & 0x7F) : static_cast<int32_t>(step & 0x7F);
        mNumber = static_cast<int32_t>(static_cast<uint32_t>(mNumber) + static_cast<uint32_t>(delta));
        std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(n, 4)]);
        if (n > 0)
            std::memcpy(copy.get(), payload, n);
        if (n >= 4)
            tavlex::StoreU32(copy.get(), static_cast<uint32_t>(mNumber));
        Send(tavlex::TVX_FRAME, copy.get(), n, ip, true);
    }

    void HostInformation(uint8_t change, const uint8_t* bytes, size_t n)
    {
        std::vector<uint8_t> info(279, 0);
        std::memcpy(info.data(), "Fuzz", 5);
        info[260] = (change & 1) ? static_cast<uint8_t>(2 + (change >> 1) % 3) : 3; // protocol 2.x to 4.x, or 3
        info[261] = (change & 1) ? static_cast<uint8_t>((change >> 3) % 10) : 1;
        std::memcpy(info.data() + 264, bytes, std::min<size_t>(n, 8)); // the clock
        if (n < 8)
            tavlex::StoreU64(info.data() + 264, 10000000);
        Send(tavlex::TVX_HOSTINFO, info.data(), (change & 0x40) ? 264 : 279, kServer, false);
    }

    void Statistics()
    {
        sTavlexClientStatistics s;
        Check(this->GetStatistics(&s) == ResultCode_OK);
        // Gaps may shrink (a late frame fills its gap); every other count only grows.
        const uint64_t now[] = {s.commandDatagrams,   s.dataDatagrams,      s.framesDelivered,
                                s.refusedMalformed,   s.refusedUndecodable, s.refusedWrongSender,
                                s.refusedOtherSource, s.refusedStaleReply,  s.refusedAwaitingHost,
                                s.backwardSteps,      s.echoReplies,        s.hostInfoRequests};
        const uint64_t before[] = {mLast.commandDatagrams,   mLast.dataDatagrams,      mLast.framesDelivered,
                                   mLast.refusedMalformed,   mLast.refusedUndecodable, mLast.refusedWrongSender,
                                   mLast.refusedOtherSource, mLast.refusedStaleReply,  mLast.refusedAwaitingHost,
                                   mLast.backwardSteps,      mLast.echoReplies,        mLast.hostInfoRequests};
        for (size_t i = 0; i < sizeof now / sizeof now[0]; ++i)
            Check(now[i] >= before[i]); // counters only grow; one that wrapped would be near 2^64
        Check(s.framesDelivered == mSeen.frames);
        Check(s.framesDelivered <= s.commandDatagrams + s.dataDatagrams);
        Check(s.refusedWrongSender + s.refusedOtherSource + s.refusedMalformed <= s.commandDatagrams + s.dataDatagrams);
        Check(s.backwardSteps <= s.framesDelivered);
        if (mSeen.frames > 0)
            Check(s.lastFrameNumber == mSeen.lastNumber);
        Check(std::isfinite(s.secondsSinceLastFrame) && s.secondsSinceLastFrame >= 0);
        Check(std::isfinite(s.framesPerSecond) && s.framesPerSecond >= 0);
        Check(s.frameAgeSamples >= 0 && s.frameAgeSamples <= 1000);
        if (s.frameAgeSamples > 0)
            Check(std::isfinite(s.frameAgeP50Seconds) && s.frameAgeP50Seconds <= s.frameAgeP99Seconds);
        Check(s.state >= ConnectionState_Connected && s.state <= ConnectionState_Disconnected);

        double late = 0, restarts = 0, refused = 0, largest = 0;
        Check(this->GetStatistic(TavlexStatistic_LateFrames, &late) == ResultCode_OK);
        Check(this->GetStatistic(TavlexStatistic_ServerRestarts, &restarts) == ResultCode_OK);
        Check(this->GetStatistic(TavlexStatistic_RefusedTotal, &refused) == ResultCode_OK);
        Check(this->GetStatistic(TavlexStatistic_LargestGap, &largest) == ResultCode_OK);
        Check(late + restarts <= static_cast<double>(s.backwardSteps));
        Check(refused == static_cast<double>(s.refusedMalformed + s.refusedUndecodable + s.refusedWrongSender +
                                             s.refusedOtherSource + s.refusedStaleReply + s.refusedAwaitingHost));
        Check(largest >= 0 && largest <= 4294967296.0);
        mLast = s;
    }

    void Age(uint64_t hostTimestamp)
    {
        const double age = this->SecondsSinceHostTimestamp(hostTimestamp);
        Check(age == std::numeric_limits<double>::lowest() || std::isfinite(age));
    }

    void Silence(uint8_t arg) { this->mHealth.SetSilenceMilliseconds(10 * (1 + arg)); }

private:
    Observed mSeen;
    sTavlexClientStatistics mLast{};
    int32_t mNumber = 0;
};

uint32_t SenderOf(uint8_t selector)
{
    const uint8_t which = selector % 16;
    return which < 10 ? kServer : which < 13 ? kSecondSource : kStranger;
}

template <typename Engine> void Run(const uint8_t* data, size_t size)
{
    gNow = 1000000000000ull; // 1000 s after boot
    Connection<Engine> connection;
    size_t at = 0;
    for (int records = 0; records < 256 && at + 4 <= size; ++records) {
        const uint8_t what = data[at];
        const uint8_t arg = data[at + 1];
        const size_t length = std::min<size_t>(size - at - 4, data[at + 2] | (data[at + 3] << 8));
        const uint8_t* bytes = data + at + 4;
        at += 4 + length;
        switch (what & 0x0F) {
        case 0: // time passes: up to 40 s in one step
            gNow += static_cast<uint64_t>(arg) * 10000000ull * (1u + (what >> 4));
            break;
        case 1:
        case 2:
            connection.Frame(arg, SenderOf(what >> 4), bytes, length);
            break;
        case 3:
            connection.HostInformation(arg, bytes, length);
            break;
        case 4:
            connection.Send(static_cast<uint16_t>(arg % 20), bytes, length, SenderOf(what >> 4), false);
            break;
        case 5:
            connection.Send(static_cast<uint16_t>(arg % 20), bytes, length, SenderOf(what >> 4), true);
            break;
        case 6:
            connection.Silence(arg);
            break;
        case 7:
            connection.Statistics();
            break;
        case 8: // a reconnect: figures start afresh
            connection.End();
            connection.Begin();
            connection.Statistics();
            break;
        case 9: {
            uint8_t b[8] = {};
            std::memcpy(b, bytes, std::min<size_t>(length, 8));
            connection.Age(tavlex::LoadU64(b));
            break;
        }
        default:
            gNow += 1000000ull * (1u + arg); // a millisecond or more, as frames come
            break;
        }
        connection.Poll();
    }
    connection.Statistics();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Asks for host information go nowhere (no socket): their failure lines are not wanted.
    TavlexHelper::SetErrorMsgHandlerFunc([](Verbosity, const char*) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] & 1)
        Run<UnicastClientCore>(data + 1, size - 1);
    else
        Run<ClientCore>(data + 1, size - 1);
    return 0;
}
