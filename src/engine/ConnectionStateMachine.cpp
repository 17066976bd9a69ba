// ConnectionStateMachine.cpp - the connection states and the re-asking of host information.
#include "engine/ConnectionStateMachine.h"

#include <algorithm>
#include <cstdio>

#include "engine/FrameStatistics.h"

namespace tavlex {

std::string FormatSeconds(uint64_t nanoseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(nanoseconds) * 1e-9);
    return text;
}

void ConnectionStateMachine::Tell(ConnectionState state, const std::string& reason)
{
    mState = state;
    mChanges.push_back(StateChange{state, reason});
}

void ConnectionStateMachine::Connected(uint64_t nowNs, const std::string& reason)
{
    const uint64_t silenceNs = mSilenceNs;
    *this = ConnectionStateMachine{};
    mSilenceNs = silenceNs;
    mPhase = Phase::WaitingForFirstFrame;
    mConnectedNs = nowNs;
    mSilenceFromNs = nowNs;
    Tell(ConnectionState_Connected, reason);
}

void ConnectionStateMachine::Disconnected(const std::string& reason)
{
    if (mPhase == Phase::Idle)
        return;
    mPhase = Phase::Idle;
    mRecovering = false;
    mHoldUntilNs = 0;
    mPendingResume.clear();
    Tell(ConnectionState_Disconnected, reason);
}

void ConnectionStateMachine::BeginRecovery(uint64_t nowNs, const std::string& reason, bool hold)
{
    mRecovering = true;
    mRecoveryReason = reason;
    mResumeTold = false;
    mAsksSent = 0;
    mLastAskNs = 0;
    mHoldUntilNs = hold ? nowNs + kHoldNs : 0;
}

// The recovery is over at nowNs; `resume` is the reason to tell with the next frame (empty:
// nothing to tell). A silence is over only when a frame is delivered: until then the phase stays
// Silent, and the next recovery waits for the quiet time.
void ConnectionStateMachine::EndRecovery(uint64_t nowNs, const std::string& resume)
{
    mRecovering = false;
    mHoldUntilNs = 0;
    // The server may have begun counting anew: no second ask for that while the new numbering
    // is being confirmed (it takes that many frames).
    mNumberingRestartFrames = FrameStatistics::kRestartConfirmFrames;
    // Until a frame is delivered, frames that keep arriving without decoding ask again only
    // after the quiet time.
    if (mPhase == Phase::Silent)
        mSilenceQuietUntilNs = nowNs + kUndecodableQuietNs;
    if (!resume.empty() && !mResumeTold)
        mPendingResume = resume;
}

bool ConnectionStateMachine::Quiet(uint64_t nowNs) const
{
    return nowNs < mQuietUntilNs || nowNs < mSilenceQuietUntilNs;
}

bool ConnectionStateMachine::FrameArrived(uint64_t nowNs)
{
    if (mPhase == Phase::Idle)
        return true;
    // The first frame after a silence may come from a server that restarted on another version:
    // it waits until the host information says how to read it.
    if (mPhase == Phase::Silent && !mRecovering && !Quiet(nowNs)) {
        mFromUndecodable = false;
        BeginRecovery(nowNs, "frames again after " + FormatSeconds(nowNs - mSilentSinceNs) + " of silence", true);
    }
    if (mHoldUntilNs != 0) {
        if (nowNs < mHoldUntilNs)
            return false;
        mHoldUntilNs = 0; // no answer in time: read it as before
    }
    return true;
}

void ConnectionStateMachine::FrameDelivered(uint64_t nowNs, int32_t frameNumber)
{
    mUndecodable = 0;
    mSilenceQuietUntilNs = 0; // frames are back: the next silence asks at once
    if (mNumberingRestartFrames > 0)
        --mNumberingRestartFrames;
    switch (mPhase) {
    case Phase::Idle:
        return;
    case Phase::WaitingForFirstFrame:
        mPhase = Phase::Streaming;
        Tell(ConnectionState_Streaming,
             "first frame " + std::to_string(frameNumber) + " after " + FormatSeconds(nowNs - mConnectedNs));
        return;
    case Phase::Silent:
        // The silence ends with this frame: delivered during a recovery (the hold time passed
        // before the answer), after it, or after one that asked nothing new.
        mPhase = Phase::Streaming;
        mSilenceFromNs = nowNs;
        if (mRecovering) {
            mPendingResume = mRecoveryReason;
            mResumeTold = true;
        } else if (mPendingResume.empty()) {
            mPendingResume = "frames again after " + FormatSeconds(nowNs - mSilentSinceNs) + " of silence";
        }
        break;
    case Phase::Streaming:
        break;
    }
    if (!mPendingResume.empty()) {
        Tell(ConnectionState_Resumed, mPendingResume);
        mPendingResume.clear();
        if (mRecovering)
            mResumeTold = true;
    }
}

void ConnectionStateMachine::FrameUndecodable(uint64_t nowNs, const std::string& why)
{
    if (mPhase == Phase::Idle)
        return;
    ++mUndecodable;
    mLastUndecodableNs = nowNs;
    mUndecodableWhy = why;
    if (mUndecodable >= kUndecodableRun && !mRecovering && !Quiet(nowNs)) {
        mFromUndecodable = true;
        BeginRecovery(nowNs, std::to_string(mUndecodable) + " frames in a row failed to decode", true);
    }
}

void ConnectionStateMachine::FrameNumberSteppedBack(uint64_t nowNs, int32_t from, int32_t to)
{
    if (mPhase == Phase::Idle || mRecovering || mNumberingRestartFrames > 0)
        return;
    mFromUndecodable = false;
    // The frame that showed it decoded and is delivered: nothing is held back.
    BeginRecovery(nowNs,
                  "frame numbers stepped back from " + std::to_string(from) + " to " + std::to_string(to) +
                      ": the server restarted",
                  false);
}

void ConnectionStateMachine::HostInformationAnswered(uint64_t nowNs, const std::string& change)
{
    if (mPhase == Phase::Idle)
        return;
    if (!change.empty()) {
        Tell(ConnectionState_ServerChanged, change);
        // The changed server's next frame is told, so that the state is not left at
        // ServerChanged while frames flow on.
        mResumeTold = false;
        if (!mRecovering && mPhase == Phase::Streaming)
            mPendingResume = "frames go on after the server changed (" + change + ")";
    }
    if (!mRecovering)
        return; // unasked: a change is told above; frames go on as they were
    if (mFromUndecodable && change.empty()) {
        // Same server, broken frames: not a restart, nothing to resume.
        mQuietUntilNs = nowNs + kUndecodableQuietNs;
        EndRecovery(nowNs, "");
        return;
    }
    EndRecovery(nowNs, mFromUndecodable ? "frames decode again (" + mRecoveryReason + ")" : mRecoveryReason);
}

void ConnectionStateMachine::SourceChanged(uint64_t nowNs, const std::string& change)
{
    if (mPhase == Phase::Idle)
        return;
    Tell(ConnectionState_ServerChanged, change);
    if (mRecovering)
        EndRecovery(nowNs, "");
    mResumeTold = false;
    // The switch comes with a frame of the new source, taken after the server's address was
    // silent for as long as a silence may last: the silence counts from it, not from the last
    // frame delivered, or a tick before that frame's delivery would tell a silence.
    if (mPhase == Phase::Streaming || mPhase == Phase::WaitingForFirstFrame)
        mSilenceFromNs = nowNs;
    if (mPhase == Phase::Streaming)
        mPendingResume = change;
    else if (mPhase == Phase::Silent)
        mSilenceQuietUntilNs = nowNs + kUndecodableQuietNs; // no hold: its frames are read at once
}

bool ConnectionStateMachine::Tick(uint64_t nowNs, uint64_t lastFrameNs)
{
    if (mPhase == Phase::Idle)
        return false;
    if (mPhase == Phase::WaitingForFirstFrame || mPhase == Phase::Streaming) {
        const uint64_t since = std::max(lastFrameNs, mSilenceFromNs);
        if (nowNs > since && nowNs - since > mSilenceNs) {
            const bool never = mPhase == Phase::WaitingForFirstFrame;
            mPhase = Phase::Silent;
            mSilentSinceNs = since;
            mPendingResume.clear();
            std::string reason = "no frame for " + FormatSeconds(nowNs - since) + (never ? " since connecting" : "");
            // Frames that arrive and do not decode are no silence of the server: say so, and why.
            if (mLastUndecodableNs > since)
                reason = "frames arrive but do not decode (" + mUndecodableWhy + "): " + reason;
            Tell(ConnectionState_Silent, reason);
        }
    }
    if (mHoldUntilNs != 0 && nowNs >= mHoldUntilNs)
        mHoldUntilNs = 0;
    if (!mRecovering)
        return false;
    if (mAsksSent != 0 && nowNs - mLastAskNs < kAskIntervalNs)
        return false;
    if (mAsksSent >= kMaxAsks) {
        // No answer: frames are read as before; a later silence or restart asks again.
        if (mFromUndecodable) {
            mQuietUntilNs = nowNs + kUndecodableQuietNs;
            EndRecovery(nowNs, "");
        } else {
            EndRecovery(nowNs, mRecoveryReason + " (the server did not answer a request for its host information)");
        }
        return false;
    }
    ++mAsksSent;
    mLastAskNs = nowNs;
    return true;
}

std::vector<StateChange> ConnectionStateMachine::TakeChanges()
{
    std::vector<StateChange> taken;
    taken.swap(mChanges);
    return taken;
}

bool ConnectionStateMachine::NeedsAttention() const
{
    return mPhase != Phase::Streaming || mRecovering || mHoldUntilNs != 0 || !mPendingResume.empty() ||
           mNumberingRestartFrames > 0;
}

} // namespace tavlex
