// RoundTripTimer.cpp - the client clock, the echo requests of the round-trip timer, and the
// samples they bring back to the clock estimate.
#include "engine/ClientCore.h"

#include <time.h>

#include "TavlexHelper.h"
#include "engine/ThreadOwner.h"

using tavlex::PacketView;
using TavlexHelper::LogMessage;

// ---- Round-trip timing ---------------------------------------------------------------------------

uint64_t ClientCore::Timestamp() const
{
    // The monotonic clock: a step of the system time must not turn an echo in flight into a
    // negative round trip. The server only echoes these values back.
    return mTimeSource();
}

void ClientCore::RoundTripThread_Func()
{
    TavlexHelper::SetCurrentThreadName("Round-Trip Timing Thread");
    tavlex::MarkThreadOwner(this);
    Packet packet;
    const int periodMs = 1000 / mRoundTripRate;
    while (!mStopRoundTrip) {
        // Servers before 3.0 do not answer echoes; the timer waits rather than ends, since the
        // server may come back on a version that does.
        const uint8_t major = ProtocolMajor();
        if (major != 1 && major != 2) {
            tavlex::BuildEchoRequestPacket(packet, Timestamp());
            if (SendToHost(&packet) == -1)
                TavlexHelper::ProcessSocketError();
        }
        mRoundTripWake.SleepFor(periodMs);
    }
}

void ClientCore::ProcessRoundTripResponse(const PacketView& responsePacket)
{
    uint64_t clientRequestTimestamp = 0, hostReceivedTimestamp = 0;
    if (!tavlex::ReadEchoResponse(responsePacket.payload, responsePacket.nDataBytes, clientRequestTimestamp,
                                  hostReceivedTimestamp)) {
        mCounters.badEchoSize.Add();
        LogRefusal(tavlex::Refusal::EchoSize, Verbosity_Debug,
                   "[Client] Ignoring echo response of %d bytes (16 expected)", responsePacket.nDataBytes);
        return;
    }
    AddRoundTripSample(Timestamp(), clientRequestTimestamp, hostReceivedTimestamp);
}

void ClientCore::AddRoundTripSample(uint64_t now, uint64_t clientRequestTimestamp, uint64_t hostReceivedTimestamp)
{
    const uint64_t hostFrequency = HostClockFrequency();
    tavlex::ClockEstimate::SampleResult result;
    {
        std::lock_guard<std::mutex> lock(mClockMutex);
        result = mClock.AddSample(now, clientRequestTimestamp, hostReceivedTimestamp, hostFrequency);
    }
    if (result == tavlex::ClockEstimate::SampleResult::NegativeRoundTrip)
        LogRefusal(tavlex::Refusal::EchoNegativeRoundTrip, Verbosity_Debug,
                   "[Client] Ignoring echo response with a negative round trip");
    else if (result == tavlex::ClockEstimate::SampleResult::BeforeReset)
        LogRefusal(tavlex::Refusal::EchoNegativeRoundTrip, Verbosity_Debug,
                   "[Client] Ignoring echo response to a request sent before the clock estimate was reset");
    else
        NoteRoundTrip(now - clientRequestTimestamp);
}

double ClientCore::SecondsSinceHostTimestamp(uint64_t hostTimestamp) const
{
    return SecondsSinceHostTimestampAt(Timestamp(), hostTimestamp);
}

double ClientCore::SecondsSinceHostTimestampAt(uint64_t now, uint64_t hostTimestamp) const
{
    const uint64_t hostFrequency = HostClockFrequency();
    // A rate no clock has gives no age rather than a wrong one; why is told once per rate and
    // connection, outside the clock lock.
    if (hostFrequency > tavlex::ClockEstimate::kMaxHostFrequency &&
        mRefusedClockRate.exchange(hostFrequency, std::memory_order_relaxed) != hostFrequency)
        TavlexHelper::LogMessage(Verbosity_Warning,
                                 "[Client] No frame ages: the server says its clock ticks %llu times a second, faster "
                                 "than any clock (at most 1e12)",
                                 static_cast<unsigned long long>(hostFrequency));
    std::lock_guard<std::mutex> lock(mClockMutex);
    return mClock.SecondsSince(now, hostTimestamp, hostFrequency);
}
