// ClockEstimate.cpp - the best echo sample, its ageing, and the age of a host timestamp.
#include "engine/ClockEstimate.h"

#include <limits>

namespace tavlex {

ClockEstimate::ClockEstimate(int samplesPerSecond)
    : mSamplesPerSecond(static_cast<uint64_t>(samplesPerSecond > 0 ? samplesPerSecond : 1))
{
}

void ClockEstimate::Reset()
{
    mBestRequest = 0;
    mBestReceive = 0;
    mBestHost = 0;
}

ClockEstimate::SampleResult ClockEstimate::AddSample(uint64_t now, uint64_t clientRequest, uint64_t hostReceived,
                                                     uint64_t hostFrequency)
{
    const int64_t roundTrip = static_cast<int64_t>(now - clientRequest);
    // A request from the future was never sent by this clock: taking it as the shortest round
    // trip would skew every frame age until it aged out.
    if (roundTrip < 0)
        return SampleResult::NegativeRoundTrip;
    const int64_t bestRoundTrip = static_cast<int64_t>(mBestReceive - mBestRequest);
    if (roundTrip < bestRoundTrip || bestRoundTrip == 0) {
        mBestRequest = clientRequest;
        mBestReceive = now;
        mBestHost = hostReceived;
        return SampleResult::Taken;
    }
    // 50 parts per million of each clock's rate per second, spread over the samples.
    const uint64_t hostDrift = (hostFrequency / 20000 / mSamplesPerSecond) >> 2;
    const uint64_t clientDrift = (kClientClockFrequency / 20000 / mSamplesPerSecond) >> 2;
    const uint64_t widening = (hostFrequency / kClientClockFrequency) * hostDrift + clientDrift;
    mBestRequest -= widening;
    mBestReceive += widening;
    return SampleResult::Widened;
}

double ClockEstimate::SecondsSince(uint64_t now, uint64_t hostTimestamp, uint64_t hostFrequency) const
{
    // Without a host tick rate (short host information) there is no estimate either.
    if (!Present() || hostFrequency == 0)
        return std::numeric_limits<double>::lowest();
    const uint64_t midpoint = mBestRequest + (mBestReceive - mBestRequest) / 2;
    const double clientSeconds =
        static_cast<double>(static_cast<int64_t>(now - midpoint)) / static_cast<double>(kClientClockFrequency);
    const double hostSeconds =
        static_cast<double>(static_cast<int64_t>(hostTimestamp - mBestHost)) / static_cast<double>(hostFrequency);
    return clientSeconds - hostSeconds;
}

} // namespace tavlex
