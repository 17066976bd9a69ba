// The feed to the browser: thinned to at most 60 frames a second, newest first, nothing queued.
#include <climits>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FeedThinner.h"
#include "ViewFeedHub.h"
#include "ViewStreamStats.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using tavlexview::FeedThinner;
using tavlexview::kBrowserFrameInterval;

struct Sent {
    Clock::time_point at;
    int frame;        // the frame handed out
    int newestOffered; // the newest frame offered by then
};

// Frames 1, 2, 3, ... arrive at the given times; the feed thread takes each as soon as the
// thinner lets it (at its due time, or at once). Returns what went out.
std::vector<Sent> Feed(const std::vector<Clock::time_point>& arrivals)
{
    FeedThinner<int> thinner(kBrowserFrameInterval);
    std::vector<Sent> sent;
    int newest = 0;
    size_t next = 0;
    while (next < arrivals.size() || thinner.HasWaiting()) {
        const Clock::time_point due = thinner.DueAt();
        if (next < arrivals.size() && (!thinner.HasWaiting() || arrivals[next] <= due)) {
            int frame = static_cast<int>(next) + 1;
            thinner.Offer(frame);
            newest = static_cast<int>(next) + 1;
            const Clock::time_point now = arrivals[next++];
            int out = 0;
            if (thinner.Take(now, out)) {
                sent.push_back({now, out, newest});
            }
            continue;
        }
        int out = 0;
        EXPECT_TRUE(thinner.Take(due, out));
        sent.push_back({due, out, newest});
    }
    return sent;
}

std::vector<Clock::time_point> Steady(double hertz, double seconds)
{
    std::vector<Clock::time_point> times;
    const Clock::time_point start{};
    const int count = static_cast<int>(hertz * seconds);
    for (int i = 0; i < count; ++i) {
        times.push_back(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / hertz)));
    }
    return times;
}

// The most frames sent within any one second.
size_t MostInOneSecond(const std::vector<Sent>& sent)
{
    size_t most = 0, first = 0;
    for (size_t last = 0; last < sent.size(); ++last) {
        while (sent[last].at - sent[first].at >= std::chrono::seconds(1)) {
            ++first;
        }
        most = std::max(most, last - first + 1);
    }
    return most;
}

TEST(FeedThinner, AtMostSixtyASecondAndAlwaysTheNewest)
{
    struct Case {
        double hertz;
        size_t expectedAtLeast; // frames out for 3 s of input (the last one may go just after)
        size_t expectedAtMost;
    };
    // 61 Hz is the case a "drop what comes too soon" rule gets wrong: it halves the rate to 30.
    const Case cases[] = {{1000.0, 179, 181}, {240.0, 179, 181}, {120.0, 179, 181}, {61.0, 179, 181},
                          {60.0, 180, 180}, {30.0, 90, 90}, {1.0, 3, 3}};
    for (const Case& c : cases) {
        const std::vector<Sent> sent = Feed(Steady(c.hertz, 3.0));
        EXPECT_LE(MostInOneSecond(sent), 60u) << c.hertz << " Hz";
        EXPECT_GE(sent.size(), c.expectedAtLeast) << c.hertz << " Hz";
        EXPECT_LE(sent.size(), c.expectedAtMost) << c.hertz << " Hz";
        for (const Sent& s : sent) {
            ASSERT_EQ(s.frame, s.newestOffered) << c.hertz << " Hz: an older frame went out";
        }
        for (size_t i = 1; i < sent.size(); ++i) {
            ASSERT_GE(sent[i].at - sent[i - 1].at, kBrowserFrameInterval) << c.hertz << " Hz";
        }
        // The last frame of the stream goes out, however the stream ends.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().frame, static_cast<int>(c.hertz * 3.0)) << c.hertz << " Hz";
    }
}

TEST(FeedThinner, BurstsAfterSilenceDoNotCatchUp)
{
    // 500 frames within one millisecond, after a pause: one goes out at once, the newest within
    // one interval, and not one per interval missed during the pause.
    std::vector<Clock::time_point> times = {Clock::time_point{}};
    const Clock::time_point burst = Clock::time_point{} + std::chrono::seconds(5);
    for (int i = 0; i < 500; ++i) {
        times.push_back(burst + std::chrono::nanoseconds(2000 * i));
    }
    const std::vector<Sent> sent = Feed(times);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].frame, 2);
    EXPECT_EQ(sent[2].frame, 501);
    EXPECT_EQ(sent[2].at, sent[1].at + kBrowserFrameInterval);
}

TEST(FeedThinner, NothingQueuesWhenNoOneTakes)
{
    FeedThinner<std::vector<int>> thinner(kBrowserFrameInterval);
    for (int i = 1; i <= 100000; ++i) {
        std::vector<int> frame{i};
        thinner.Offer(frame);
    }
    EXPECT_EQ(thinner.Replaced(), 99999u);
    std::vector<int> out;
    ASSERT_TRUE(thinner.Take(Clock::now(), out));
    EXPECT_EQ(out, std::vector<int>{100000});
    EXPECT_FALSE(thinner.HasWaiting());
    EXPECT_EQ(thinner.DueAt(), Clock::time_point::max());
}

// ---- The hub: one newest message of each kind, for every connection -----------------------------

using tavlexview::ViewFeedHub;

TEST(ViewFeedHub, EachConnectionGetsTheNewestOfEachKindOnce)
{
    ViewFeedHub hub(4);
    ViewFeedHub::Cursor fast, slow;
    hub.Publish(ViewFeedHub::Scene, "S1");
    std::string out;
    ASSERT_TRUE(hub.Next(fast, out, milliseconds(0)));
    EXPECT_EQ(out, "S1");
    for (int i = 1; i <= 1000; ++i) {
        hub.Publish(ViewFeedHub::Frame, "F" + std::to_string(i));
    }
    hub.Publish(ViewFeedHub::Status, "T");
    out.clear();
    ASSERT_TRUE(hub.Next(fast, out, milliseconds(0)));
    EXPECT_EQ(out, "TF1000"); // kind order: scene, status, frame; the scene was sent already
    out.clear();
    ASSERT_TRUE(hub.Next(slow, out, milliseconds(0)));
    EXPECT_EQ(out, "S1TF1000"); // the slow one skipped 999 frames and got the newest
    out.clear();
    ASSERT_TRUE(hub.Next(fast, out, milliseconds(0)));
    EXPECT_EQ(out, ""); // nothing new: the wait ran out
}

TEST(ViewFeedHub, StopEndsAWaitingConnectionAndRefusesNewOnes)
{
    ViewFeedHub hub(2);
    const uint64_t first = hub.Join();
    ASSERT_NE(first, 0u);
    ASSERT_NE(hub.Join(), 0u);
    EXPECT_EQ(hub.Join(), 0u); // full
    hub.Leave(first);
    hub.Leave(first); // a second Leave of one ticket changes nothing
    EXPECT_EQ(hub.Connections(), 1);

    ViewFeedHub::Cursor cursor;
    bool result = true;
    std::thread waiter([&] {
        std::string out;
        result = hub.Next(cursor, out, milliseconds(30000));
    });
    hub.Stop();
    waiter.join(); // returns at Stop, not after 30 s
    EXPECT_FALSE(result);
    EXPECT_EQ(hub.Join(), 0u);
}

// ---- What the side panel tells --------------------------------------------------------------------

using tavlexview::ViewStreamStats;

TEST(ViewStreamStats, LostFramesRateAndAgePercentiles)
{
    ViewStreamStats stats(100);
    const Clock::time_point t0{};
    // Frames 1..5, 9 (6..8 lost), then a restarted server from 1 again (nothing lost there).
    const int numbers[] = {1, 2, 3, 4, 5, 9, 1, 2};
    int i = 0;
    for (int n : numbers) {
        stats.Add(n, 0.001 * (i + 1), t0 + milliseconds(100 * i));
        ++i;
    }
    EXPECT_EQ(stats.Received(), 8u);
    EXPECT_EQ(stats.Dropped(), 3u);
    EXPECT_DOUBLE_EQ(stats.Rate(t0 + milliseconds(700)), 8.0);
    EXPECT_DOUBLE_EQ(stats.Rate(t0 + milliseconds(1250)), 5.0); // frames at 300..700 ms
    EXPECT_NEAR(stats.SecondsSinceFrame(t0 + milliseconds(1700)), 1.0, 1e-9);

    double p50 = 0.0, p99 = 0.0;
    ASSERT_TRUE(stats.AgePercentile(50.0, p50));
    ASSERT_TRUE(stats.AgePercentile(99.0, p99));
    EXPECT_DOUBLE_EQ(p50, 0.004); // nearest rank: the 4th of 8
    EXPECT_DOUBLE_EQ(p99, 0.008);
}

// The frames missing, counted as the library counts its gaps: a frame overtaken on the way
// opens no second gap, a restart loses nothing.
TEST(ViewStreamStats, ReorderedFramesAreOneGapAndARestartNone)
{
    struct Case {
        std::vector<int> numbers;
        uint64_t dropped;
    };
    const Case cases[] = {
        {{1, 2, 4, 3, 5}, 1u},
        {{1, 2, 5, 4, 3, 6}, 2u},
        {{1, 2, 4, 5, 3, 6}, 1u},
        {{1, 2, 3, 100, 1, 2, 3, 5}, 97u},
        {{10, 12, 11, 11, 13}, 1u},
        // The numbers wrap from the largest to the smallest: a step, not a restart or a leap.
        {{INT_MAX - 1, INT_MAX, INT_MIN, INT_MIN + 1}, 0u},
        {{INT_MAX - 1, INT_MIN + 1}, 2u},
        {{INT_MAX - 1, INT_MIN, INT_MAX, INT_MIN + 1}, 1u},
        {{-2, -1, 0, 2}, 1u},
    };
    for (const Case& c : cases) {
        ViewStreamStats stats(8);
        for (int n : c.numbers) {
            stats.Add(n, -1.0, Clock::time_point{});
        }
        EXPECT_EQ(stats.Dropped(), c.dropped) << testing::PrintToString(c.numbers);
    }
}

TEST(ViewStreamStats, AgesAreTheNewestOnesOnlyAndUnknownAgesAreLeftOut)
{
    ViewStreamStats stats(4);
    double p = 0.0;
    stats.Add(1, -1.0, Clock::time_point{}); // no host timestamp
    EXPECT_FALSE(stats.AgePercentile(50.0, p));
    for (int i = 0; i < 10; ++i) {
        stats.Add(i + 2, i < 6 ? 1.0 : 0.01 * i, Clock::time_point{});
    }
    ASSERT_TRUE(stats.AgePercentile(100.0, p));
    EXPECT_DOUBLE_EQ(p, 0.09); // the four newest: 0.06 .. 0.09, the old 1.0 s ages are gone
    ASSERT_TRUE(stats.AgePercentile(0.0, p));
    EXPECT_DOUBLE_EQ(p, 0.06);
}

} // namespace
