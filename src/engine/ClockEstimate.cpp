// ClockEstimate.cpp - the best echo sample, its ageing, and the age of a host timestamp.
#include "engine/ClockEstimate.h"

#include <limits>

namespace tavlex {

ClockEstimate::ClockEstimate(int samplesPerSecond)
    : mSamplesPerSecond(static_cast<uint64_t>(samplesPerSecond > 0 ? samplesPerSecond : 1))
{
}

void ClockEstimate::Reset(uint64_t nowNs)
{
    mResetAt = nowNs;
    mBestRequest = 0;
    mBestReceive = 0;
    mBestHost = 0;
}

namespace {

// Saturating unsigned arithmetic: wire values (a host clock of 2^63 ticks a second, say) must
// not wrap the estimate into a state no later sample can replace.
uint64_t SaturatingMultiply(uint64_t a, uint64_t b)
{
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

} // namespace

ClockEstimate::SampleResult ClockEstimate::AddSample(uint64_t now, uint64_t clientRequest, uint64_t hostReceived,
                                                     uint64_t hostFrequency)
{
    // A request from the future was never sent by this clock: taking it as the shortest round
    // trip would skew every frame age until it aged out.
    if (static_cast<int64_t>(now - clientRequest) < 0)
        return SampleResult::NegativeRoundTrip;
    // An echo sent before the reset was answered by the clock the reset dropped.
    if (static_cast<int64_t>(clientRequest - mResetAt) < 0)
        return SampleResult::BeforeReset;
    const uint64_t roundTrip = now - clientRequest;
    // The best sample always has its receive time at or after its request time, so the
    // unsigned difference is its round trip, however far it has been widened.
    const uint64_t bestRoundTrip = mBestReceive - mBestRequest;
    if (roundTrip < bestRoundTrip || bestRoundTrip == 0) {
        mBestRequest = clientRequest;
        mBestReceive = now;
        mBestHost = hostReceived;
        return SampleResult::Taken;
    }
    // 50 parts per million of each clock's rate per second, spread over the samples.
    const uint64_t hostDrift = (hostFrequency / 20000 / mSamplesPerSecond) >> 2;
    const uint64_t clientDrift = (kClientClockFrequency / 20000 / mSamplesPerSecond) >> 2;
    const uint64_t widening =
        SaturatingAdd(SaturatingMultiply(hostFrequency / kClientClockFrequency, hostDrift), clientDrift);
    // Widened at most to the ends of the clock: the request time stays above 0 (0 means no
    // sample) and the receive time below the largest value.
    mBestRequest = mBestRequest > widening ? mBestRequest - widening : 1;
    mBestReceive = SaturatingAdd(mBestReceive, widening);
    return SampleResult::Widened;
}

double ClockEstimate::SecondsSince(uint64_t now, uint64_t hostTimestamp, uint64_t hostFrequency) const
{
    // Without a host tick rate (short host information), or with one no clock has, there is
    // no estimate either.
    if (!Present() || hostFrequency == 0 || hostFrequency > kMaxHostFrequency)
        return std::numeric_limits<double>::lowest();
    const uint64_t midpoint = mBestRequest + (mBestReceive - mBestRequest) / 2;
    const double clientSeconds =
        static_cast<double>(static_cast<int64_t>(now - midpoint)) / static_cast<double>(kClientClockFrequency);
    const double hostSeconds =
        static_cast<double>(static_cast<int64_t>(hostTimestamp - mBestHost)) / static_cast<double>(hostFrequency);
    return clientSeconds - hostSeconds;
}

} // namespace tavlex
