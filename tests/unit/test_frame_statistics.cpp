// Frame statistics with fixed times: gaps and backward steps of the numbering, the rate over the
// last second, the age percentiles over the last 1000 frames, and consistent reads while a
// writer thread delivers frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "engine/FrameStatistics.h"

namespace tavlex {

// The writer's part of OnFrame split at the point where a preempted writer stops: Begin makes
// the sequence odd, End stores the frame and makes it even.
struct FrameStatisticsPreemptedWriter {
    static void Begin(FrameStatistics& s) { s.mSequence.store(s.mSequence.load() + 1); }
    static void End(FrameStatistics& s, int32_t number, uint64_t hostTimestamp, uint64_t nowNs)
    {
        const uint64_t index = s.mDelivered.load();
        s.mLastNumber.store(number);
        s.mReceivedNs[index % FrameStatistics::kWindow].store(nowNs);
        s.mHostTimestamp[index % FrameStatistics::kWindow].store(hostTimestamp);
        s.mDelivered.store(index + 1);
        s.mSequence.store(s.mSequence.load() + 1);
    }
};

} // namespace tavlex

namespace {

using tavlex::FrameStatistics;

constexpr uint64_t kMs = 1000000u;
constexpr uint64_t kStart = 5000 * kMs;

// 1, 2, then `late` missing up to `last`, then `late` (far behind), then last + 1.
std::vector<int32_t> Late(int32_t late, int32_t last)
{
    std::vector<int32_t> numbers;
    for (int32_t n = 1; n <= last; ++n)
        if (n != late)
            numbers.push_back(n);
    numbers.push_back(late);
    numbers.push_back(last + 1);
    return numbers;
}

TEST(FrameStatistics, CountsGapsBackwardStepsAndRestartsOfTheNumbering)
{
    struct Case {
        const char* name;
        std::vector<int32_t> numbers;
        uint64_t gaps, backward;
        int restarts;
        uint64_t largestGap, late;
    };
    const Case cases[] = {
        {"in order", {1, 2, 3, 4}, 0, 0, 0, 0, 0},
        {"one lost", {1, 2, 4, 5}, 1, 0, 0, 1, 0},
        {"a run lost", {10, 11, 20}, 8, 0, 0, 8, 0},
        {"late frame fills its gap", {1, 2, 4, 3, 5}, 0, 1, 0, 1, 1},
        {"duplicate", {1, 2, 2, 3}, 0, 0, 0, 0, 0},
        {"restart", {734, 735, 1, 2, 3}, 0, 1, 1, 0, 0},
        {"restart after losses gives back the gaps its first frames seemed to fill", {100, 102, 104, 1, 2, 3}, 2, 1,
         1, 1, 0},
        {"far back but the numbering goes on: a late frame", Late(3, 40), 0, 1, 0, 1, 1},
        {"far back and only one more low frame: late frames", {100, 83, 84, 101}, 0, 2, 0, 0, 0},
        {"back by the window is reordering", {100, 84, 101}, 0, 1, 0, 0, 0},
        {"late after a loss", {1, 5, 3, 6}, 2, 1, 0, 3, 1},
        {"largest of several gaps", {1, 3, 10, 12, 11}, 7, 1, 0, 6, 1},
        {"a late frame twice fills one gap", {1, 2, 4, 3, 3, 5}, 0, 2, 0, 1, 1},
        {"back beyond the window", {100, 83, 84, 85}, 0, 1, 1, 0, 0},
        {"numbers wrap from INT_MAX to INT_MIN", {2147483646, 2147483647, -2147483647 - 1, -2147483647}, 0, 0, 0, 0,
         0},
        {"a loss across the wrap", {2147483646, -2147483647}, 2, 0, 0, 2, 0},
        {"a late frame across the wrap", {2147483647, -2147483647, -2147483647 - 1}, 0, 1, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameStatistics statistics;
        statistics.Reset(kStart);
        int restarts = 0;
        uint64_t now = kStart;
        for (int32_t n : c.numbers)
            restarts += statistics.OnFrame(n, 0, now += kMs) ? 1 : 0;
        const FrameStatistics::Figures figures = statistics.Read(now, nullptr);
        EXPECT_EQ(figures.delivered, c.numbers.size());
        EXPECT_EQ(figures.gaps, c.gaps);
        EXPECT_EQ(figures.backward, c.backward);
        EXPECT_EQ(figures.lastNumber, c.numbers.back());
        EXPECT_EQ(restarts, c.restarts);
        EXPECT_EQ(figures.restarts, static_cast<uint64_t>(c.restarts));
        EXPECT_EQ(figures.largestGap, c.largestGap);
        EXPECT_EQ(figures.lateFrames, c.late);
        const FrameStatistics::Figures counts = statistics.ReadCounts();
        EXPECT_EQ(counts.delivered, figures.delivered);
        EXPECT_EQ(counts.largestGap, c.largestGap);
        EXPECT_EQ(counts.lateFrames, c.late);
    }
}

// A connection that ends while a step far back is undecided leaves nothing to the next one: the
// gap that step filled is not told as a late frame of the new connection.
TEST(FrameStatistics, AResetForgetsAnUndecidedStepBack)
{
    FrameStatistics statistics;
    statistics.Reset(kStart);
    uint64_t now = kStart;
    std::vector<int32_t> numbers = Late(3, 40);
    numbers.pop_back(); // the connection ends right after the frame far behind
    for (int32_t n : numbers)
        statistics.OnFrame(n, 0, now += kMs);
    statistics.Reset(now);
    for (int32_t n = 1; n <= 4; ++n)
        statistics.OnFrame(n, 0, now += kMs);
    const FrameStatistics::Figures figures = statistics.ReadCounts();
    EXPECT_EQ(figures.delivered, 4u);
    EXPECT_EQ(figures.gaps, 0u);
    EXPECT_EQ(figures.backward, 0u);
    EXPECT_EQ(figures.lateFrames, 0u);
    EXPECT_EQ(figures.restarts, 0u);
}

// Backward steps, late frames and restarts are counts: read after every frame they only grow,
// also while a step far back is still undecided between a restart and a late frame.
TEST(FrameStatistics, CountsOnlyGrowFrameByFrame)
{
    const std::vector<int32_t> runs[] = {
        {100, 102, 104, 1, 2, 3, 4},        // a restart after losses
        {100, 83, 84, 101, 102},            // far back, then the numbering goes on
        {734, 735, 1, 2, 3, 5, 4, 6},       // a restart, then a late frame
        {50, 52, 10, 11, 30, 31, 32, 53},   // two candidates, the second a restart
        {1, 5, 3, 2, 4, 6},                 // plain reordering
    };
    for (const std::vector<int32_t>& numbers : runs) {
        SCOPED_TRACE(numbers.front());
        FrameStatistics statistics;
        statistics.Reset(kStart);
        FrameStatistics::Figures before;
        uint64_t now = kStart;
        for (int32_t n : numbers) {
            statistics.OnFrame(n, 0, now += kMs);
            const FrameStatistics::Figures after = statistics.ReadCounts();
            EXPECT_GE(after.backward, before.backward) << n;
            EXPECT_GE(after.lateFrames, before.lateFrames) << n;
            EXPECT_GE(after.restarts, before.restarts) << n;
            EXPECT_GE(after.largestGap, before.largestGap) << n;
            EXPECT_LE(after.lateFrames + after.restarts, after.backward) << n;
            before = after;
        }
    }
}

TEST(FrameStatistics, RateAndTimeSinceTheLastFrame)
{
    FrameStatistics statistics;
    statistics.Reset(kStart);
    FrameStatistics::Figures figures = statistics.Read(kStart + 2500 * kMs, nullptr);
    EXPECT_DOUBLE_EQ(figures.secondsSinceLastFrame, 2.5); // none yet: since the connect
    EXPECT_EQ(figures.framesPerSecond, 0.0);

    // 100 Hz for 3 s, then read 0.5 s after the last frame: 50 frames in the last second.
    uint64_t now = kStart;
    for (int i = 0; i < 300; ++i)
        statistics.OnFrame(i, 0, now += 10 * kMs);
    figures = statistics.Read(now + 500 * kMs, nullptr);
    EXPECT_NEAR(figures.framesPerSecond, 50.0, 1.0);
    EXPECT_NEAR(figures.secondsSinceLastFrame, 0.5, 1e-9);
    // 5 kHz: the window of 1000 frames spans 0.2 s.
    for (int i = 300; i < 3000; ++i)
        statistics.OnFrame(i, 0, now += kMs / 5);
    figures = statistics.Read(now, nullptr);
    EXPECT_NEAR(figures.framesPerSecond, 5000.0, 10.0);
}

TEST(FrameStatistics, AgePercentilesOverTheLastThousandFramesWithAnEstimate)
{
    FrameStatistics statistics;
    statistics.Reset(kStart);
    // Host timestamp i+1 is i/10 ms old when received: ages 0.0 .. 199.9 ms over 2000 frames; the
    // window keeps the last 1000 (100.0 .. 199.9 ms).
    uint64_t now = kStart;
    for (uint64_t i = 0; i < 2000; ++i)
        statistics.OnFrame(static_cast<int32_t>(i), i + 1, now += kMs);
    const auto age = [](uint64_t, uint64_t host) { return static_cast<double>(host - 1) * 1e-4; };
    FrameStatistics::Figures figures = statistics.Read(now, age);
    EXPECT_EQ(figures.ageSamples, 1000);
    EXPECT_NEAR(figures.ageP50, 0.1499, 1e-9);
    EXPECT_NEAR(figures.ageP99, 0.1989, 1e-9);

    // Without an estimate there are no ages; frames without a host timestamp have none either.
    const auto none = [](uint64_t, uint64_t) { return std::numeric_limits<double>::lowest(); };
    EXPECT_EQ(statistics.Read(now, none).ageSamples, 0);

    // A restarted clock: only frames after it count.
    statistics.RestartAges();
    for (uint64_t i = 0; i < 10; ++i)
        statistics.OnFrame(static_cast<int32_t>(2000 + i), i + 1, now += kMs);
    statistics.OnFrame(2010, 0, now += kMs);
    figures = statistics.Read(now, age);
    EXPECT_EQ(figures.ageSamples, 10);
    EXPECT_NEAR(figures.ageP50, 0.0004, 1e-9);
    EXPECT_NEAR(figures.ageP99, 0.0009, 1e-9);
}

// The writer meets every read: after each read it delivers a burst of frames at once, so the
// burst falls on the read that follows (its counters are copied first). The writer then waits
// for that read to end, so a read meets a bounded number of writes however slow a copy is (under
// ThreadSanitizer a copy of the window takes far longer than a frame) and has to come out whole.
TEST(FrameStatistics, ReadsAreConsistentWhileAWriterDeliversFrames)
{
    constexpr int kReads = 2000;
    constexpr int kBurst = 4; // frames per read, well below the reader's tries
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    FrameStatistics statistics;
    statistics.Reset(kStart);
    std::atomic<int> readsDone{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        uint64_t now = kStart;
        int32_t n = 0;
        for (int round = 0; round <= kReads && !done; ++round) {
            for (int i = 0; i < kBurst; ++i, ++n)
                statistics.OnFrame(n, 1, now += 1000);
            while (readsDone.load() == round && !done && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
    });
    int inconsistent = 0, reads = 0;
    for (; reads < kReads && std::chrono::steady_clock::now() < deadline; ++reads) {
        const FrameStatistics::Figures figures = statistics.Read(kStart, nullptr);
        readsDone = reads + 1;
        // Frames are numbered from 0 in order: a consistent copy has number = count - 1.
        if (figures.delivered != 0 &&
            (static_cast<uint64_t>(figures.lastNumber) + 1 != figures.delivered || figures.gaps != 0))
            ++inconsistent;
    }
    done = true;
    writer.join();
    EXPECT_EQ(reads, kReads);
    EXPECT_EQ(inconsistent, 0);
}

// The time since the last frame, the rate and the ages come from the window of frames; the
// window and the counters of one read must come from the same copy, also when the writer is
// preempted in the middle of an update for longer than the reader's first tries.
TEST(FrameStatistics, TheWindowAndTheCountersOfAReadAreOneCopy)
{
    FrameStatistics statistics;
    statistics.Reset(kStart);
    for (int32_t n = 1; n <= 10; ++n)
        statistics.OnFrame(n, 0, kStart + static_cast<uint64_t>(n) * kMs);
    const uint64_t readAt = kStart + 1000 * kMs;

    tavlex::FrameStatisticsPreemptedWriter::Begin(statistics); // frame 11 begins ...
    std::atomic<bool> reading{false};
    FrameStatistics::Figures figures;
    std::thread reader([&] {
        reading = true;
        figures = statistics.Read(readAt, nullptr);
    });
    // ... and its writer stays off the processor for a while (a millisecond), so the reader
    // meets the write many times before it ends.
    const auto start = std::chrono::steady_clock::now();
    while (!reading && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::yield();
    const auto resumed = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < resumed)
        std::this_thread::yield();
    tavlex::FrameStatisticsPreemptedWriter::End(statistics, 11, 0, kStart + 11 * kMs);
    reader.join();

    // Frame 10 or frame 11, as the read fell; but the figures of one frame.
    ASSERT_TRUE(figures.delivered == 10u || figures.delivered == 11u) << figures.delivered;
    EXPECT_EQ(figures.lastNumber, static_cast<int32_t>(figures.delivered));
    EXPECT_NEAR(figures.secondsSinceLastFrame,
                static_cast<double>(readAt - (kStart + figures.delivered * kMs)) * 1e-9, 1e-9);
    EXPECT_EQ(figures.framesPerSecond, static_cast<double>(figures.delivered));
}

} // namespace
