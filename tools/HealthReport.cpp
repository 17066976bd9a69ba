// HealthReport.cpp - state names, statistics lines and the summary.
#include "HealthReport.h"

#include <cstdio>

#include "LogDisplay.h"

namespace tavlextool {

namespace {

// Runs on the library's health thread.
void OnStateChange(ConnectionState state, const char* reason, void*)
{
    // A missing or empty reason leaves out the colon as well: the text reads "silent", not
    // "silent: ".
    const std::string why = reason != nullptr && reason[0] != '\0' ? std::string(": ") + reason : std::string();
    Fail(std::string(ConnectionStateName(state)) + why);
}

std::string Milliseconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", seconds * 1000.0);
    return text;
}

} // namespace

const char* ConnectionStateName(int state)
{
    switch (state) {
    case ConnectionState_Connected: return "connected";
    case ConnectionState_Streaming: return "streaming";
    case ConnectionState_Silent: return "silent";
    case ConnectionState_Resumed: return "resumed";
    case ConnectionState_ServerChanged: return "server changed";
    case ConnectionState_Disconnected: return "disconnected";
    }
    // A value outside the six cases falls out of the switch and ends here, so callers can print
    // the result without a null test.
    return "not connected";
}

StateChangeLog::StateChangeLog(TavlexClient& client) : mClient(client)
{
    // The callback gets no user pointer and touches no member, so a notice from the health thread
    // doesn't reach into this object. The client is held by reference and has to outlive it, as
    // the destructor calls it again.
    mClient.SetConnectionStateCallback(OnStateChange, nullptr);
}

StateChangeLog::~StateChangeLog()
{
    mClient.SetConnectionStateCallback(nullptr, nullptr);
}

HealthFigures ReadHealth(TavlexClient& client)
{
    // The record starts zeroed, so fields the call doesn't fill print as 0.
    HealthFigures figures;
    client.GetStatistics(&figures.record);
    double value = 0.0;
    // The two figures read by key arrive as doubles. One that can't be read stays 0, and the test
    // above zero also keeps a negative value or NaN out of the unsigned cast, where it would be
    // undefined.
    if (client.GetStatistic(TavlexStatistic_LateFrames, &value) == ResultCode_OK && value > 0.0) {
        figures.lateFrames = static_cast<uint64_t>(value);
    }
    value = 0.0;
    if (client.GetStatistic(TavlexStatistic_RefusedTotal, &value) == ResultCode_OK && value > 0.0) {
        figures.refused = static_cast<uint64_t>(value);
    }
    return figures;
}

uint64_t RefusedFrames(const HealthFigures& s) { return s.refused; }

std::string FrameAgeText(const sTavlexClientStatistics& s)
{
    // Without samples the percentiles mean nothing, so no number is shown.
    if (s.frameAgeSamples <= 0) {
        return "unknown";
    }
    return "p50 " + Milliseconds(s.frameAgeP50Seconds) + ", p99 " + Milliseconds(s.frameAgeP99Seconds);
}

std::string StatisticsLine(const HealthFigures& figures)
{
    const sTavlexClientStatistics& s = figures.record;
    char text[320];
    // The strings from Milliseconds are temporaries that live until snprintf returns. A reply
    // count of zero gives "unknown" rather than a round trip that was never measured.
    std::snprintf(text, sizeof text,
                  "%s: %.1f fps, %llu frames, %llu missing in gaps, %llu late, %llu backward, %llu refused, %llu "
                  "dropped by the kernel, last frame %s ago, round trip %s",
                  ConnectionStateName(s.state), s.framesPerSecond, static_cast<unsigned long long>(s.framesDelivered),
                  static_cast<unsigned long long>(s.frameGaps), static_cast<unsigned long long>(figures.lateFrames),
                  static_cast<unsigned long long>(s.backwardSteps), static_cast<unsigned long long>(figures.refused),
                  static_cast<unsigned long long>(s.kernelDrops), Milliseconds(s.secondsSinceLastFrame).c_str(),
                  s.echoReplies ? Milliseconds(s.lastRoundTripSeconds).c_str() : "unknown");
    // The age is appended outside the fixed buffer, so the buffer's size can't cut it off.
    return std::string(text) + ", age " + FrameAgeText(s);
}

std::string SummaryLine(const HealthFigures& figures)
{
    const sTavlexClientStatistics& s = figures.record;
    char text[200];
    std::snprintf(text, sizeof text, "%llu frames, %llu missing in gaps, %llu late, %llu refused",
                  static_cast<unsigned long long>(s.framesDelivered), static_cast<unsigned long long>(s.frameGaps),
                  static_cast<unsigned long long>(figures.lateFrames), static_cast<unsigned long long>(figures.refused));
    return std::string(text) + ", age " + FrameAgeText(s);
}

} // namespace tavlextool
