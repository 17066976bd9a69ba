// FeedThinner.h - thins a stream of frames to what a browser can show: at most one per interval,
// and always the newest. A frame that arrives too soon waits in the one slot there is, and a
// newer one replaces it, so nothing queues however fast frames come or however long no one takes
// them. Pure (time is passed in), so the rule is tested with fixed times.
#ifndef TAVLEX_TOOL_FEED_THINNER_H
#define TAVLEX_TOOL_FEED_THINNER_H

#include <chrono>
#include <utility>

namespace tavlexview {

// Sixty frames a second, rounded up to the next nanosecond so that no window of one second can
// hold sixty-one sends.
constexpr std::chrono::nanoseconds kBrowserFrameInterval{(1000000000 + 59) / 60};

template <typename Frame>
class FeedThinner {
public:
    using Clock = std::chrono::steady_clock;

    explicit FeedThinner(Clock::duration interval) : mInterval(interval) {}

    // A frame arrived: it takes the slot, and a frame still waiting there is dropped (newest
    // wins). The frames are swapped, so `frame` comes back holding the dropped one's storage.
    void Offer(Frame& frame)
    {
        using std::swap;
        swap(mWaiting, frame);
        if (mHasWaiting) {
            ++mReplaced;
        }
        mHasWaiting = true;
    }

    // When the waiting frame may go: Clock::time_point::max() when none waits.
    Clock::time_point DueAt() const
    {
        if (!mHasWaiting) {
            return Clock::time_point::max();
        }
        return mSentAny ? mLastSent + mInterval : Clock::time_point::min();
    }

    // Hands out the waiting frame (swapped into `out`) when one waits and the interval since the
    // last one handed out has passed at `now`.
    bool Take(Clock::time_point now, Frame& out)
    {
        if (!mHasWaiting || (mSentAny && now < mLastSent + mInterval)) {
            return false;
        }
        using std::swap;
        swap(mWaiting, out);
        mHasWaiting = false;
        mSentAny = true;
        mLastSent = now;
        return true;
    }

    bool HasWaiting() const { return mHasWaiting; }
    // Frames that were replaced before anyone took them.
    unsigned long long Replaced() const { return mReplaced; }

private:
    Clock::duration mInterval;
    Frame mWaiting{};
    bool mHasWaiting = false;
    bool mSentAny = false;
    Clock::time_point mLastSent{};
    unsigned long long mReplaced = 0;
};

} // namespace tavlexview

#endif // TAVLEX_TOOL_FEED_THINNER_H
