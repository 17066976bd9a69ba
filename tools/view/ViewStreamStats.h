// ViewStreamStats.h - what the side panel tells of the stream, computed by the tool from the
// frames it receives: frame rate over the last second, frames lost (gaps in the frame numbers)
// and the frame age's median and 99th percentile over the last ages. Pure: times come in.
#ifndef TAVLEX_TOOL_VIEW_STREAM_STATS_H
#define TAVLEX_TOOL_VIEW_STREAM_STATS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavlexview {

class ViewStreamStats {
public:
    using Clock = std::chrono::steady_clock;

    // Ages kept for the percentiles: the newest `ageCapacity` (a ring, so memory is bounded).
    explicit ViewStreamStats(size_t ageCapacity = 2048);

    // One frame arrived at `now`; `ageSeconds` is negative when its age is not known.
    void Add(int32_t frameNumber, double ageSeconds, Clock::time_point now);

    uint64_t Received() const { return mReceived; }
    // Frames missing in gaps of the frame numbers. A frame a little behind the highest (overtaken
    // on the way) fills no gap and opens none; a number that goes back further (a server that
    // restarted) starts counting afresh from there and loses nothing.
    uint64_t Dropped() const { return mDropped; }
    // Frames that arrived in the second before `now`.
    double Rate(Clock::time_point now);
    // Seconds since the last frame; negative before the first.
    double SecondsSinceFrame(Clock::time_point now) const;
    // Nearest-rank percentile (0..100) of the kept ages, in seconds; false when none is known.
    bool AgePercentile(double percent, double& seconds) const;

private:
    size_t mAgeCapacity;
    std::vector<double> mAges;
    size_t mAgeNext = 0;
    std::vector<Clock::time_point> mArrivals; // the last second's arrivals, oldest first
    size_t mArrivalsStart = 0;
    uint64_t mReceived = 0;
    uint64_t mDropped = 0;
    int32_t mHighestFrameNumber = 0;
    Clock::time_point mLastArrival{};
};

} // namespace tavlexview

#endif // TAVLEX_TOOL_VIEW_STREAM_STATS_H
