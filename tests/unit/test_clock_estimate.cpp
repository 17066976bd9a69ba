// The clock estimate alone: fixed samples in, ages out, no engine and no socket.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/ClockEstimate.h"

using tavlex::ClockEstimate;

namespace {

constexpr uint64_t kGHz = 1000000000;
constexpr double kNone = std::numeric_limits<double>::lowest();

struct Sample {
    uint64_t now, request, host;
};

struct AgeCase {
    const char* name;
    std::vector<Sample> samples;
    uint64_t hostFrequency;
    uint64_t queryNow, queryHost;
    double age; // kNone: no estimate
};

} // namespace

TEST(ClockEstimate, AgesFromFixedSamples)
{
    const AgeCase cases[] = {
        {"no sample", {}, kGHz, 5000, 500, kNone},
        {"midpoint maps host time", {{3000, 1000, 500}}, kGHz, 2000 + kGHz, 500, 1.0},
        {"host tick rate halves the host part", {{3000, 1000, 500}}, kGHz / 2, 2000 + kGHz, 500 + kGHz / 2, 0.0},
        {"no host tick rate, no estimate", {{3000, 1000, 500}}, 0, 2000 + kGHz, 500, kNone},
        {"shorter round trip replaces", {{3000, 1000, 500}, {10100, 10000, 9000}}, kGHz, 10050, 9000, 0.0},
        {"negative round trip ignored", {{3000, 1000, 500}, {20000, 25000, 900}}, kGHz, 2000, 500, 0.0},
    };
    for (const AgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClockEstimate clock;
        for (const Sample& s : c.samples)
            clock.AddSample(s.now, s.request, s.host, c.hostFrequency);
        const double age = clock.SecondsSince(c.queryNow, c.queryHost, c.hostFrequency);
        if (c.age == kNone)
            EXPECT_EQ(age, kNone);
        else
            EXPECT_NEAR(age, c.age, 1e-9);
    }
}

TEST(ClockEstimate, SampleResultsAndWidening)
{
    ClockEstimate clock;
    EXPECT_FALSE(clock.Present());
    EXPECT_EQ(clock.AddSample(1000400, 1000000, 77, 1000), ClockEstimate::SampleResult::Taken);
    EXPECT_TRUE(clock.Present());
    // Equal round trip: the best one ages by 3125 ns on each side (host clock below 1 GHz).
    EXPECT_EQ(clock.AddSample(2000400, 2000000, 88, 1000), ClockEstimate::SampleResult::Widened);
    EXPECT_EQ(clock.BestRequest(), 1000000u - 3125u);
    EXPECT_EQ(clock.BestReceive(), 1000400u + 3125u);
    EXPECT_EQ(clock.BestHost(), 77u);
    // A 1 GHz host clock ages it twice as fast.
    EXPECT_EQ(clock.AddSample(3100000, 3000000, 99, kGHz), ClockEstimate::SampleResult::Widened);
    EXPECT_EQ(clock.BestRequest(), 1000000u - 3125u - 6250u);
    // A shorter one replaces it.
    EXPECT_EQ(clock.AddSample(4000100, 4000000, 5, 1000), ClockEstimate::SampleResult::Taken);
    EXPECT_EQ(clock.AddSample(10, 20, 5, 1000), ClockEstimate::SampleResult::NegativeRoundTrip);
    EXPECT_EQ(clock.BestHost(), 5u);
    clock.Reset();
    EXPECT_FALSE(clock.Present());
    EXPECT_EQ(clock.SecondsSince(1, 1, kGHz), kNone);
}

// Any wire value of the host clock rate or of a host timestamp: the estimate keeps taking
// shorter samples and ages stay finite (a rate of 2^63 once wrapped the widening and left the
// estimate stuck for ever on its first sample).
TEST(ClockEstimate, ExtremeWireValuesNeitherWrapNorStick)
{
    const uint64_t rates[] = {1, 999999999, kGHz, uint64_t(1) << 63, UINT64_MAX};
    const uint64_t hostTimes[] = {0, 1, uint64_t(1) << 63, UINT64_MAX};
    for (uint64_t rate : rates) {
        SCOPED_TRACE(rate);
        ClockEstimate clock;
        uint64_t now = 1000000;
        ASSERT_EQ(clock.AddSample(now + 5000, now, 77, rate), ClockEstimate::SampleResult::Taken);
        for (int i = 0; i < 50; ++i) {
            now += 250000000;
            clock.AddSample(now + 5000, now, 77 + i, rate); // as long as the best: it ages
            EXPECT_LE(clock.BestRequest(), clock.BestReceive());
        }
        now += 250000000;
        EXPECT_EQ(clock.AddSample(now + 4000, now, 1234, rate), ClockEstimate::SampleResult::Taken);
        EXPECT_EQ(clock.BestHost(), 1234u);
        for (uint64_t host : hostTimes)
            EXPECT_TRUE(std::isfinite(clock.SecondsSince(now + kGHz, host, rate))) << host;
    }
}

// An age is exact for every host clock rate up to a terahertz, and there is none above it;
// never a wrong age. The host clock here ticks at the rate it claims (in 64 bits, wrapping as
// such a counter does); the best sample is the first, and longer ones widen it.
TEST(ClockEstimate, AgesAreExactForEveryRateOrNotGiven)
{
    const uint64_t rates[] = {1,
                              1000,
                              120,
                              1000000,
                              kGHz,
                              3 * kGHz + 7,
                              100 * kGHz,
                              ClockEstimate::kMaxHostFrequency,
                              ClockEstimate::kMaxHostFrequency + 1,
                              770225478 * kGHz,
                              uint64_t(1) << 63,
                              UINT64_MAX};
    constexpr uint64_t kBoot = 100 * kGHz;
    for (const uint64_t rate : rates) {
        SCOPED_TRACE(rate);
        // Host ticks at client time t (ns): rate * t / 1e9, exact, then cut to 64 bits.
        auto host = [rate](uint64_t t) {
            __extension__ typedef unsigned __int128 Wide;
            return static_cast<uint64_t>(static_cast<Wide>(rate) * t / kGHz);
        };
        ClockEstimate clock;
        uint64_t t = kBoot;
        ASSERT_EQ(clock.AddSample(t + 1000000, t, host(t + 500000), rate), ClockEstimate::SampleResult::Taken);
        for (int i = 0; i < 400; ++i) {
            t += 250000000;
            clock.AddSample(t + 2000000, t, host(t + 1000000), rate);
        }
        const uint64_t now = t + 300000000;
        const uint64_t stamped = now - 5000000; // a frame stamped 5 ms ago
        const double age = clock.SecondsSince(now, host(stamped), rate);
        if (rate > ClockEstimate::kMaxHostFrequency) {
            EXPECT_EQ(age, kNone);
        } else {
            // Within a host tick (and the sample's own rounding) of 5 ms.
            EXPECT_NEAR(age, 0.005, 1.0 / static_cast<double>(rate) + 1e-6);
        }
    }
}
