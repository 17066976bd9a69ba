// bench_stream - the multicast and the unicast engine on a live stream of reference frame R,
// each against a raw receiver that only does select() + recvfrom() on the same stream (the
// unicast one also sends the keep-alives that keep the stream coming). Raw and engine phases
// alternate within one run. Opens sockets: run it inside a private network namespace,
//     tests/netns-run build/bench/bench_stream
//
// Reports, for each kind: the highest frame rate delivered without loss (engine / raw), the
// latency from the server's send to delivery at 1 kHz (p50, p99; engine minus raw), the
// receiving thread's CPU time per frame (engine / raw), the heap calls per frame of that thread
// (counted, HeapCallCounter.h), and the time of a connect and of a disconnect.
//
// Then a flood: several threads send a frame with sendmmsg, far faster than the simulated
// server can (a ladder of rungs a fourth of an octave apart up to 640 kHz, searched by halving),
// to the group or to a unicast port, with frames of 200 B,
// R and about 60 KB, and the highest lossless rate of the engine (multicast or unicast) is set
// against three raw receivers on the same stream: select() + recvfrom(), a blocking recvfrom(),
// and poll() + recvmmsg() into a ring of 16 buffers.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HeapCallCounter.h"
#include "TavlexEncoder.h"
#include "engine/ClientCore.h"
#include "TavlexHelper.h"
#include "engine/UnicastClientCore.h"
#include "wire/TavlexPacket.h"
#include "TavlexSimServer.h"
#include "TavlexSimWorld.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint16_t kDataPort = 1511;
constexpr uint64_t kHostTicksPerSecond = 1000000000; // host ticks are nanoseconds of the steady clock
constexpr int kWarmupFrames = 50;

long ThreadSwitches()
{
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

uint64_t ThreadCpuNs()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

tavlexsim::SimServer& Server()
{
    static std::unique_ptr<tavlexsim::SimServer> server = [] {
        tavlexsim::SimServerOptions options;
        options.protocol = tavlexsim::kReferenceProtocol;
        options.scene = tavlexsim::ReferenceSceneR();
        options.scene.clockFrequency = kHostTicksPerSecond;
        options.clockFrequency = kHostTicksPerSecond;
        options.frameRate = 1000.0;
        options.dataPort = kDataPort;
        auto s = std::make_unique<tavlexsim::SimServer>(options);
        if (!s->Start()) {
            std::fprintf(stderr, "simulated server: %s (run inside tests/netns-run)\n", s->LastError().c_str());
            std::exit(1);
        }
        return s;
    }();
    return *server;
}

// The unicast server: the same scene from a command port of the system's choosing, streaming
// only while a receiver keeps itself alive. Paused while the multicast phases run.
tavlexsim::SimServer& UnicastServer()
{
    static std::unique_ptr<tavlexsim::SimServer> server = [] {
        tavlexsim::SimServerOptions options;
        options.multicast = false;
        options.commandPort = 0;
        options.answerBroadcasts = false;
        options.unicastExpirySeconds = 0.5;
        options.startPaused = true;
        options.protocol = tavlexsim::kReferenceProtocol;
        options.scene = tavlexsim::ReferenceSceneR();
        options.scene.clockFrequency = kHostTicksPerSecond;
        options.clockFrequency = kHostTicksPerSecond;
        options.frameRate = 1000.0;
        auto s = std::make_unique<tavlexsim::SimServer>(options);
        if (!s->Start()) {
            std::fprintf(stderr, "simulated server: %s (run inside tests/netns-run)\n", s->LastError().c_str());
            std::exit(1);
        }
        return s;
    }();
    return *server;
}

// Where a receiver reports each frame it took, on its receiving thread.
struct Sink {
    virtual ~Sink() = default;
    virtual void Note(int32_t number, uint64_t transmitTicks) = 0;
};

// What one receiver saw in one phase: frames [start, start + count) after a warm-up.
struct Window : Sink {
    int target = 0;
    int32_t first = -1; // first frame number seen
    int32_t start = 0;
    int received = 0;
    uint64_t cpuStart = 0, cpuEnd = 0;
    int cpuFrames = 0;
    long switchesStart = 0, switchesEnd = 0;
    long heapStart = 0, heapEnd = 0; // heap calls of the receiving thread
    std::vector<int64_t> latencyNs;
    std::vector<int32_t> numbers; // of the frames in latencyNs
    std::atomic<bool> done{false};
    const tavlexsim::SimServer* clock = nullptr; // the server whose clock stamped the frames

    explicit Window(int frames, const tavlexsim::SimServer* server = nullptr) : target(frames), clock(server)
    {
        latencyNs.reserve(static_cast<size_t>(frames));
        numbers.reserve(static_cast<size_t>(frames));
    }

    // Called on the receiving thread for every frame.
    void Note(int32_t number, uint64_t transmitTicks) override
    {
        if (done.load(std::memory_order_relaxed))
            return;
        const uint64_t now = (clock ? *clock : Server()).HostClock();
        if (first < 0) {
            first = number;
            start = number + kWarmupFrames;
        }
        if (number < start)
            return;
        if (received == 0) {
            cpuStart = ThreadCpuNs();
            switchesStart = ThreadSwitches();
            heapStart = benchheap::Calls();
        }
        ++received;
        latencyNs.push_back(static_cast<int64_t>(now - transmitTicks));
        numbers.push_back(number);
        if (number >= start + target - 1) {
            heapEnd = benchheap::Calls();
            cpuEnd = ThreadCpuNs();
            switchesEnd = ThreadSwitches();
            cpuFrames = received - 1;
            done = true;
        }
    }
    int Lost() const { return target - received; }
    double SwitchesPerFrame() const { return cpuFrames > 0 ? double(switchesEnd - switchesStart) / cpuFrames : 0.0; }
    double CpuPerFrameNs() const { return cpuFrames > 0 ? double(cpuEnd - cpuStart) / cpuFrames : 0.0; }
    double HeapCallsPerFrame() const { return cpuFrames > 0 ? double(heapEnd - heapStart) / cpuFrames : 0.0; }
};

// The socket a raw receiver reads: the group on the data port like the engine's, or (for a
// unicast flood) a socket of its own on 127.0.0.1 whose port the flood is sent to.
int OpenReceiveSocket(bool unicast)
{
    in_addr local, group;
    inet_pton(AF_INET, "127.0.0.1", &local);
    inet_pton(AF_INET, "239.255.42.99", &group);
    if (!unicast)
        return TavlexHelper::CreateMultiCast(local, kDataPort, group);
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    const int bytes = 1 << 20; // what the library asks for its sockets
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr = local;
    bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return sock;
}

uint16_t LocalPort(int sock)
{
    sockaddr_in address;
    socklen_t length = sizeof address;
    std::memset(&address, 0, sizeof address);
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The baseline: joins the group like the engine and does only select() + recvfrom(), reading
// the frame number and the transmit timestamp at their fixed places.
class RawReceiver {
public:
    explicit RawReceiver(Sink& window, bool unicast = false) : mWindow(window)
    {
        mSocket = OpenReceiveSocket(unicast);
        mThread = std::thread([this] { Run(); });
    }
    ~RawReceiver()
    {
        mStop = true;
        mThread.join();
        close(mSocket);
    }
    uint16_t port() const { return LocalPort(mSocket); }

private:
    void Run()
    {
        std::vector<uint8_t> buffer(tavlex::kPacketBufferBytes);
        while (!mStop) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(mSocket, &set);
            timeval timeout{0, 100000};
            if (select(mSocket + 1, &set, nullptr, nullptr, &timeout) <= 0)
                continue;
            const ssize_t n = recvfrom(mSocket, buffer.data(), buffer.size(), 0, nullptr, nullptr);
            // Protocol 3.x ends with the three host timestamps, the flags (2) and a trailer (4).
            if (n < 4 + 4 + 14)
                continue;
            const uint8_t* payload = buffer.data() + 4;
            const size_t bytes = static_cast<size_t>(n) - 4;
            mWindow.Note(tavlex::LoadI32(payload), tavlex::LoadU64(payload + bytes - 14));
        }
    }

    Sink& mWindow;
    int mSocket = -1;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// A raw receiver that blocks in recvfrom() (a receive timeout lets it notice its stop request).
class BlockingReceiver {
public:
    explicit BlockingReceiver(Sink& sink, bool unicast = false) : mSink(sink)
    {
        mSocket = OpenReceiveSocket(unicast);
        timeval timeout{0, 100000};
        setsockopt(mSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        mThread = std::thread([this] { Run(); });
    }
    ~BlockingReceiver()
    {
        mStop = true;
        mThread.join();
        close(mSocket);
    }
    uint16_t port() const { return LocalPort(mSocket); }

private:
    void Run()
    {
        std::vector<uint8_t> buffer(tavlex::kPacketBufferBytes);
        while (!mStop) {
            const ssize_t n = recvfrom(mSocket, buffer.data(), buffer.size(), 0, nullptr, nullptr);
            if (n < 4 + 4 + 14)
                continue;
            const uint8_t* payload = buffer.data() + 4;
            mSink.Note(tavlex::LoadI32(payload), tavlex::LoadU64(payload + (static_cast<size_t>(n) - 4) - 14));
        }
    }

    Sink& mSink;
    int mSocket = -1;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// A raw receiver that waits with poll() and then takes up to 16 datagrams per recvmmsg().
class MmsgReceiver {
public:
    static constexpr unsigned kRing = 16;
    static constexpr size_t kSlotBytes = 65536; // the largest UDP payload fits
    explicit MmsgReceiver(Sink& sink, bool unicast = false) : mSink(sink), mBuffers(kRing * kSlotBytes)
    {
        mSocket = OpenReceiveSocket(unicast);
        mThread = std::thread([this] { Run(); });
    }
    ~MmsgReceiver()
    {
        mStop = true;
        mThread.join();
        close(mSocket);
    }
    uint16_t port() const { return LocalPort(mSocket); }

private:
    void Run()
    {
        iovec vectors[kRing];
        mmsghdr messages[kRing];
        for (unsigned i = 0; i < kRing; ++i) {
            vectors[i] = iovec{mBuffers.data() + i * kSlotBytes, kSlotBytes};
            std::memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        while (!mStop) {
            pollfd fd{mSocket, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0)
                continue;
            for (;;) {
                const int n = recvmmsg(mSocket, messages, kRing, MSG_DONTWAIT, nullptr);
                for (int i = 0; i < n; ++i) {
                    const size_t bytes = messages[i].msg_len;
                    if (bytes < 4 + 4 + 14)
                        continue;
                    const uint8_t* payload = mBuffers.data() + static_cast<size_t>(i) * kSlotBytes + 4;
                    mSink.Note(tavlex::LoadI32(payload), tavlex::LoadU64(payload + (bytes - 4) - 14));
                }
                if (n < static_cast<int>(kRing))
                    break;
            }
        }
    }

    Sink& mSink;
    int mSocket = -1;
    std::vector<uint8_t> mBuffers;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

// The unicast baseline: one socket that keeps itself alive from a thread of its own, as the
// engine does, and a receiving thread that does only select() + recvfrom().
class RawUnicastReceiver {
public:
    explicit RawUnicastReceiver(Window& window) : mWindow(window)
    {
        in_addr local;
        inet_pton(AF_INET, "127.0.0.1", &local);
        mSocket = TavlexHelper::CreateUDPSocket(local, 0);
        const int receiveBuffer = 1048576; // as the engine asks for
        setsockopt(mSocket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        std::memset(&mServer, 0, sizeof mServer);
        mServer.sin_family = AF_INET;
        mServer.sin_port = htons(UnicastServer().CommandPort());
        mServer.sin_addr = local;
        mThread = std::thread([this] { Run(); });
        mKeepalive = std::thread([this] { KeepAlive(); });
    }
    ~RawUnicastReceiver()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mWake.notify_all();
        mKeepalive.join();
        mThread.join();
        close(mSocket);
    }

private:
    void KeepAlive()
    {
        tavlex::sPacket packet;
        tavlex::BuildClientInfoPacket(packet, tavlex::TVX_KEEPALIVE);
        std::unique_lock<std::mutex> lock(mMutex);
        while (!mStop) {
            sendto(mSocket, packet.bytes, packet.WireSize(), 0, reinterpret_cast<const sockaddr*>(&mServer),
                   sizeof mServer);
            mWake.wait_for(lock, std::chrono::milliseconds(250), [this] { return mStop.load(); });
        }
    }
    void Run()
    {
        std::vector<uint8_t> buffer(tavlex::kPacketBufferBytes);
        while (!mStop) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(mSocket, &set);
            timeval timeout{0, 100000};
            if (select(mSocket + 1, &set, nullptr, nullptr, &timeout) <= 0)
                continue;
            const ssize_t n = recvfrom(mSocket, buffer.data(), buffer.size(), 0, nullptr, nullptr);
            if (n < 4 + 4 + 14 || tavlex::LoadU16(buffer.data()) != tavlex::TVX_FRAME)
                continue;
            const uint8_t* payload = buffer.data() + 4;
            const size_t bytes = static_cast<size_t>(n) - 4;
            mWindow.Note(tavlex::LoadI32(payload), tavlex::LoadU64(payload + bytes - 14));
        }
    }

    Window& mWindow;
    int mSocket = -1;
    sockaddr_in mServer;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    std::thread mKeepalive;
};

struct EngineTimes {
    std::vector<double> connectMs, disconnectMs;
};
EngineTimes gTimes;
EngineTimes gUnicastTimes;

void OnEngineFrame(sFrameOfMocapData* frame, void* context)
{
    static_cast<Sink*>(context)->Note(frame->frameNumber, frame->hostTimestamps[2]);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// How a raw receiver runs beside the engine in a phase: opened before it (so the kernel hands
// each frame to it first), or after it. The order of
// delivery costs the later receiver a few microseconds on every frame; a difference measured
// in both orders and averaged is free of it.
enum class Beside { RawFirst, RawSecond };

// Waits (bounded by `deadline`) until every window given is done.
template <typename TimePoint>
void AwaitWindows(TimePoint deadline, Window& window, Window* other)
{
    while ((!window.done || (other && !other->done)) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// One phase: a receiver of the given kind takes `frames` frames at `rate` after a warm-up.
// With `alongside`, a raw receiver takes the same frames at the same time, opened before or
// after the engine as `beside` says (before, when the phase is not an engine's).
void RunPhase(bool engine, double rate, Window& window, Window* alongside = nullptr,
              Beside beside = Beside::RawFirst)
{
    tavlexsim::SimServer& server = Server();
    server.SetFrameRate(rate);
    const auto deadline = Clock::now() + std::chrono::duration<double>(window.target / rate + 2.0);
    std::unique_ptr<RawReceiver> paired;
    if (alongside && beside == Beside::RawFirst)
        paired = std::make_unique<RawReceiver>(*alongside);
    if (engine) {
        auto engineCore = std::make_unique<ClientCore>();
        ClientCore& core = *engineCore;
        core.SetUserFrameReceivedCallback(&OnEngineFrame, static_cast<Sink*>(&window));
        const auto t0 = Clock::now();
        if (core.Initialize("127.0.0.1", "127.0.0.1", server.CommandPort(), kDataPort, nullptr) != 0) {
            std::fprintf(stderr, "engine did not connect\n");
            std::exit(1);
        }
        gTimes.connectMs.push_back(Ms(Clock::now() - t0));
        if (alongside && beside == Beside::RawSecond)
            paired = std::make_unique<RawReceiver>(*alongside);
        AwaitWindows(deadline, window, alongside);
        const auto t1 = Clock::now();
        core.Exit();
        gTimes.disconnectMs.push_back(Ms(Clock::now() - t1));
    } else {
        RawReceiver raw(window);
        AwaitWindows(deadline, window, alongside);
    }
}

// One unicast phase, the multicast stream paused meanwhile; `alongside` and `beside` as in
// RunPhase, the second receiver a raw unicast client of the same server.
void RunUnicastPhase(bool engine, double rate, Window& window, Window* alongside = nullptr,
                     Beside beside = Beside::RawFirst)
{
    tavlexsim::SimServer& server = UnicastServer();
    Server().Pause();
    server.SetFrameRate(rate);
    server.Resume();
    const auto deadline = Clock::now() + std::chrono::duration<double>(window.target / rate + 2.0);
    {
        std::unique_ptr<RawUnicastReceiver> paired;
        if (alongside && beside == Beside::RawFirst)
            paired = std::make_unique<RawUnicastReceiver>(*alongside);
        if (engine) {
            auto engineCore = std::make_unique<UnicastClientCore>();
            UnicastClientCore& core = *engineCore;
            core.SetUserFrameReceivedCallback(&OnEngineFrame, static_cast<Sink*>(&window));
            const auto t0 = Clock::now();
            if (core.Initialize("127.0.0.1", "127.0.0.1", server.CommandPort(), 0, nullptr) != 0) {
                std::fprintf(stderr, "unicast engine did not connect\n");
                std::exit(1);
            }
            gUnicastTimes.connectMs.push_back(Ms(Clock::now() - t0));
            if (alongside && beside == Beside::RawSecond)
                paired = std::make_unique<RawUnicastReceiver>(*alongside);
            AwaitWindows(deadline, window, alongside);
            const auto t1 = Clock::now();
            core.Exit();
            gUnicastTimes.disconnectMs.push_back(Ms(Clock::now() - t1));
        } else {
            RawUnicastReceiver raw(window);
            AwaitWindows(deadline, window, alongside);
        }
    }
    server.Pause();
    // The receivers are gone: wait (bounded) until the server stops streaming to them.
    for (int i = 0; i < 200 && server.LiveUnicastClients() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Server().Resume();
}

double Percentile(std::vector<int64_t> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return static_cast<double>(v[i]);
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Summary {
    double rawMaxRate = 0, engineMaxRate = 0;
    double rawP50 = 0, rawP99 = 0, engineP50 = 0, engineP99 = 0;
    double rawCpu = 0, engineCpu = 0;
    // Both receivers on the same frames at once: their latencies and the per-frame difference,
    // and the same difference between two raw receivers (the noise floor of the comparison).
    double pairedRawP50 = 0, pairedRawP99 = 0, pairedEngineP50 = 0, pairedEngineP99 = 0;
    double floorDeltaP50 = 0, floorDeltaP99 = 0;
    double rawCpu8k = 0, engineCpu8k = 0;       // CPU per frame at 8 kHz, caches warm between frames
    double rawSwitches = 0, engineSwitches = 0; // context switches of the receiving thread per frame
    double rawHeap = 0, engineHeap = 0;         // heap calls of the receiving thread per frame at 1 kHz
    // Paired rounds, each a phase with the raw receiver opened first and one with it opened
    // second: p50 of the per-frame engine - raw difference in each order, their mean (the
    // order's share cancels), and that mean per round (median, lowest, highest); the CPU per
    // frame of both receivers in the same phases, engine / raw per phase (median and range).
    int pairedRounds = 0;
    double deltaRawFirstP50 = 0, deltaRawSecondP50 = 0, deltaBothOrdersP50 = 0;
    double roundDeltaMedian = 0, roundDeltaLow = 0, roundDeltaHigh = 0;
    double pairedRawCpu = 0, pairedEngineCpu = 0, cpuRatioMedian = 0, cpuRatioLow = 0, cpuRatioHigh = 0;
} gSummary, gUnicastSummary;

// Per-frame latency differences of two receivers that took the same frames.
void PairUp(const Window& a, const Window& b, std::vector<int64_t>& delta)
{
    for (size_t i = 0; i < a.numbers.size(); ++i) {
        const auto at = std::find(b.numbers.begin(), b.numbers.end(), a.numbers[i]);
        if (at != b.numbers.end())
            delta.push_back(a.latencyNs[i] - b.latencyNs[static_cast<size_t>(at - b.numbers.begin())]);
    }
}

// Rounds of two phases in which the engine and a raw receiver take the same frames at 1 kHz, the
// raw one opened first in one phase and second in the other (the order alternating from round
// to round, so that a drift of the machine falls on both): the figures of `summary` above.
void RunPairedRounds(bool unicast, int rounds, Summary& summary)
{
    const tavlexsim::SimServer* clock = unicast ? &UnicastServer() : &Server();
    std::vector<int64_t> deltas[2], latency[2];
    std::vector<double> roundDelta, cpuRatio, cpu[2];
    for (int round = 0; round < rounds; ++round) {
        double p50[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            const int order = (round + i) % 2; // 0: raw opened first
            Window engineWindow(600, clock), rawWindow(600, clock);
            const Beside beside = order == 0 ? Beside::RawFirst : Beside::RawSecond;
            if (unicast)
                RunUnicastPhase(true, 1000.0, engineWindow, &rawWindow, beside);
            else
                RunPhase(true, 1000.0, engineWindow, &rawWindow, beside);
            std::vector<int64_t> delta;
            PairUp(engineWindow, rawWindow, delta);
            p50[order] = Percentile(delta, 0.50);
            deltas[order].insert(deltas[order].end(), delta.begin(), delta.end());
            latency[0].insert(latency[0].end(), rawWindow.latencyNs.begin(), rawWindow.latencyNs.end());
            latency[1].insert(latency[1].end(), engineWindow.latencyNs.begin(), engineWindow.latencyNs.end());
            if (rawWindow.CpuPerFrameNs() > 0 && engineWindow.CpuPerFrameNs() > 0) {
                cpu[0].push_back(rawWindow.CpuPerFrameNs());
                cpu[1].push_back(engineWindow.CpuPerFrameNs());
                cpuRatio.push_back(engineWindow.CpuPerFrameNs() / rawWindow.CpuPerFrameNs());
            }
        }
        roundDelta.push_back((p50[0] + p50[1]) / 2.0 / 1000.0);
    }
    summary.pairedRounds = rounds;
    summary.pairedRawP50 = Percentile(latency[0], 0.50) / 1000.0;
    summary.pairedRawP99 = Percentile(latency[0], 0.99) / 1000.0;
    summary.pairedEngineP50 = Percentile(latency[1], 0.50) / 1000.0;
    summary.pairedEngineP99 = Percentile(latency[1], 0.99) / 1000.0;
    summary.deltaRawFirstP50 = Percentile(deltas[0], 0.50) / 1000.0;
    summary.deltaRawSecondP50 = Percentile(deltas[1], 0.50) / 1000.0;
    summary.deltaBothOrdersP50 = (summary.deltaRawFirstP50 + summary.deltaRawSecondP50) / 2.0;
    summary.roundDeltaMedian = Median(roundDelta);
    summary.roundDeltaLow = *std::min_element(roundDelta.begin(), roundDelta.end());
    summary.roundDeltaHigh = *std::max_element(roundDelta.begin(), roundDelta.end());
    if (!cpuRatio.empty()) {
        summary.pairedRawCpu = Median(cpu[0]) / 1000.0;
        summary.pairedEngineCpu = Median(cpu[1]) / 1000.0;
        summary.cpuRatioMedian = Median(cpuRatio);
        summary.cpuRatioLow = *std::min_element(cpuRatio.begin(), cpuRatio.end());
        summary.cpuRatioHigh = *std::max_element(cpuRatio.begin(), cpuRatio.end());
    }
}

constexpr int kPairedRounds = 10;

// Highest rate of a ladder at which each receiver loses nothing, raw and engine alternating.
void BM_MaxLosslessRate(benchmark::State& state)
{
    const double rates[] = {1000, 2000, 4000, 6000, 8000, 12000, 16000, 20000};
    for (auto _ : state) {
        double best[2] = {0, 0};
        for (const double rate : rates) {
            for (int kind = 0; kind < 2; ++kind) {
                const int frames = std::max(500, static_cast<int>(rate * 0.3));
                Window window(frames);
                RunPhase(kind == 1, rate, window);
                const bool clean = window.done && window.Lost() == 0;
                if (clean && best[kind] < rate)
                    best[kind] = rate;
                std::fprintf(stderr, "  %-6s %6.0f Hz: %d of %d frames, %.2f us CPU per frame%s\n",
                             kind ? "engine" : "raw", rate, window.received, frames, window.CpuPerFrameNs() / 1000.0,
                             clean ? "" : "  (loss)");
                if (rate == 8000.0)
                    (kind ? gSummary.engineCpu8k : gSummary.rawCpu8k) = window.CpuPerFrameNs() / 1000.0;
            }
        }
        gSummary.rawMaxRate = best[0];
        gSummary.engineMaxRate = best[1];
    }
    state.counters["raw_hz"] = gSummary.rawMaxRate;
    state.counters["engine_hz"] = gSummary.engineMaxRate;
    state.counters["ratio"] = gSummary.rawMaxRate > 0 ? gSummary.engineMaxRate / gSummary.rawMaxRate : 0.0;
}
BENCHMARK(BM_MaxLosslessRate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Latency from the server's send to delivery and CPU per frame at 1 kHz, alternating phases.
void BM_Latency1kHz(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<int64_t> latency[2], floor;
        std::vector<double> cpu[2], switches[2], heap[2];
        for (int round = 0; round < 3; ++round) {
            for (int kind = 0; kind < 2; ++kind) {
                Window window(700);
                RunPhase(kind == 1, 1000.0, window);
                latency[kind].insert(latency[kind].end(), window.latencyNs.begin(), window.latencyNs.end());
                cpu[kind].push_back(window.CpuPerFrameNs());
                switches[kind].push_back(window.SwitchesPerFrame());
                heap[kind].push_back(window.HeapCallsPerFrame());
            }
            Window second(600), first(600);
            RunPhase(false, 1000.0, second, &first);
            PairUp(second, first, floor);
        }
        RunPairedRounds(false, kPairedRounds, gSummary);
        gSummary.floorDeltaP50 = Percentile(floor, 0.50) / 1000.0;
        gSummary.floorDeltaP99 = Percentile(floor, 0.99) / 1000.0;
        gSummary.rawHeap = Median(heap[0]);
        gSummary.engineHeap = Median(heap[1]);
        gSummary.rawSwitches = Median(switches[0]);
        gSummary.engineSwitches = Median(switches[1]);
        gSummary.rawP50 = Percentile(latency[0], 0.50) / 1000.0;
        gSummary.rawP99 = Percentile(latency[0], 0.99) / 1000.0;
        gSummary.engineP50 = Percentile(latency[1], 0.50) / 1000.0;
        gSummary.engineP99 = Percentile(latency[1], 0.99) / 1000.0;
        gSummary.rawCpu = Median(cpu[0]) / 1000.0;
        gSummary.engineCpu = Median(cpu[1]) / 1000.0;
    }
    state.counters["raw_p50_us"] = gSummary.rawP50;
    state.counters["engine_p50_us"] = gSummary.engineP50;
    state.counters["raw_p99_us"] = gSummary.rawP99;
    state.counters["engine_p99_us"] = gSummary.engineP99;
    state.counters["paired_delta_p50_us"] = gSummary.deltaBothOrdersP50;
    state.counters["paired_cpu_ratio"] = gSummary.cpuRatioMedian;
    state.counters["floor_delta_p50_us"] = gSummary.floorDeltaP50;
    state.counters["raw_cpu_us"] = gSummary.rawCpu;
    state.counters["engine_cpu_us"] = gSummary.engineCpu;
}
BENCHMARK(BM_Latency1kHz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A full connect (addresses, sockets, threads, connect exchange, validation) to the local server.
void BM_Connect(benchmark::State& state)
{
    Server().SetFrameRate(120.0);
    for (auto _ : state) {
        auto core = std::make_unique<ClientCore>();
        if (core->Initialize("127.0.0.1", "127.0.0.1", Server().CommandPort(), kDataPort, nullptr) != 0)
            state.SkipWithError("connect failed");
        state.PauseTiming();
        core->Exit();
        core.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Connect)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Exit of a connected engine: every thread woken and joined, sockets closed.
void BM_Disconnect(benchmark::State& state)
{
    Server().SetFrameRate(120.0);
    for (auto _ : state) {
        state.PauseTiming();
        auto core = std::make_unique<ClientCore>();
        if (core->Initialize("127.0.0.1", "127.0.0.1", Server().CommandPort(), kDataPort, nullptr) != 0)
            state.SkipWithError("connect failed");
        // Let the first reverse lookup end: Exit waits for one that is in flight.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
        core->Exit();
        state.PauseTiming();
        core.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Disconnect)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Unicast: the same measures against the unicast engine and a raw unicast receiver ----

void BM_UnicastMaxLosslessRate(benchmark::State& state)
{
    const double rates[] = {1000, 2000, 4000, 6000, 8000, 12000, 16000, 20000};
    for (auto _ : state) {
        double best[2] = {0, 0};
        for (const double rate : rates) {
            for (int kind = 0; kind < 2; ++kind) {
                const int frames = std::max(500, static_cast<int>(rate * 0.3));
                Window window(frames, &UnicastServer());
                RunUnicastPhase(kind == 1, rate, window);
                const bool clean = window.done && window.Lost() == 0;
                if (clean && best[kind] < rate)
                    best[kind] = rate;
                std::fprintf(stderr, "  unicast %-6s %6.0f Hz: %d of %d frames%s\n", kind ? "engine" : "raw", rate,
                             window.received, frames, clean ? "" : "  (loss)");
            }
        }
        gUnicastSummary.rawMaxRate = best[0];
        gUnicastSummary.engineMaxRate = best[1];
    }
    const Summary& u = gUnicastSummary;
    state.counters["raw_hz"] = u.rawMaxRate;
    state.counters["engine_hz"] = u.engineMaxRate;
    state.counters["ratio"] = u.rawMaxRate > 0 ? u.engineMaxRate / u.rawMaxRate : 0.0;
}
BENCHMARK(BM_UnicastMaxLosslessRate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnicastLatency1kHz(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<int64_t> latency[2];
        std::vector<double> cpu[2], heap[2];
        for (int round = 0; round < 3; ++round) {
            for (int kind = 0; kind < 2; ++kind) {
                Window window(700, &UnicastServer());
                RunUnicastPhase(kind == 1, 1000.0, window);
                latency[kind].insert(latency[kind].end(), window.latencyNs.begin(), window.latencyNs.end());
                cpu[kind].push_back(window.CpuPerFrameNs());
                heap[kind].push_back(window.HeapCallsPerFrame());
            }
        }
        Summary& u = gUnicastSummary;
        u.rawP50 = Percentile(latency[0], 0.50) / 1000.0;
        u.rawP99 = Percentile(latency[0], 0.99) / 1000.0;
        u.engineP50 = Percentile(latency[1], 0.50) / 1000.0;
        u.engineP99 = Percentile(latency[1], 0.99) / 1000.0;
        u.rawCpu = Median(cpu[0]) / 1000.0;
        u.engineCpu = Median(cpu[1]) / 1000.0;
        u.rawHeap = Median(heap[0]);
        u.engineHeap = Median(heap[1]);
        RunPairedRounds(true, kPairedRounds, u);
    }
    const Summary& u = gUnicastSummary;
    state.counters["raw_p50_us"] = u.rawP50;
    state.counters["engine_p50_us"] = u.engineP50;
    state.counters["raw_p99_us"] = u.rawP99;
    state.counters["engine_p99_us"] = u.engineP99;
    state.counters["raw_cpu_us"] = u.rawCpu;
    state.counters["engine_cpu_us"] = u.engineCpu;
}
BENCHMARK(BM_UnicastLatency1kHz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Flood: several sendmmsg threads, far beyond the simulated server's rate ----------------

// Counts the frames of one flood phase: those whose transmit stamp carries a sequence number
// in [base, base + count). The frame number is not the mark: the sending threads take turns,
// and a numbering that steps back by a batch at every turn is what a restarted server looks
// like to the engine, which then asks the server again and takes the health checks' slow path.
struct FloodCount : Sink {
    FloodCount(int32_t first, int n) : base(first), count(n) {}
    void Note(int32_t /*number*/, uint64_t transmitTicks) override
    {
        if (transmitTicks >= static_cast<uint64_t>(base) && transmitTicks < static_cast<uint64_t>(base) + count)
            received.fetch_add(1, std::memory_order_relaxed);
    }
    const int32_t base;
    const int count;
    std::atomic<int> received{0};
};

// R as the server sends it (header and payload), sent by several threads with sendmmsg from
// 127.0.0.1 (the server's address, so the engine takes it) to the group on loopback.
class FloodSender {
public:
    static constexpr int kThreads = 4;
    static constexpr int kBatch = 16;
    // Floods with the first frame of `scene`, as the server sends it.
    explicit FloodSender(const tavlexsim::SimWorldConfig& scene)
    {
        const tavlexsim::SimWorld world(scene);
        const std::vector<uint8_t> payload = tavlexsim::EncodeFrame(world.FrameAt(0), tavlexsim::kReferenceProtocol);
        mPacket.resize(4 + payload.size());
        tavlex::StoreU16(mPacket.data(), tavlex::TVX_FRAME);
        tavlex::StoreU16(mPacket.data() + 2, static_cast<uint16_t>(payload.size()));
        std::memcpy(mPacket.data() + 4, payload.data(), payload.size());
    }
    size_t Bytes() const { return mPacket.size(); }
    // Where the flood goes: the group on the data port (the default), or a unicast port on
    // 127.0.0.1 (sent from another port of the server's address: a streamed frame).
    void Target(bool unicast, uint16_t port)
    {
        mUnicast = unicast;
        mPort = unicast ? port : kDataPort;
    }
    // Sends frames [base, base + n) at `rate` per second in all (thread t sends every
    // kThreads-th); returns the rate achieved.
    double Send(int32_t base, int n, double rate)
    {
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([this, t, base, n, rate] { SendShare(t, base, n, rate); });
        for (std::thread& thread : threads)
            thread.join();
        return n / std::chrono::duration<double>(Clock::now() - t0).count();
    }

private:
    void SendShare(int t, int32_t base, int n, double rate) const
    {
        const int sock = socket(AF_INET, SOCK_DGRAM, 0);
        in_addr local;
        inet_pton(AF_INET, "127.0.0.1", &local);
        setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
        const unsigned char ttl = 1;
        setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        sockaddr_in from;
        std::memset(&from, 0, sizeof from);
        from.sin_family = AF_INET;
        from.sin_addr = local;
        bind(sock, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        sockaddr_in group;
        std::memset(&group, 0, sizeof group);
        group.sin_family = AF_INET;
        group.sin_port = htons(mPort);
        inet_pton(AF_INET, mUnicast ? "127.0.0.1" : "239.255.42.99", &group.sin_addr);

        // A batch of 16 frames of 60 KB from each thread at once is more than a 1 MiB receive
        // queue holds whatever the receiver does: large frames leave one at a time.
        const int batch = mPacket.size() > 32768 ? 1 : kBatch;
        std::vector<std::vector<uint8_t>> buffers(kBatch, mPacket);
        iovec vectors[kBatch];
        mmsghdr messages[kBatch];
        const double perThread = rate / kThreads;
        const auto t0 = Clock::now();
        long sent = 0;
        int32_t number = base + t;
        while (number < base + n) {
            int k = 0;
            for (; k < batch && number < base + n; ++k, number += kThreads) {
                // One frame number for the whole phase (as a stream in order never steps back),
                // the datagram's own sequence number in the transmit stamp.
                uint8_t* frame = buffers[static_cast<size_t>(k)].data();
                tavlex::StoreU32(frame + 4, static_cast<uint32_t>(base));
                tavlex::StoreU64(frame + mPacket.size() - 14, static_cast<uint64_t>(number));
                vectors[k] = iovec{buffers[static_cast<size_t>(k)].data(), mPacket.size()};
                std::memset(&messages[k], 0, sizeof messages[k]);
                messages[k].msg_hdr.msg_name = &group;
                messages[k].msg_hdr.msg_namelen = sizeof group;
                messages[k].msg_hdr.msg_iov = &vectors[k];
                messages[k].msg_hdr.msg_iovlen = 1;
            }
            for (int done = 0, tries = 0; done < k && tries < 100; ++tries) {
                const int m = sendmmsg(sock, messages + done, static_cast<unsigned>(k - done), 0);
                if (m > 0)
                    done += m;
            }
            sent += k;
            std::this_thread::sleep_until(t0 + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(sent / perThread)));
        }
        close(sock);
    }

    std::vector<uint8_t> mPacket;
    bool mUnicast = false;
    uint16_t mPort = kDataPort;
};

// The unicast engine with the port its one socket was given, where a unicast flood goes.
class FloodUnicastCore : public UnicastClientCore {
public:
    ~FloodUnicastCore() override { Exit(); }
    uint16_t Port() const { return LocalPort(mCommandSocket); }
};

enum FloodKind { kSelect, kBlocking, kMmsg, kEngine, kFloodKinds };
const char* const kFloodNames[kFloodKinds] = {"select", "blocking", "recvmmsg", "engine"};

// One receiver of the given kind takes a flood of n frames at `rate`; the frames it received.
int RunFloodPhase(FloodSender& sender, bool unicast, FloodKind kind, double rate, int n, int32_t base,
                  double& achieved)
{
    FloodCount count(base, n);
    std::unique_ptr<RawReceiver> select;
    std::unique_ptr<BlockingReceiver> blocking;
    std::unique_ptr<MmsgReceiver> mmsg;
    std::unique_ptr<ClientCore> engine;
    uint16_t port = 0;
    switch (kind) {
    case kSelect:
        select = std::make_unique<RawReceiver>(count, unicast);
        port = select->port();
        break;
    case kBlocking:
        blocking = std::make_unique<BlockingReceiver>(count, unicast);
        port = blocking->port();
        break;
    case kMmsg:
        mmsg = std::make_unique<MmsgReceiver>(count, unicast);
        port = mmsg->port();
        break;
    default:
        if (unicast) {
            auto core = std::make_unique<FloodUnicastCore>();
            core->SetUserFrameReceivedCallback(&OnEngineFrame, static_cast<Sink*>(&count));
            if (core->Initialize("127.0.0.1", "127.0.0.1", UnicastServer().CommandPort(), 0, nullptr) != 0) {
                std::fprintf(stderr, "unicast engine did not connect\n");
                std::exit(1);
            }
            port = core->Port();
            engine = std::move(core);
        } else {
            engine = std::make_unique<ClientCore>();
            engine->SetUserFrameReceivedCallback(&OnEngineFrame, static_cast<Sink*>(&count));
            if (engine->Initialize("127.0.0.1", "127.0.0.1", Server().CommandPort(), kDataPort, nullptr) != 0) {
                std::fprintf(stderr, "engine did not connect\n");
                std::exit(1);
            }
        }
    }
    sender.Target(unicast, port);
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the receiver has joined the group
    achieved = sender.Send(base, n, rate);
    const auto deadline = Clock::now() + std::chrono::milliseconds(300);
    while (count.received.load() < n && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (engine)
        engine->Exit();
    return count.received.load();
}

// The flood's frames: about 200 bytes of one rigid body and its markers, R, and about 60 KB (R with a thousand
// labeled markers and 700 rigid bodies), since the balance of system calls and decoding shifts
// with the size.
tavlexsim::SimWorldConfig FloodScene(int size)
{
    tavlexsim::SimWorldConfig c = tavlexsim::ReferenceSceneR();
    if (size == 0) {
        c = tavlexsim::SimWorldConfig();
        c.markerSets = 0;
        c.otherMarkers = 0;
        c.rigidBodies = 1;
        c.markersPerRigidBody = 0;
        c.skeletons = 0;
        c.labeledMarkers = 3; // on the body: a frame of about 200 bytes
        c.forcePlates = 0;
        c.devices = 0;
    } else if (size == 2) {
        c.labeledMarkers = 1000;
        c.rigidBodies = 700;
    }
    return c;
}
const char* const kFloodSizeNames[3] = {"small", "R", "60K"};
const char* const kFloodWays[2] = {"multicast", "unicast"};
double gFloodBest[2][3][kFloodKinds] = {};
// Clean at the top rung, or the rung above was one the senders could not pace: the figure is
// a lower bound (printed with ">=").
bool gFloodAtTop[2][3][kFloodKinds] = {};
size_t gFloodBytes[3] = {};

// Rungs of the flood ladder: 10 kHz to 640 kHz in steps of a fourth of an octave (a rung is
// 19 % above the one below), scaled down for the 60 KB frame.
constexpr int kFloodRungs = 25;
double FloodRung(int rung, double scale) { return scale * 10000.0 * std::pow(2.0, rung / 4.0); }

// Highest rung of the ladder at which each receiver loses nothing, found by halving the span
// between the highest rung seen clean and the lowest seen lossy (five steps cover the 25
// rungs). At each step the receivers take turns at their own rungs, try by try, so that all
// four meet the same moments of the machine; a rung counts as clean when three of five tries
// lost nothing (the machine is shared: one hiccup must not decide), and the tries stop as soon
// as the vote is decided. This assumes that a receiver clean at a rate is clean below it.
void BM_FloodLosslessRate(benchmark::State& state)
{
    constexpr int kTries = 5, kVotes = 3;
    const bool unicast = state.range(0) == 1;
    const int size = static_cast<int>(state.range(1));
    FloodSender sender(FloodScene(size));
    // The 60 KB frame fills a receive queue four times sooner than R, and four senders reach
    // about 100 kHz of it on loopback: its ladder is a fifth of the others (2 kHz to 128 kHz).
    const double scale = size == 2 ? 0.2 : 1.0;
    gFloodBytes[size] = sender.Bytes();
    Server().Pause(); // only the flood reaches the receivers
    UnicastServer().Pause();
    static int32_t base = 100000000;
    double* best = gFloodBest[unicast ? 1 : 0][size];
    for (auto _ : state) {
        int cleanRung[kFloodKinds], lossyRung[kFloodKinds];
        bool limitedBySenders[kFloodKinds] = {}; // the lowest lossy rung was one the senders fell short of
        for (int kind = 0; kind < kFloodKinds; ++kind) {
            cleanRung[kind] = -1;        // none seen clean yet
            lossyRung[kind] = kFloodRungs; // none seen lossy yet (above the top)
        }
        for (int step = 0; step < 8; ++step) {
            int rung[kFloodKinds], clean[kFloodKinds] = {}, lossy[kFloodKinds] = {};
            bool senderShort[kFloodKinds] = {};
            bool any = false;
            for (int kind = 0; kind < kFloodKinds; ++kind) {
                rung[kind] = lossyRung[kind] - cleanRung[kind] > 1 ? (cleanRung[kind] + lossyRung[kind] + 1) / 2 : -1;
                any = any || rung[kind] >= 0;
            }
            if (!any)
                break;
            for (int trial = 0; trial < kTries; ++trial) {
                for (int kind = 0; kind < kFloodKinds; ++kind) {
                    if (rung[kind] < 0 || clean[kind] >= kVotes || lossy[kind] > kTries - kVotes)
                        continue;
                    const double at = FloodRung(rung[kind], scale);
                    const int frames = std::max(2000, static_cast<int>(at * 0.1));
                    double achieved = 0;
                    const int received =
                        RunFloodPhase(sender, unicast, static_cast<FloodKind>(kind), at, frames, base, achieved);
                    base += frames + 1000;
                    // A try the senders could not pace at the rung (5 % short) did not reach it.
                    const bool shortOfRung = achieved < 0.95 * at;
                    senderShort[kind] = senderShort[kind] || shortOfRung;
                    (received == frames && !shortOfRung ? clean : lossy)[kind] += 1;
                    std::fprintf(stderr, "  flood %s %s (%zu B) %-8s %6.0f Hz (sent at %6.0f Hz): %d of %d frames%s%s\n",
                                 kFloodWays[unicast ? 1 : 0], kFloodSizeNames[size], sender.Bytes(), kFloodNames[kind],
                                 at, achieved, received, frames, received == frames ? "" : "  (loss)",
                                 shortOfRung ? "  (senders short)" : "");
                }
            }
            for (int kind = 0; kind < kFloodKinds; ++kind) {
                if (rung[kind] < 0)
                    continue;
                (clean[kind] >= kVotes ? cleanRung : lossyRung)[kind] = rung[kind];
                if (clean[kind] < kVotes)
                    limitedBySenders[kind] = senderShort[kind];
            }
        }
        for (int kind = 0; kind < kFloodKinds; ++kind) {
            best[kind] = cleanRung[kind] >= 0 ? FloodRung(cleanRung[kind], scale) : 0.0;
            gFloodAtTop[unicast ? 1 : 0][size][kind] = cleanRung[kind] == kFloodRungs - 1 || limitedBySenders[kind];
        }
    }
    Server().Resume();
    for (int kind = 0; kind < kFloodKinds; ++kind)
        state.counters[std::string(kFloodNames[kind]) + "_hz"] = best[kind];
}
BENCHMARK(BM_FloodLosslessRate)
    ->ArgNames({"unicast", "size"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void PrintSummary(const char* kind, const Summary& s, const EngineTimes& times)
{
    std::printf("\n%s (raw = select()+recvfrom() on the same stream)\n", kind);
    if (s.rawMaxRate > 0)
        std::printf("  lossless rate     raw %.0f Hz, engine %.0f Hz, ratio %.2f (target >= 0.9)\n", s.rawMaxRate,
                    s.engineMaxRate, s.engineMaxRate / s.rawMaxRate);
    if (s.rawP50 > 0) {
        std::printf("  latency p50       raw %.1f us, engine %.1f us, engine - raw %.1f us (target < 10)\n", s.rawP50,
                    s.engineP50, s.engineP50 - s.rawP50);
        std::printf("  latency p99       raw %.1f us, engine %.1f us, ratio %.2f (target <= 1.5)\n", s.rawP99,
                    s.engineP99, s.engineP99 / s.rawP99);
    }
    if (s.pairedRounds > 0) {
        std::printf("  same frames, both receivers at once (%d rounds, raw opened first and second in each):\n",
                    s.pairedRounds);
        std::printf("    latency p50     raw %.1f us, engine %.1f us; p99 raw %.1f us, engine %.1f us, ratio %.2f\n",
                    s.pairedRawP50, s.pairedEngineP50, s.pairedRawP99, s.pairedEngineP99,
                    s.pairedEngineP99 / s.pairedRawP99);
        std::printf("    per frame engine - raw, p50: raw opened first %.1f us, second %.1f us; both orders %.1f us "
                    "(target <= 1)\n",
                    s.deltaRawFirstP50, s.deltaRawSecondP50, s.deltaBothOrdersP50);
        std::printf("    the same per round: median %.1f us, range %.1f to %.1f us; order of delivery %.1f us\n",
                    s.roundDeltaMedian, s.roundDeltaLow, s.roundDeltaHigh,
                    (s.deltaRawFirstP50 - s.deltaRawSecondP50) / 2.0);
        if (s.floorDeltaP50 != 0)
            std::printf("    noise floor     raw - raw (second opened minus first) per frame: p50 %.1f us, p99 %.1f us\n",
                        s.floorDeltaP50, s.floorDeltaP99);
        if (s.cpuRatioMedian > 0)
            std::printf("    CPU per frame   raw %.2f us, engine %.2f us; engine / raw per phase: median %.2f, range %.2f "
                        "to %.2f (target <= 1.05)\n",
                        s.pairedRawCpu, s.pairedEngineCpu, s.cpuRatioMedian, s.cpuRatioLow, s.cpuRatioHigh);
    }
    if (s.rawCpu > 0)
        std::printf("  CPU per frame     at 1 kHz: raw %.2f us, engine %.2f us, ratio %.2f (target <= 1.3)\n", s.rawCpu,
                    s.engineCpu, s.engineCpu / s.rawCpu);
    if (s.rawCpu8k > 0)
        std::printf("  CPU per frame     at 8 kHz: raw %.2f us, engine %.2f us, ratio %.2f\n", s.rawCpu8k,
                    s.engineCpu8k, s.engineCpu8k / s.rawCpu8k);
    if (s.rawCpu > 0)
        std::printf("  heap calls        per frame on the receiving thread at 1 kHz: raw %.2f, engine %.2f (target 0)\n",
                    s.rawHeap, s.engineHeap);
    if (s.rawSwitches > 0)
        std::printf("  context switches  per frame at 1 kHz: raw %.2f, engine %.2f\n", s.rawSwitches, s.engineSwitches);
    if (!times.connectMs.empty())
        std::printf("  connect (median)  %.2f ms (target < 50); disconnect (median) %.2f ms\n", Median(times.connectMs),
                    Median(times.disconnectMs));
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Server();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    PrintSummary("Multicast", gSummary, gTimes);
    PrintSummary("Unicast", gUnicastSummary, gUnicastTimes);
    for (int way = 0; way < 2; ++way) {
        for (int size = 0; size < 3; ++size) {
            const double* b = gFloodBest[way][size];
            if (b[kSelect] <= 0 && b[kEngine] <= 0)
                continue;
            std::printf("\nFlood (4 sendmmsg threads, %s, frame %s of %zu B; highest lossless rate of the ladder)\n",
                        kFloodWays[way], kFloodSizeNames[size], gFloodBytes[size]);
            const bool* top = gFloodAtTop[way][size];
            std::printf("  select %s%.0f Hz, blocking %s%.0f Hz, recvmmsg %s%.0f Hz, engine %s%.0f Hz\n",
                        top[kSelect] ? ">= " : "", b[kSelect], top[kBlocking] ? ">= " : "", b[kBlocking],
                        top[kMmsg] ? ">= " : "", b[kMmsg], top[kEngine] ? ">= " : "", b[kEngine]);
            auto ratio = [](double a, double c) { return c > 0 ? a / c : 0.0; };
            std::printf("  engine / select %.2f (target >= 1.0), / blocking %.2f, / recvmmsg %.2f (target >= 0.9)\n",
                        ratio(b[kEngine], b[kSelect]), ratio(b[kEngine], b[kBlocking]), ratio(b[kEngine], b[kMmsg]));
        }
    }
    return 0;
}
