// bench_record - what recording and replaying cost and how true a replay keeps the pace.
// Opens sockets for the pacing figure: run it inside a private network namespace,
//     tests/netns-run build/bench/bench_record
//
// Benchmarks (no sockets): the raw datagram tap's hook alone, off and on, and a whole streamed
// frame through the data channel's checks, tap, decoder and frame callback with the tap off,
// on with an empty function, and on with a function that copies the datagram (what a recorder
// does). Then the pacing of `serve --replay` at speed 1: a live stream of the simulated server
// is recorded into a pcap file, replayed to a client, and each inter-frame interval the client
// sees is compared with the recorded one (median, p99 and largest error, and the drift of the
// whole run). BENCH_RECORD_DETAIL=1 also lists the intervals that are off by more than 0.5 ms.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TavlexCaptureFile.h"
#include "TavlexClient.h"
#include "TavlexEncoder.h"
#include "TavlexRecordedSession.h"
#include "TavlexSimServer.h"
#include "TavlexSimWorld.h"
#include "engine/ClientCore.h"
#include "wire/TavlexPacket.h"
#include "wire/TavlexWire.h"

namespace {

using Clock = std::chrono::steady_clock;

// A ClientCore whose data channel can be handed a datagram without a socket.
class DataChannelProbe : public ClientCore {
public:
    DataChannelProbe(const std::vector<uint8_t>& datagram)
    {
        const uint32_t host = htonl(INADDR_LOOPBACK);
        std::lock_guard<std::mutex> lock(mServerMutex);
        std::memcpy(mServerDescription.hostIP, &host, 4);
        mServerDescription.protocolVersion[0] = 3;
        mServerDescription.protocolVersion[1] = 1;
        mServerDescription.hostPresent = true;
        std::memcpy(mDataReceivePacket.bytes, datagram.data(), datagram.size());
        mSize = datagram.size();
        std::memset(&mSender, 0, sizeof mSender);
        mSender.sin_family = AF_INET;
        mSender.sin_addr.s_addr = host;
        mSender.sin_port = htons(40000);
    }
    ~DataChannelProbe() override { Exit(); }
    void Receive() { ProcessDataDatagram(mSize, mSender); }

private:
    size_t mSize = 0;
    sockaddr_in mSender;
};

std::vector<uint8_t> ReferenceFrameDatagram()
{
    const tavlexsim::SimWorld world{tavlexsim::SimWorldConfig{}};
    const std::vector<uint8_t> payload = tavlexsim::EncodeFrame(world.FrameAt(10), {3, 1});
    std::vector<uint8_t> datagram(4 + payload.size());
    tavlex::StoreU16(datagram.data(), tavlex::TVX_FRAME);
    tavlex::StoreU16(datagram.data() + 2, static_cast<uint16_t>(payload.size()));
    std::memcpy(datagram.data() + 4, payload.data(), payload.size());
    return datagram;
}

void NoFrame(sFrameOfMocapData*, void*) {}
void EmptyTap(const sTavlexRawDatagram* d, void*) { benchmark::DoNotOptimize(d); }
void CopyingTap(const sTavlexRawDatagram* d, void* context)
{
    auto& copy = *static_cast<std::vector<uint8_t>*>(context);
    copy.assign(d->bytes, d->bytes + d->byteCount);
}

// ---- The hook alone ----

void BM_TapHookOff(benchmark::State& state)
{
    tavlex::RawDatagramTap tap;
    const uint8_t bytes[8] = {7, 0, 4, 0};
    sockaddr_in sender{};
    for (auto _ : state) {
        tap.Deliver(TavlexChannel_Data, -1, bytes, sizeof bytes, sender, in_addr{}, 1511);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TapHookOff);

void BM_TapHookOnEmptyFunction(benchmark::State& state)
{
    tavlex::RawDatagramTap tap;
    tap.Set(EmptyTap, nullptr);
    const uint8_t bytes[8] = {7, 0, 4, 0};
    sockaddr_in sender{};
    for (auto _ : state) {
        tap.Deliver(TavlexChannel_Data, -1, bytes, sizeof bytes, sender, in_addr{}, 1511);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TapHookOnEmptyFunction);

// ---- A whole streamed frame: checks, tap, decode, frame callback ----

void BM_StreamedFrame(benchmark::State& state)
{
    const std::vector<uint8_t> datagram = ReferenceFrameDatagram();
    DataChannelProbe engine(datagram);
    engine.SetUserFrameReceivedCallback(NoFrame, nullptr);
    std::vector<uint8_t> copy;
    copy.reserve(datagram.size());
    switch (state.range(0)) {
    case 1:
        engine.SetRawDatagramCallback(EmptyTap, nullptr);
        break;
    case 2:
        engine.SetRawDatagramCallback(CopyingTap, &copy);
        break;
    default:
        break;
    }
    for (auto _ : state)
        engine.Receive();
    state.SetLabel(state.range(0) == 0 ? "tap off" : state.range(0) == 1 ? "tap on, empty function"
                                                                           : "tap on, copying function");
}
BENCHMARK(BM_StreamedFrame)->Arg(0)->Arg(1)->Arg(2)->Repetitions(3)->ReportAggregatesOnly(false);

// ---- Pacing of a replay at speed 1 ----

struct FrameTimes {
    std::mutex mutex;
    std::vector<uint64_t> times; // monotonic, of streamed frames
    std::vector<std::vector<uint8_t>> all; // every datagram, for the recording
    std::vector<sTavlexRawDatagram> meta;
    size_t limit = 0;
};

void CollectFrames(const sTavlexRawDatagram* d, void* context)
{
    auto& f = *static_cast<FrameTimes*>(context);
    std::lock_guard<std::mutex> lock(f.mutex);
    const bool frame = d->byteCount >= 2 && d->bytes[0] == 7 && d->bytes[1] == 0 && d->channel == TavlexChannel_Data;
    if (frame && f.times.size() >= f.limit)
        return;
    if (frame)
        f.times.push_back(d->monotonicNanoseconds);
    f.all.emplace_back(d->bytes, d->bytes + d->byteCount);
    f.meta.push_back(*d);
}

bool Collect(uint16_t commandPort, FrameTimes& frames, int seconds)
{
    TavlexClient client;
    client.SetRawDatagramCallback(CollectFrames, &frames);
    sTavlexClientConnectParams params;
    params.hostAddress = "127.0.0.1";
    params.interfaceAddress = "127.0.0.1";
    params.commandPort = commandPort;
    if (client.Connect(params) != ResultCode_OK)
        return false;
    sDataDescriptions* descriptions = nullptr;
    if (client.GetDataDescriptionList(&descriptions) == ResultCode_OK)
        TavlexClient::FreeDescriptions(descriptions);
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        {
            std::lock_guard<std::mutex> lock(frames.mutex);
            if (frames.times.size() >= frames.limit)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client.SetRawDatagramCallback(nullptr);
    client.Disconnect();
    return frames.times.size() >= frames.limit;
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(p * (v.size() - 1) + 0.5)))];
}

void Pacing()
{
    constexpr size_t kFrames = 360; // 3 s at 120 Hz
    tavlexsim::SimServerOptions live;
    live.commandPort = 0;
    live.answerBroadcasts = false;
    live.frameRate = 120.0;
    FrameTimes recorded;
    recorded.limit = kFrames;
    {
        tavlexsim::SimServer server(live);
        if (!server.Start() || !Collect(server.CommandPort(), recorded, 10)) {
            std::printf("pacing: the live recording failed (run inside tests/netns-run)\n");
            return;
        }
    }
    // Through a file, as `tavlex record` writes it: real-time anchor, monotonic intervals.
    const std::string path = "/tmp/bench-record-" + std::to_string(getpid()) + ".pcap";
    {
        tavlexsim::CaptureWriter writer;
        std::string error;
        writer.Open(path, error);
        const uint64_t real0 = recorded.meta.front().realtimeNanoseconds;
        const uint64_t mono0 = recorded.meta.front().monotonicNanoseconds;
        for (size_t i = 0; i < recorded.all.size(); ++i) {
            const sTavlexRawDatagram& d = recorded.meta[i];
            uint32_t source, destination;
            std::memcpy(&source, d.senderAddress, 4);
            std::memcpy(&destination, d.localAddress, 4);
            writer.Write(source, d.senderPort, destination, d.localPort, real0 + (d.monotonicNanoseconds - mono0),
                         recorded.all[i].data(), recorded.all[i].size());
        }
        writer.Close();
    }
    auto session = std::make_shared<tavlexsim::RecordedSession>();
    std::string error;
    const bool loaded = tavlexsim::LoadRecordedSession(path, *session, error);
    std::vector<tavlexsim::RecordedFrame> frames;
    const bool read = loaded && tavlexsim::ReadRecordedFrames(*session, frames, error);
    if (!loaded || !read) {
        std::remove(path.c_str());
        std::printf("pacing: %s\n", error.c_str());
        return;
    }
    tavlexsim::SimServerOptions replayOptions = live;
    replayOptions.replay = session;
    replayOptions.replaySpeed = 1.0;
    FrameTimes replayed;
    replayed.limit = frames.size();
    {
        tavlexsim::SimServer server(replayOptions);
        if (!server.Start() || !Collect(server.CommandPort(), replayed, 15)) {
            std::printf("pacing: the replay delivered %zu of %zu frames\n", replayed.times.size(),
                        frames.size());
            std::remove(path.c_str());
            return;
        }
    }
    std::remove(path.c_str()); // the replay reads the file as it plays
    std::vector<double> gapError; // microseconds, replayed interval minus recorded interval
    for (size_t i = 1; i < replayed.times.size(); ++i) {
        const double want = static_cast<double>(frames[i].timeNanoseconds - frames[i - 1].timeNanoseconds);
        const double got = static_cast<double>(replayed.times[i] - replayed.times[i - 1]);
        gapError.push_back(std::fabs(got - want) / 1000.0);
    }
    if (std::getenv("BENCH_RECORD_DETAIL")) {
        for (size_t i = 1; i < replayed.times.size(); ++i)
            if (gapError[i - 1] > 500.0 || i < 4)
                std::printf("  gap %zu: recorded %.1f us, replayed %.1f us\n", i,
                            (frames[i].timeNanoseconds - frames[i - 1].timeNanoseconds) / 1000.0,
                            (replayed.times[i] - replayed.times[i - 1]) / 1000.0);
    }
    const double span = static_cast<double>(frames.back().timeNanoseconds - frames.front().timeNanoseconds);
    const double replaySpan = static_cast<double>(replayed.times.back() - replayed.times.front());
    std::printf("Replay pacing at --speed 1 (%zu frames at 120 Hz, recorded interval %.1f us on average):\n",
                frames.size(), span / (frames.size() - 1) / 1000.0);
    std::printf("  |replayed - recorded| inter-frame interval: median %.1f us, p99 %.1f us, max %.1f us\n",
                Percentile(gapError, 0.5), Percentile(gapError, 0.99), Percentile(gapError, 1.0));
    std::printf("  whole run: recorded %.3f ms, replayed %.3f ms, drift %+.1f us\n", span / 1e6, replaySpan / 1e6,
                (replaySpan - span) / 1000.0);
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Pacing();
    return 0;
}
