// ViewStreamStats.cpp - frame rate, lost frames and frame age percentiles for the side panel.
#include "ViewStreamStats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavlexview {

ViewStreamStats::ViewStreamStats(size_t ageCapacity) : mAgeCapacity(ageCapacity > 0 ? ageCapacity : 1)
{
    mAges.reserve(mAgeCapacity);
}

void ViewStreamStats::Add(int32_t frameNumber, double ageSeconds, Clock::time_point now)
{
    // Measured from the highest number seen, so that a frame overtaken on the way (1, 2, 4, 3,
    // 5) is not a second gap; a step back of more than a few frames is a new numbering, as the
    // library judges it.
    // The numbers wrap from the largest 32-bit number to the smallest: a step is the difference
    // modulo 2^32, read as signed.
    constexpr int32_t kRestartStepBack = 16;
    const uint32_t difference = static_cast<uint32_t>(frameNumber) - static_cast<uint32_t>(mHighestFrameNumber);
    int32_t step;
    std::memcpy(&step, &difference, sizeof step);
    if (mReceived == 0 || step < -kRestartStepBack) {
        mHighestFrameNumber = frameNumber;
    } else if (step > 0) {
        mDropped += static_cast<uint64_t>(step) - 1;
        mHighestFrameNumber = frameNumber;
    }
    ++mReceived;
    mLastArrival = now;

    if (ageSeconds >= 0.0 && std::isfinite(ageSeconds)) {
        if (mAges.size() < mAgeCapacity) {
            mAges.push_back(ageSeconds);
        } else {
            mAges[mAgeNext] = ageSeconds;
        }
        mAgeNext = (mAgeNext + 1) % mAgeCapacity;
    }

    // Arrivals older than a second are dropped as new ones come, so the list holds at most one
    // second of frames; it is compacted once half of it is spent.
    mArrivals.push_back(now);
    Rate(now);
}

double ViewStreamStats::Rate(Clock::time_point now)
{
    const auto horizon = now - std::chrono::seconds(1);
    while (mArrivalsStart < mArrivals.size() && mArrivals[mArrivalsStart] <= horizon) {
        ++mArrivalsStart;
    }
    if (mArrivalsStart > 0 && mArrivalsStart * 2 >= mArrivals.size()) {
        mArrivals.erase(mArrivals.begin(), mArrivals.begin() + static_cast<std::ptrdiff_t>(mArrivalsStart));
        mArrivalsStart = 0;
    }
    return static_cast<double>(mArrivals.size() - mArrivalsStart);
}

double ViewStreamStats::SecondsSinceFrame(Clock::time_point now) const
{
    if (mReceived == 0) {
        return -1.0;
    }
    return std::chrono::duration<double>(now - mLastArrival).count();
}

bool ViewStreamStats::AgePercentile(double percent, double& seconds) const
{
    if (mAges.empty()) {
        return false;
    }
    std::vector<double> sorted(mAges);
    const double clamped = std::min(100.0, std::max(0.0, percent));
    // Nearest rank: the smallest age with at least `percent` of the ages at or below it.
    size_t rank = static_cast<size_t>(std::ceil(clamped / 100.0 * static_cast<double>(sorted.size())));
    rank = std::max<size_t>(rank, 1);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank - 1), sorted.end());
    seconds = sorted[rank - 1];
    return true;
}

} // namespace tavlexview
