// ClockEstimate.h - how the server's clock relates to this machine's, from echo samples.
//
// Pure arithmetic: the caller feeds samples (client send time, client receive time, the host's
// clock reading) and asks for the age of a host timestamp at a given client time. It keeps
// the sample with the shortest round trip and widens it a little with every sample that does
// not beat it, so a fresher one eventually takes its place. Not thread-safe: the engine guards
// it with its clock lock.
#ifndef TAVLEX_CLOCK_ESTIMATE_H
#define TAVLEX_CLOCK_ESTIMATE_H

#include <cstdint>

namespace tavlex {

class ClockEstimate {
public:
    // Ticks per second of the client clock (the engine's Timestamp, in nanoseconds).
    static constexpr uint64_t kClientClockFrequency = 1000000000;
    // The fastest host clock an age is given for. No clock ticks faster than a terahertz, and
    // a 64-bit tick count of a faster one wraps within months (at 2^63 Hz every two seconds),
    // so that a difference of two timestamps no longer says how far apart they are.
    static constexpr uint64_t kMaxHostFrequency = 1000000000000;

    // `samplesPerSecond`: how often the engine samples, which sets how fast a sample ages.
    explicit ClockEstimate(int samplesPerSecond = 4);

    enum class SampleResult {
        Taken,             // the new best sample
        Widened,           // no shorter than the best: the best one aged instead
        NegativeRoundTrip, // answered before it was sent on this clock: ignored
        BeforeReset,       // sent before the last reset, so answered by another clock: ignored
    };
    // One echo: sent at client time `clientRequest`, answered at client time `now`, the host's
    // clock read `hostReceived` in between. `hostFrequency` is the host's ticks per second.
    SampleResult AddSample(uint64_t now, uint64_t clientRequest, uint64_t hostReceived, uint64_t hostFrequency);

    // Seconds on the client clock between the host clock reading `hostTimestamp` and client
    // time `now`; the lowest finite double while there is no estimate, no host frequency, or
    // one above kMaxHostFrequency.
    double SecondsSince(uint64_t now, uint64_t hostTimestamp, uint64_t hostFrequency) const;

    bool Present() const { return mBestRequest != 0 && mBestReceive != 0 && mBestHost != 0; }
    // Forgets every sample, at client time `nowNs`: the answer to an echo sent before it (one
    // in flight across a server's restart) is not taken.
    void Reset(uint64_t nowNs = 0);

    uint64_t BestRequest() const { return mBestRequest; }
    uint64_t BestReceive() const { return mBestReceive; }
    uint64_t BestHost() const { return mBestHost; }

private:
    uint64_t mSamplesPerSecond;
    uint64_t mBestRequest = 0; // client time the best sample's request left, lowered as it ages
    uint64_t mBestReceive = 0; // client time its answer arrived, raised as it ages
    uint64_t mBestHost = 0;    // the host's clock reading in it
    uint64_t mResetAt = 0;     // client time of the last reset
};

} // namespace tavlex

#endif // TAVLEX_CLOCK_ESTIMATE_H
