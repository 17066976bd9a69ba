// ConnectionStateMachine.h - which connection states to tell, and when to ask the server for
// its host information again, decided from what the engine sees.
//
// Pure: time comes in as arguments and the states to tell go out through TakeChanges, so every
// path is tested with fixed times. Not thread-safe: ConnectionHealth guards it.
#ifndef TAVLEX_CONNECTION_STATE_MACHINE_H
#define TAVLEX_CONNECTION_STATE_MACHINE_H

#include <cstdint>
#include <string>
#include <vector>

#include "TavlexTypes.h"

namespace tavlex {

struct StateChange {
    ConnectionState state;
    std::string reason;
};

class ConnectionStateMachine {
public:
    static constexpr uint64_t kDefaultSilenceNs = 1000000000u;
    // Frames are held back this long at most while the host information is asked again.
    static constexpr uint64_t kHoldNs = 500000000u;
    static constexpr uint64_t kAskIntervalNs = 100000000u; // between repeated asks
    static constexpr int kMaxAsks = 5;
    static constexpr int kUndecodableRun = 3; // frames failing in a row that suggest another version
    // After a recovery that did not bring a frame back (a run of failures asked about with
    // nothing changed, frames after a silence that still do not decode, an ask without answer),
    // the next recovery waits this long, so a server that sends broken frames is not asked
    // for ever.
    static constexpr uint64_t kUndecodableQuietNs = 2000000000u;

    void SetSilenceNs(uint64_t silenceNs) { mSilenceNs = silenceNs; }
    uint64_t SilenceNs() const { return mSilenceNs; }

    // Connect succeeded at nowNs.
    void Connected(uint64_t nowNs, const std::string& reason);
    // The connection ended; told only when Connected was.
    void Disconnected(const std::string& reason);

    // A frame from the server arrived at nowNs, before decoding: false when it is to be held
    // back (the host information is being asked again after a silence).
    bool FrameArrived(uint64_t nowNs);
    // A frame decoded and goes to the application.
    void FrameDelivered(uint64_t nowNs, int32_t frameNumber);
    // A frame from the server did not decode; `why` says what the decoder refused.
    void FrameUndecodable(uint64_t nowNs, const std::string& why);
    void FrameNumberSteppedBack(uint64_t nowNs, int32_t from, int32_t to);
    // The server's host information arrived; `change` says what differs from before (empty:
    // nothing).
    void HostInformationAnswered(uint64_t nowNs, const std::string& change);

    // Frames come from another address than before (it answered as the server just now, so
    // they are read without asking again); `change` names both addresses.
    void SourceChanged(uint64_t nowNs, const std::string& change);

    // Periodic, with the client time of the last delivered frame (0: none). True when a request
    // for the host information is to be sent now.
    bool Tick(uint64_t nowNs, uint64_t lastFrameNs);

    std::vector<StateChange> TakeChanges();
    bool HasChanges() const { return !mChanges.empty(); }
    // Whether frames must pass through FrameArrived and FrameDelivered (anything but a steady
    // stream); while false the engine may skip both.
    bool NeedsAttention() const;
    // The state last told, or -1 before any.
    int State() const { return mState; }
    bool Holding() const { return mHoldUntilNs != 0; }
    bool Recovering() const { return mRecovering; }

private:
    enum class Phase { Idle, WaitingForFirstFrame, Streaming, Silent };
    void Tell(ConnectionState state, const std::string& reason);
    void BeginRecovery(uint64_t nowNs, const std::string& reason, bool hold);
    void EndRecovery(uint64_t nowNs, const std::string& resume);
    // Whether a new recovery waits (a recent one brought nothing back).
    bool Quiet(uint64_t nowNs) const;

    uint64_t mSilenceNs = kDefaultSilenceNs;
    Phase mPhase = Phase::Idle;
    int mState = -1;
    uint64_t mConnectedNs = 0;
    uint64_t mSilenceFromNs = 0; // a silence counts from the later of this and the last frame
    uint64_t mSilentSinceNs = 0; // client time of the last frame before the silence
    bool mRecovering = false;
    bool mFromUndecodable = false;
    int mNumberingRestartFrames = 0; // the next frames delivered may restart the numbering without a new ask
    bool mResumeTold = false;        // Resumed was told during this recovery already
    std::string mRecoveryReason;
    int mAsksSent = 0;
    uint64_t mLastAskNs = 0;
    uint64_t mHoldUntilNs = 0;
    std::string mPendingResume; // told as Resumed with the next delivered frame
    int mUndecodable = 0;
    uint64_t mQuietUntilNs = 0;        // no new recovery before this (a run of failures was asked about)
    uint64_t mSilenceQuietUntilNs = 0; // nor before this (a recovery left the silence as it was)
    uint64_t mLastUndecodableNs = 0;  // client time of the last frame that did not decode
    std::string mUndecodableWhy;
    std::vector<StateChange> mChanges;
};

// "1.2 s", the way the reasons give durations.
std::string FormatSeconds(uint64_t nanoseconds);

} // namespace tavlex

#endif // TAVLEX_CONNECTION_STATE_MACHINE_H
