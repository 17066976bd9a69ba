// ConnectionHealth.cpp - the health thread and the guarded side of the frame notes.
#include "engine/ConnectionHealth.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "TavlexHelper.h"
#include "engine/EngineThread.h"
#include "engine/ThreadOwner.h"

namespace tavlex {

// Collects notes from the frame path and the command listener in a state machine under mMutex, and
// tells the application about the resulting changes from a single place, Pass. Each note lets
// AfterChange publish the state and mark work due, then wakes the health thread, which ticks the
// machine and calls out with mMutex released. Prepare comes before the first frame, Start or
// StartPolled once the connection is made, and Stop or StopPolled at its end. The destructor stops
// the thread as well, because it uses the members about to go.
ConnectionHealth::~ConnectionHealth() { Stop("the client was destroyed"); }

// Pass copies the pair and calls it after releasing the lock, so a pass already under way may
// still use the old function and context after this returns.
void ConnectionHealth::SetCallback(TavlexConnectionStateCallback callback, void* context)
{
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    mCallback = callback;
    mCallbackContext = context;
}

TavlexConnectionStateCallback ConnectionHealth::Callback() const
{
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    return mCallback;
}

void* ConnectionHealth::CallbackContext() const
{
    std::lock_guard<std::mutex> lock(mCallbackMutex);
    return mCallbackContext;
}

// Both limits are allowed; a value outside them changes nothing.
int ConnectionHealth::SetSilenceMilliseconds(int milliseconds)
{
    if (milliseconds < kMinSilenceMs || milliseconds > kMaxSilenceMs)
        return ResultCode_InvalidArgument;
    mSilenceMs = milliseconds;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Widened before multiplying: the longest silence, 3600000 ms, is 3600000000000 ns and
        // does not fit 32 bits.
        mMachine.SetSilenceNs(static_cast<uint64_t>(milliseconds) * 1000000u);
        mWorkDue = true; // the thread's period follows the silence time
    }
    mWake.notify_all();
    return ResultCode_OK;
}

int ConnectionHealth::SilenceMilliseconds() const { return mSilenceMs.load(); }

// Reads the value AfterChange last published, without mMutex; it is -1 until the first connection
// begins.
int ConnectionHealth::State() const { return mState.load(); }

bool ConnectionHealth::Recovering() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMachine.Recovering();
}

void ConnectionHealth::Prepare(uint64_t nowNs)
{
    mFrames.Reset(nowNs);
    // Zero makes the machine count silence from the moment of connecting, not from a frame of an
    // earlier connection.
    mLastFrameNs = 0;
}

// An earlier health thread is ended first, so that it cannot tick the machine while it is reset.
// No wake is needed here, as the thread makes a pass before it first waits.
void ConnectionHealth::Begin(uint64_t nowNs, const std::string& reason, std::function<void()> askHostInformation)
{
    Stop("a new connection began");
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = false;
    mAsk = std::move(askHostInformation);
    mMachine.Connected(nowNs, reason);
    mWorkDue = true;
    AfterChange(false);
}

void ConnectionHealth::StartPolled(uint64_t nowNs, const std::string& reason,
                                   std::function<void()> askHostInformation)
{
    Begin(nowNs, reason, std::move(askHostInformation));
    mRunning = true;
}

void ConnectionHealth::Poll(uint64_t nowNs)
{
    std::unique_lock<std::mutex> lock(mMutex);
    Pass(lock, nowNs);
}

// Disconnected is only queued under the lock; the Poll that follows tells it. The ask function is
// dropped last, which releases what it holds.
void ConnectionHealth::StopPolled(const std::string& reason, uint64_t nowNs)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mMachine.Disconnected(reason);
        mStop = true;
        AfterChange(false);
    }
    Poll(nowNs);
    mRunning = false;
    std::lock_guard<std::mutex> lock(mMutex);
    mAsk = nullptr;
}

void ConnectionHealth::Start(uint64_t nowNs, const std::string& reason, std::function<void()> askHostInformation)
{
    Begin(nowNs, reason, std::move(askHostInformation));
    try {
        mThread = StartThread(&ConnectionHealth::ThreadProc, this);
    } catch (...) {
        // No thread to tell anything: the connection that fails with this is never told as
        // made, and the machine is idle again for the next try.
        std::lock_guard<std::mutex> lock(mMutex);
        mMachine.Disconnected("");
        // Drops both queued changes, Connected from Begin and the Disconnected just added, so a
        // later connection does not tell them.
        mMachine.TakeChanges();
        mStop = true;
        mAsk = nullptr;
        AfterChange(false);
        throw;
    }
    mRunning = true;
}

// Does nothing without a joinable thread, so a second call or a polled connection passes through.
void ConnectionHealth::Stop(const std::string& reason)
{
    if (!mThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mMachine.Disconnected(reason);
        mStop = true;
        mWorkDue = true;
        AfterChange(false);
    }
    // The lock is released by now: the thread needs it for the last pass, which tells
    // Disconnected, and joining while holding it would never return.
    mWake.notify_all();
    mThread.join();
    mRunning = false;
    std::lock_guard<std::mutex> lock(mMutex);
    mAsk = nullptr;
}

// Call with mMutex held. It only marks the work as due; the caller notifies mWake after unlocking.
void ConnectionHealth::AfterChange(bool wake)
{
    mAttention.store(mMachine.NeedsAttention(), std::memory_order_relaxed);
    mState.store(mMachine.State());
    if (wake || mMachine.HasChanges())
        mWorkDue = true;
}

bool ConnectionHealth::FrameArrivedSlow(uint64_t nowNs)
{
    bool take;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const bool wasRecovering = mMachine.Recovering();
        take = mMachine.FrameArrived(nowNs);
        // Entering recovery wakes the thread at once, so that the host information is asked for
        // now and not at the next period.
        wake = !wasRecovering && mMachine.Recovering();
        AfterChange(wake);
        wake = wake || mWorkDue;
    }
    if (wake)
        mWake.notify_all();
    return take;
}

void ConnectionHealth::FrameDeliveredSlow(int32_t frameNumber, uint64_t nowNs, bool restarted)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const bool wasRecovering = mMachine.Recovering();
        // The step back is noted before the delivery: if this frame also ends a silence, the
        // machine then gives the restart as the reason for resuming.
        if (restarted)
            mMachine.FrameNumberSteppedBack(nowNs, mFrames.RestartFrom(), mFrames.RestartTo());
        mMachine.FrameDelivered(nowNs, frameNumber);
        AfterChange(!wasRecovering && mMachine.Recovering());
        wake = mWorkDue;
    }
    if (wake)
        mWake.notify_all();
}

// Does not touch mLastFrameNs, so frames that arrive but fail to decode do not put off a silence.
void ConnectionHealth::FrameUndecodable(uint64_t nowNs, const std::string& why)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const bool wasRecovering = mMachine.Recovering();
        mMachine.FrameUndecodable(nowNs, why);
        AfterChange(!wasRecovering && mMachine.Recovering());
        wake = mWorkDue;
    }
    if (wake)
        mWake.notify_all();
}

void ConnectionHealth::SourceChanged(uint64_t nowNs, const std::string& change)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mMachine.SourceChanged(nowNs, change);
        AfterChange(false);
        wake = mWorkDue;
    }
    mFrames.RestartAges(); // another sender's clock
    if (wake)
        mWake.notify_all();
}

void ConnectionHealth::HostInformationAnswered(uint64_t nowNs, const std::string& change)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mMachine.HostInformationAnswered(nowNs, change);
        AfterChange(false);
        wake = mWorkDue;
    }
    // With nothing changed the sender's clock is taken to be the same, and the ages keep their
    // base.
    if (!change.empty())
        mFrames.RestartAges();
    if (wake)
        mWake.notify_all();
}

bool ConnectionHealth::Pass(std::unique_lock<std::mutex>& lock, uint64_t nowNs)
{
    // Ticked before the changes are taken, so a silence found now is told in this same pass.
    const bool ask = mMachine.Tick(nowNs, mLastFrameNs.load(std::memory_order_relaxed));
    std::vector<StateChange> changes = mMachine.TakeChanges();
    AfterChange(false);
    // Cleared before unlocking: work noted during the calls below sets it again and is not lost.
    mWorkDue = false;
    const bool stopping = mStop;
    const std::function<void()> askFunction = ask ? mAsk : nullptr;
    lock.unlock();

    if (askFunction)
        askFunction();
    if (!changes.empty()) {
        TavlexConnectionStateCallback callback;
        void* context;
        {
            std::lock_guard<std::mutex> callbackLock(mCallbackMutex);
            callback = mCallback;
            context = mCallbackContext;
        }
        // Changes go out in the order they were queued. The reason text belongs to this local list
        // and is valid only during the call.
        for (const StateChange& change : changes) {
            if (callback)
                callback(change.state, change.reason.c_str(), context);
        }
    }

    lock.lock();
    // Uses the stop request as seen before the calls. If Stop comes while the state function runs,
    // this returns false and the next pass tells Disconnected before the thread ends.
    return stopping && !mWorkDue;
}

void ConnectionHealth::ThreadProc()
{
    TavlexHelper::SetCurrentThreadName("Connection Health Thread");
    tavlex::MarkThreadOwner(this);
    std::unique_lock<std::mutex> lock(mMutex);
    while (!Pass(lock, MonotonicNanoseconds())) {
        // Often enough to tell a silence within a tenth of the silence time (and to repeat an
        // unanswered ask), rarely enough to cost nothing.
        const int periodMs = std::max(5, std::min(50, mSilenceMs.load() / 10));
        // Work that came during the pass skips the wait. The period is 50 ms for a silence time of
        // 1000 ms, 20 ms for 200 ms, and 5 ms for 10 ms.
        mWake.wait_for(lock, std::chrono::milliseconds(periodMs), [this] { return mWorkDue; });
    }
}

} // namespace tavlex
