// FrameStatistics.cpp - the accumulator of delivered frames and its consistent reads.
#include "engine/FrameStatistics.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace tavlex {

uint64_t MonotonicNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void FrameStatistics::Reset(uint64_t nowNs)
{
    const uint64_t sequence = mSequence.load(std::memory_order_relaxed);
    mSequence.store(sequence + 1, std::memory_order_relaxed);
    mDelivered.store(0, std::memory_order_release);
    mGaps.store(0, std::memory_order_release);
    mBackward.store(0, std::memory_order_release);
    mLargestGap.store(0, std::memory_order_release);
    mLateFrames.store(0, std::memory_order_release);
    mRestarts.store(0, std::memory_order_release);
    mLastNumber.store(0, std::memory_order_release);
    mResetNs.store(nowNs, std::memory_order_release);
    mAgeStart.store(0, std::memory_order_release);
    mCandidateFrames = 0;
    mCandidateFilled = 0; // else the next connection's first step forward tells it as late frames
    mSequence.store(sequence + 2, std::memory_order_release);
}

// Single writer: plain loads and stores of the atomics, no read-modify-write, so the hot path
// costs a clock read and a handful of ordinary stores. Release stores here and acquire loads in
// Read order the sequence against the figures without fences, which ThreadSanitizer cannot follow
// (on x86 both compile to plain moves).
bool FrameStatistics::OnFrame(int32_t frameNumber, uint64_t hostTimestamp, uint64_t nowNs)
{
    const uint64_t sequence = mSequence.load(std::memory_order_relaxed);
    mSequence.store(sequence + 1, std::memory_order_release);

    const uint64_t index = mDelivered.load(std::memory_order_relaxed);
    bool restarted = false;
    uint64_t gaps = mGaps.load(std::memory_order_relaxed);
    uint64_t backward = mBackward.load(std::memory_order_relaxed);
    uint64_t late = mLateFrames.load(std::memory_order_relaxed);
    // A late frame fills the gap that it left. While a step back may be a restart, its frames
    // fill gaps for the time being, but they are counted (as backward steps and late frames)
    // only once the numbering says what they were: every count then only grows.
    auto fillGap = [&gaps](uint64_t& filled) {
        if (gaps > 0) {
            --gaps;
            ++filled;
        }
    };
    // The frames of a possible restart were late frames after all.
    auto candidateWasLate = [&backward, &late, this] {
        backward += static_cast<uint64_t>(mCandidateFrames);
        late += mCandidateFilled;
        mCandidateFrames = 0;
        mCandidateFilled = 0;
    };
    if (index == 0) {
        mHighest = frameNumber;
    } else {
        const int32_t step = SerialDifference(frameNumber, mHighest);
        if (step > 0) {
            const uint64_t missing = static_cast<uint64_t>(step) - 1;
            gaps += missing;
            if (missing > mLargestGap.load(std::memory_order_relaxed))
                mLargestGap.store(missing, std::memory_order_release);
            mHighest = frameNumber;
            candidateWasLate(); // the numbering goes on: what stepped back was late
        } else if (step < 0) {
            const int32_t fromCandidate = mCandidateFrames > 0 ? SerialDifference(frameNumber, mCandidate) : 0;
            if (fromCandidate > 0 && fromCandidate <= kRestartStepBack) {
                // The low numbering continues: one more frame of a possible restart.
                mCandidate = frameNumber;
                ++mCandidateFrames;
                fillGap(mCandidateFilled);
                if (mCandidateFrames >= kRestartConfirmFrames) {
                    restarted = true;
                    mRestartFrom = mHighest;
                    mRestartTo = mCandidateFirst;
                    gaps += mCandidateFilled; // the gaps its frames seemed to fill are gaps again
                    ++backward;               // one step back, not three
                    mRestarts.store(mRestarts.load(std::memory_order_relaxed) + 1, std::memory_order_release);
                    mHighest = frameNumber;
                    mCandidateFrames = 0;
                    mCandidateFilled = 0;
                }
            } else if (step < -kRestartStepBack) {
                // Far below: a restart or a very late frame; the next frames tell. An earlier
                // candidate that this one does not continue was late.
                candidateWasLate();
                mCandidateFirst = mCandidate = frameNumber;
                mCandidateFrames = 1;
                fillGap(mCandidateFilled);
            } else {
                ++backward;
                uint64_t filled = 0;
                fillGap(filled);
                late += filled;
            }
        }
    }
    // Stored only when they changed: an in-order frame keeps the update as short as it can be.
    if (gaps != mGaps.load(std::memory_order_relaxed))
        mGaps.store(gaps, std::memory_order_release);
    if (backward != mBackward.load(std::memory_order_relaxed))
        mBackward.store(backward, std::memory_order_release);
    if (late != mLateFrames.load(std::memory_order_relaxed))
        mLateFrames.store(late, std::memory_order_release);
    mLastNumber.store(frameNumber, std::memory_order_release);
    mReceivedNs[index % kWindow].store(nowNs, std::memory_order_release);
    mHostTimestamp[index % kWindow].store(hostTimestamp, std::memory_order_release);
    mDelivered.store(index + 1, std::memory_order_release);

    mSequence.store(sequence + 2, std::memory_order_release);
    return restarted;
}

int32_t FrameStatistics::SerialDifference(int32_t a, int32_t b)
{
    // The numbers wrap from INT_MAX to INT_MIN: their distance is the difference modulo 2^32,
    // read as signed.
    const uint32_t difference = static_cast<uint32_t>(a) - static_cast<uint32_t>(b);
    int32_t signedDifference;
    std::memcpy(&signedDifference, &difference, sizeof signedDifference);
    return signedDifference;
}

void FrameStatistics::RestartAges()
{
    mAgeStart.store(mDelivered.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// One try copies the counters and then, when asked, the window: the writer stores a frame's
// slots before it publishes the count, so the slots up to that count are all in place when the
// count is. Both come from the same try, so the newest slot is the frame the count names.
bool FrameStatistics::TryCopy(Snapshot& copy, bool withWindow) const
{
    const uint64_t before = mSequence.load(std::memory_order_acquire);
    copy.figures.delivered = mDelivered.load(std::memory_order_acquire);
    copy.figures.gaps = mGaps.load(std::memory_order_acquire);
    copy.figures.backward = mBackward.load(std::memory_order_acquire);
    copy.figures.largestGap = mLargestGap.load(std::memory_order_acquire);
    copy.figures.lateFrames = mLateFrames.load(std::memory_order_acquire);
    copy.figures.restarts = mRestarts.load(std::memory_order_acquire);
    copy.figures.lastNumber = mLastNumber.load(std::memory_order_acquire);
    copy.resetNs = mResetNs.load(std::memory_order_acquire);
    copy.ageStart = mAgeStart.load(std::memory_order_acquire);
    if (withWindow) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(copy.figures.delivered, kWindow));
        for (size_t i = 0; i < count; ++i) {
            copy.received[i] = mReceivedNs[i].load(std::memory_order_acquire);
            copy.host[i] = mHostTimestamp[i].load(std::memory_order_acquire);
        }
    }
    return (before & 1u) == 0 && mSequence.load(std::memory_order_relaxed) == before;
}

void FrameStatistics::CopyConsistent(Snapshot& copy, bool withWindow) const
{
    // A copy that met no write is soon had (the writer holds the sequence odd for a few stores).
    // A writer preempted in the middle of an update holds it odd for a time slice; after the
    // first tries each try yields, so that the writer gets to finish. Should the tries run out
    // (a writer that never pauses: no real stream), the last copy stands. It was taken in one
    // try, so its window holds every frame its count names (at worst the oldest slot holds a
    // newer one), but its counters may straddle one update, e.g. a count one frame ahead of the
    // last number.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        if (TryCopy(copy, withWindow))
            return;
        if (attempt >= 8)
            std::this_thread::yield();
    }
}

FrameStatistics::Figures FrameStatistics::ReadCounts() const
{
    Snapshot copy;
    CopyConsistent(copy, false);
    return copy.figures;
}

FrameStatistics::Figures FrameStatistics::Read(uint64_t nowNs, const AgeFunction& age) const
{
    Snapshot snapshot;
    CopyConsistent(snapshot, true);
    Figures figures = snapshot.figures;
    const uint64_t resetNs = snapshot.resetNs, ageStart = snapshot.ageStart;
    const std::array<uint64_t, kWindow>& received = snapshot.received;
    const std::array<uint64_t, kWindow>& host = snapshot.host;

    const size_t count = static_cast<size_t>(std::min<uint64_t>(figures.delivered, kWindow));
    if (count == 0) {
        figures.secondsSinceLastFrame = nowNs > resetNs ? static_cast<double>(nowNs - resetNs) * 1e-9 : 0.0;
        return figures;
    }
    const size_t newest = static_cast<size_t>((figures.delivered - 1) % kWindow);
    figures.secondsSinceLastFrame =
        nowNs > received[newest] ? static_cast<double>(nowNs - received[newest]) * 1e-9 : 0.0;

    // Rate: the frames of the last second; when the window holds less than a second of frames,
    // the window's frames over the time they span up to now.
    const uint64_t second = 1000000000u;
    size_t inLastSecond = 0;
    uint64_t oldest = std::numeric_limits<uint64_t>::max();
    for (size_t i = 0; i < count; ++i) {
        oldest = std::min(oldest, received[i]);
        if (nowNs < received[i] || nowNs - received[i] <= second)
            ++inLastSecond;
    }
    if (inLastSecond == kWindow && nowNs > oldest)
        figures.framesPerSecond = static_cast<double>(kWindow) / (static_cast<double>(nowNs - oldest) * 1e-9);
    else
        figures.framesPerSecond = static_cast<double>(inLastSecond);

    // Ages of the frames still in the window and delivered since the clock estimate began.
    std::vector<double> ages;
    ages.reserve(count);
    const uint64_t firstIndex = figures.delivered - count;
    for (uint64_t index = std::max(firstIndex, ageStart); index < figures.delivered; ++index) {
        const size_t slot = static_cast<size_t>(index % kWindow);
        if (host[slot] == 0 || !age)
            continue;
        const double seconds = age(received[slot], host[slot]);
        if (std::isfinite(seconds) && seconds != std::numeric_limits<double>::lowest())
            ages.push_back(seconds);
    }
    if (!ages.empty()) {
        // Nearest rank: the smallest age that at least the fraction q of the ages do not exceed.
        auto rank = [&ages](double q) {
            size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(ages.size())));
            k = std::min(std::max<size_t>(k, 1), ages.size()) - 1;
            std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(k), ages.end());
            return ages[k];
        };
        figures.ageP50 = rank(0.50);
        figures.ageP99 = rank(0.99);
        figures.ageSamples = static_cast<int32_t>(ages.size());
    }
    return figures;
}

} // namespace tavlex
