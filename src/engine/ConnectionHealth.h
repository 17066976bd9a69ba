// ConnectionHealth.h - the connection's health: its state machine, the thread that tells the
// application about state changes and notices silences, the frame statistics, the reason of
// the last failure, and the application's state function.
//
// Threads: the frame path (data reader or unicast listener) calls FrameArrived, FrameDelivered
// and the other frame notes; the command listener calls HostInformationAnswered; the health
// thread ("Connection Health Thread") ticks the machine, asks for host information through the
// engine's function and calls the state function, never under a lock. While the stream is
// steady, the frame notes touch only two atomics.
#ifndef TAVLEX_CONNECTION_HEALTH_H
#define TAVLEX_CONNECTION_HEALTH_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "TavlexTypes.h"
#include "engine/ConnectionStateMachine.h"
#include "engine/FrameStatistics.h"
#include "engine/LastErrorText.h"

namespace tavlex {

class ConnectionHealth {
public:
    static constexpr int kMinSilenceMs = 10;
    static constexpr int kMaxSilenceMs = 3600000;

    ConnectionHealth() = default;
    ~ConnectionHealth();
    ConnectionHealth(const ConnectionHealth&) = delete;
    ConnectionHealth& operator=(const ConnectionHealth&) = delete;

    // ---- Settings of the application, kept across connections ----
    void SetCallback(TavlexConnectionStateCallback callback, void* context);
    TavlexConnectionStateCallback Callback() const;
    void* CallbackContext() const;
    // ResultCode_OK, or ResultCode_InvalidArgument outside kMinSilenceMs..kMaxSilenceMs.
    int SetSilenceMilliseconds(int milliseconds);
    int SilenceMilliseconds() const;

    // ---- Lifecycle, on the application's thread ----
    // A connection begins at nowNs: frame statistics start afresh. Before any thread that
    // delivers frames runs, so that the statistics have one writer.
    void Prepare(uint64_t nowNs);
    // The connection is made at nowNs: Connected is told with `reason`, and the health thread
    // runs until Stop; frames delivered since Prepare are counted. `askHostInformation` sends one request for the host
    // information; it runs on the health thread.
    void Start(uint64_t nowNs, const std::string& reason, std::function<void()> askHostInformation);
    // Tells Disconnected (when Start ran), waits until the health thread told it, and stops it.
    // Not from a library thread of this client.
    void Stop(const std::string& reason);
    // Any thread (the listeners ask while the application's thread starts or stops it).
    bool Running() const { return mRunning.load(); }

    // ---- Without the thread, for a driver that keeps its own time (the connection fuzzer) ----
    // As Start, but nothing runs until Poll, which does one pass of what the thread does at
    // nowNs (tick the machine, ask, tell the state function), on the caller's thread.
    void StartPolled(uint64_t nowNs, const std::string& reason, std::function<void()> askHostInformation);
    void Poll(uint64_t nowNs);
    // Tells Disconnected through one last Poll.
    void StopPolled(const std::string& reason, uint64_t nowNs);

    // ---- Frame path ----
    // False: hold this frame back (the server's host information is being asked again).
    bool FrameArrived(uint64_t nowNs)
    {
        if (!mAttention.load(std::memory_order_relaxed))
            return true;
        return FrameArrivedSlow(nowNs);
    }
    // A frame decoded and goes to the application: statistics, and the state it may end.
    void FrameDelivered(int32_t frameNumber, uint64_t hostTimestamp, uint64_t nowNs)
    {
        mLastFrameNs.store(nowNs, std::memory_order_relaxed);
        const bool restarted = mFrames.OnFrame(frameNumber, hostTimestamp, nowNs);
        if (restarted || mAttention.load(std::memory_order_relaxed))
            FrameDeliveredSlow(frameNumber, nowNs, restarted);
    }
    // A frame from the server did not decode; `why` names the version and what was refused.
    void FrameUndecodable(uint64_t nowNs, const std::string& why);

    // Frames are taken from another address than before; `change` names both.
    void SourceChanged(uint64_t nowNs, const std::string& change);

    // ---- Command listener ----
    // The host information arrived; `change` names what differs from before (empty: nothing).
    void HostInformationAnswered(uint64_t nowNs, const std::string& change);

    // ---- Readers, any thread ----
    int State() const;
    // The host information is being asked again (a silence ended, a restart, decode failures).
    bool Recovering() const;
    FrameStatistics& Frames() { return mFrames; }
    const FrameStatistics& Frames() const { return mFrames; }
    LastErrorText& LastError() { return mLastError; }
    const LastErrorText& LastError() const { return mLastError; }

private:
    bool FrameArrivedSlow(uint64_t nowNs);
    void FrameDeliveredSlow(int32_t frameNumber, uint64_t nowNs, bool restarted);
    // Publishes whether the frame path must call in, and wakes the thread when it has work.
    void AfterChange(bool wake);
    // Everything Start does before its thread runs.
    void Begin(uint64_t nowNs, const std::string& reason, std::function<void()> askHostInformation);
    void ThreadProc();
    // One pass of the thread at nowNs, entered and left with `lock` held (released while it
    // calls out); true when the thread is to end.
    bool Pass(std::unique_lock<std::mutex>& lock, uint64_t nowNs);

    mutable std::mutex mMutex; // guards the machine, the stop request and the ask function
    std::condition_variable mWake;
    ConnectionStateMachine mMachine;
    std::function<void()> mAsk;
    bool mStop = false;
    bool mWorkDue = false;
    std::atomic<bool> mAttention{false};
    std::atomic<uint64_t> mLastFrameNs{0};
    std::atomic<int> mState{-1};
    std::thread mThread; // started and joined on the application's thread only
    std::atomic<bool> mRunning{false};

    mutable std::mutex mCallbackMutex; // the function and its context change together
    TavlexConnectionStateCallback mCallback = nullptr;
    void* mCallbackContext = nullptr;
    std::atomic<int> mSilenceMs{1000};

    FrameStatistics mFrames;
    LastErrorText mLastError;
};

} // namespace tavlex

#endif // TAVLEX_CONNECTION_HEALTH_H
