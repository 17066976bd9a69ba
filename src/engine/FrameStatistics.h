// FrameStatistics.h - what the stream of delivered frames looks like: numbering gaps and
// backward steps, frame ages, rate, time since the last frame.
//
// One thread writes (the thread that delivers frames), any thread reads. The writer publishes
// under a sequence counter, so a reader gets a consistent copy without ever making the writer
// wait; every shared field is an atomic, so no access is a data race.
#ifndef TAVLEX_FRAME_STATISTICS_H
#define TAVLEX_FRAME_STATISTICS_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tavlex {

// The monotonic clock in nanoseconds, the engine's one time source for health figures.
uint64_t MonotonicNanoseconds();

class FrameStatistics {
public:
    static constexpr size_t kWindow = 1000;         // frames behind the age percentiles
    // A step back by more than this is a restarted numbering once the low numbers go on for
    // kRestartConfirmFrames frames; until then it may be a late frame.
    static constexpr int32_t kRestartStepBack = 16;
    static constexpr int kRestartConfirmFrames = 3;

    struct Figures {
        uint64_t delivered = 0;
        uint64_t gaps = 0;     // frames missing below the highest number (late ones fill theirs)
        uint64_t backward = 0; // delivered frames numbered below the highest before them
        uint64_t largestGap = 0; // most frames missing at one step forward (late ones do not shrink it)
        uint64_t lateFrames = 0; // backward steps that filled a gap (reordering, not loss)
        uint64_t restarts = 0;   // steps back by more than kRestartStepBack that the numbering went on from
        int32_t lastNumber = 0;
        double framesPerSecond = 0;
        double secondsSinceLastFrame = 0;
        double ageP50 = 0, ageP99 = 0; // seconds
        int32_t ageSamples = 0;
    };
    // Age in seconds on this machine's clock, at client time `receivedNs`, of host timestamp
    // `hostTimestamp`; not finite or the lowest double when there is no clock estimate.
    using AgeFunction = std::function<double(uint64_t receivedNs, uint64_t hostTimestamp)>;

    // Starts afresh at `nowNs` (a Connect). Not concurrent with OnFrame.
    void Reset(uint64_t nowNs);
    // The writer, once per delivered frame received at `nowNs`; `hostTimestamp` 0 when the frame
    // carries none. True when the numbering restarted: it stepped back by more than
    // kRestartStepBack and went on from there for kRestartConfirmFrames frames. Numbers are
    // compared as serial numbers (INT_MAX is followed by INT_MIN).
    bool OnFrame(int32_t frameNumber, uint64_t hostTimestamp, uint64_t nowNs);
    // The writer's view, after OnFrame said a restart: the highest number before it and the
    // first number of the new numbering.
    int32_t RestartFrom() const { return mRestartFrom; }
    int32_t RestartTo() const { return mRestartTo; }
    // The signed distance from b to a, modulo 2^32.
    static int32_t SerialDifference(int32_t a, int32_t b);
    // The writer's own view of the last number (the number before the next OnFrame).
    int32_t LastNumber() const { return mLastNumber.load(std::memory_order_relaxed); }
    // Any thread: ages are taken only from frames delivered after this call (the host clock
    // they were stamped with is gone).
    void RestartAges();
    // Any thread.
    Figures Read(uint64_t nowNs, const AgeFunction& age) const;
    // Any thread: the counts of the numbering only (delivered, gaps, backward steps, the largest
    // gap, late frames, restarts, the last number), without the window's figures.
    Figures ReadCounts() const;

private:
    // Lets a test play a writer that is preempted between the two stores of an update.
    friend struct FrameStatisticsPreemptedWriter;

    struct Snapshot {
        Figures figures;
        uint64_t resetNs = 0, ageStart = 0;
        std::array<uint64_t, kWindow> received{}, host{};
    };
    // One try at a copy; true when it met no write.
    bool TryCopy(Snapshot& copy, bool withWindow) const;
    void CopyConsistent(Snapshot& copy, bool withWindow) const;


    // Writer only: the highest number since the numbering began, and a possible new numbering
    // below it (its first and last numbers, how many frames, the gaps its frames filled).
    int32_t mHighest = 0;
    int32_t mCandidateFirst = 0, mCandidate = 0;
    int mCandidateFrames = 0;
    uint64_t mCandidateFilled = 0;
    int32_t mRestartFrom = 0, mRestartTo = 0;
    std::atomic<uint64_t> mSequence{0}; // odd while the writer updates
    std::atomic<uint64_t> mDelivered{0};
    std::atomic<uint64_t> mGaps{0};
    std::atomic<uint64_t> mBackward{0};
    std::atomic<uint64_t> mLargestGap{0};
    std::atomic<uint64_t> mLateFrames{0};
    std::atomic<uint64_t> mRestarts{0};
    std::atomic<int32_t> mLastNumber{0};
    std::atomic<uint64_t> mResetNs{0};
    std::atomic<uint64_t> mAgeStart{0}; // index of the first frame whose age counts
    std::array<std::atomic<uint64_t>, kWindow> mReceivedNs{};
    std::array<std::atomic<uint64_t>, kWindow> mHostTimestamp{};
};

} // namespace tavlex

#endif // TAVLEX_FRAME_STATISTICS_H
