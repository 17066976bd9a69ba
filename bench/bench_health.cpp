// bench_health - what connection health costs per delivered frame on the frame path: the steps
// the engine takes for each streamed frame (the hold check, one monotonic clock read, the frame
// statistics with their numbering and window, the state check), on a health object whose thread
// runs, in a steady stream:
//   PerFrame            the frame path alone
//   PerFrameWhileRead   the same while another thread reads the statistics every millisecond,
//                       as a tool's health line or a GUI would (far more often than they do)
//   ClockRead           the clock read alone, the largest part of it
//   ReadStatistics      one read of the figures (the reader's cost, not the frame path's)
// No socket is opened.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/ConnectionHealth.h"
#include "engine/FrameStatistics.h"

namespace {

// A connection in a steady stream: connected, the first frame told.
struct Streaming {
    tavlex::ConnectionHealth health;
    int32_t number = 1;
    Streaming()
    {
        health.Prepare(tavlex::MonotonicNanoseconds());
        health.Start(tavlex::MonotonicNanoseconds(), "bench", [] {});
        health.FrameDelivered(number++, 1000, tavlex::MonotonicNanoseconds());
    }
    ~Streaming() { health.Stop("bench"); }

    void Frame()
    {
        const uint64_t now = tavlex::MonotonicNanoseconds();
        if (health.FrameArrived(now)) {
            health.FrameDelivered(number, 1000 + static_cast<uint64_t>(number), now);
            ++number;
        }
    }
};

void PerFrame(benchmark::State& state)
{
    Streaming streaming;
    for (auto _ : state)
        streaming.Frame();
    benchmark::DoNotOptimize(streaming.number);
}
BENCHMARK(PerFrame);

void PerFrameWhileRead(benchmark::State& state)
{
    Streaming streaming;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        const auto age = [](uint64_t, uint64_t) { return 0.001; };
        while (!done) {
            benchmark::DoNotOptimize(streaming.health.Frames().Read(tavlex::MonotonicNanoseconds(), age));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto _ : state)
        streaming.Frame();
    done = true;
    reader.join();
    benchmark::DoNotOptimize(streaming.number);
}
BENCHMARK(PerFrameWhileRead);

void ClockRead(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(tavlex::MonotonicNanoseconds());
}
BENCHMARK(ClockRead);

void ReadStatistics(benchmark::State& state)
{
    Streaming streaming;
    for (int i = 0; i < 2000; ++i)
        streaming.Frame();
    const auto age = [](uint64_t, uint64_t host) { return static_cast<double>(host % 1000) * 1e-6; };
    for (auto _ : state)
        benchmark::DoNotOptimize(streaming.health.Frames().Read(tavlex::MonotonicNanoseconds(), age));
}
BENCHMARK(ReadStatistics)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
