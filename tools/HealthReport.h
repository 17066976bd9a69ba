// HealthReport.h - the connection's health as the tool tells it: state changes as they happen,
// a statistics line each second (--stats) and a summary at the end, all on stderr.
#ifndef TAVLEX_TOOL_HEALTH_REPORT_H
#define TAVLEX_TOOL_HEALTH_REPORT_H

#include <cstdint>
#include <string>

#include "TavlexClient.h"

namespace tavlextool {

// "connected", "streaming", "silent", "resumed", "server changed", "disconnected".
const char* ConnectionStateName(int state);

// Prints "tavlex: <state>: <reason>" on stderr for every state change of `client` while it
// lives (install before Connect; it is removed again on destruction).
class StateChangeLog {
public:
    explicit StateChangeLog(TavlexClient& client);
    ~StateChangeLog();
    StateChangeLog(const StateChangeLog&) = delete;
    StateChangeLog& operator=(const StateChangeLog&) = delete;

private:
    TavlexClient& mClient;
};

// The library's health figures as the tools show them: the record, and the figures read by key.
// The tools compute none of these themselves.
struct HealthFigures {
    sTavlexClientStatistics record{};
    uint64_t lateFrames = 0; // delivered frames that came after a higher number and filled their gap
    uint64_t refused = 0;    // every datagram or frame refused, as the library sums them
};
HealthFigures ReadHealth(TavlexClient& client);
// Frames refused for any reason: the library's sum.
uint64_t RefusedFrames(const HealthFigures& s);
// "p50 0.21 ms, p99 0.80 ms", or "unknown" while the clock has no estimate.
std::string FrameAgeText(const sTavlexClientStatistics& s);
// The line --stats prints each second.
std::string StatisticsLine(const HealthFigures& s);
// The summary at the end of a stream: frames, gaps, late frames, refused, age.
std::string SummaryLine(const HealthFigures& s);

} // namespace tavlextool

#endif // TAVLEX_TOOL_HEALTH_REPORT_H
