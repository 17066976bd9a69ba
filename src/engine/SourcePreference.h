// SourcePreference.h - which sender's frames the data channel takes when more than one streams
// to the group: the server's own address first; another address only while the server's has
// been silent for a second, and only once that address answered a host-information exchange
// as the server (a server that sends its frames out of another interface keeps working; a
// second server on the same group and port does not mix into the stream in the server's name),
// and only when its frame numbers continue the server's (a copy of the same server software
// answers identically, but counts its own frames).
// Pure: addresses and a monotonic time in nanoseconds in, a verdict out.
#ifndef TAVLEX_SOURCE_PREFERENCE_H
#define TAVLEX_SOURCE_PREFERENCE_H

#include <cstdint>

namespace tavlex {

class SourcePreference {
public:
    static constexpr uint64_t kServerSilenceNs = 1000000000;
    static constexpr uint64_t kAskIntervalNs = 500000000; // between asks of other addresses

    enum class Verdict {
        FromServer, // from the server's address
        Fallback,   // from the address that answered as the server, while the server's is silent
        Unasked,    // from another address while the server's is silent: ask it, drop the frame
        Dropped,    // from another address while the server's streams
        Unrelated,  // from the address that answered as the server, but its numbering is its own
    };
    // `answered`: the other address that answered as the server (0: none); `frameNumber`: the
    // number of the frame judged.
    Verdict Judge(uint32_t sender, uint32_t server, uint32_t answered, int32_t frameNumber, uint64_t nowNs)
    {
        if (sender == server) {
            mHeardServer = true;
            mLastFromServer = nowNs;
            mContinuing = mUnrelated = 0; // another address is judged afresh after the next silence
            return Verdict::FromServer;
        }
        if (mHeardServer && nowNs - mLastFromServer < kServerSilenceNs)
            return Verdict::Dropped;
        if (sender != answered || answered == 0)
            return Verdict::Unasked;
        if (sender == mContinuing)
            return Verdict::Fallback;
        if (sender == mUnrelated)
            return Verdict::Unrelated;
        // Judged on its first frame once it answered, and that verdict holds until the server's
        // own address streams again: judged on every frame, a numbering that runs ahead of the
        // server's by a fixed amount would pass once the silence had grown long enough.
        if (Continues(frameNumber, nowNs)) {
            mContinuing = sender;
            return Verdict::Fallback;
        }
        mUnrelated = sender;
        mTellUnrelated = true;
        return Verdict::Unrelated;
    }
    // Every frame delivered to the application, whichever address it came from.
    void Delivered(int32_t frameNumber, uint64_t nowNs)
    {
        if (!mDelivered) {
            mDelivered = true;
            mFirstNs = nowNs;
            mFrames = 0;
        }
        ++mFrames;
        mLastNumber = frameNumber;
        mLastNs = nowNs;
    }
    // True once after Judge said Unrelated for a new address: the verdict to be told.
    bool TellUnrelated()
    {
        const bool tell = mTellUnrelated;
        mTellUnrelated = false;
        return tell;
    }
    // The number of the last frame delivered.
    int32_t LastNumber() const { return mLastNumber; }
    // Whether an address judged Unasked at nowNs is to be asked for its host information now:
    // one ask every kAskIntervalNs, whichever address it goes to. Each frame that reaches the group
    // may carry any source address, so a bound per address would let two addresses taking turns
    // (or a forged source on every datagram) turn each frame into a datagram sent out.
    bool AskNow(uint64_t nowNs)
    {
        if (mAskedAny && nowNs - mAskedAt < kAskIntervalNs)
            return false;
        mAskedAny = true;
        mAskedAt = nowNs;
        return true;
    }
    void Reset()
    {
        mHeardServer = false;
        mAskedAny = false;
        mContinuing = mUnrelated = 0;
        mTellUnrelated = false;
        mDelivered = false;
        mFrames = 0;
    }

    // The step back a late frame may make; a step back beyond it is not the server's numbering.
    static constexpr int32_t kLateStepBack = 16;

private:
    // The signed distance from b to a, modulo 2^32 (INT_MAX is followed by INT_MIN).
    static int32_t SerialStep(int32_t a, int32_t b)
    {
        const uint32_t difference = static_cast<uint32_t>(a) - static_cast<uint32_t>(b);
        return difference <= 0x7fffffffu ? static_cast<int32_t>(difference)
                                         : -static_cast<int32_t>(~difference) - 1;
    }
    // Whether `frameNumber`, arriving at nowNs, goes on from the last frame delivered.
    bool Continues(int32_t frameNumber, uint64_t nowNs) const
    {
        // Nothing delivered yet: there is no numbering to continue, and the answer alone decides
        // (a server that streams out of another interface from its first frame).
        if (!mDelivered)
            return true;
        const int64_t step = SerialStep(frameNumber, mLastNumber);
        if (step < -kLateStepBack)
            return false;
        // The rate as the frames delivered so far showed it. From a single frame (or frames read
        // at one instant) no rate is known, and only the step back is judged: a bound guessed
        // without the rate would refuse the server itself at a rate above the guess.
        const double spanSeconds = static_cast<double>(mLastNs - mFirstNs) * 1e-9;
        if (mFrames < 2 || spanSeconds <= 0)
            return true;
        const double rate = static_cast<double>(mFrames - 1) / spanSeconds;
        // Twice the frames the silence could hold, plus two seconds' worth at 60 Hz: a server
        // whose clock or rate wobbles, or whose frames queued while the interface changed, still
        // passes; another server's own numbering is off by far more unless both started within
        // moments of each other.
        const double silenceSeconds = nowNs > mLastNs ? static_cast<double>(nowNs - mLastNs) * 1e-9 : 0.0;
        const double allowed = silenceSeconds * rate * 2.0 + 120.0;
        return static_cast<double>(step) <= allowed;
    }

    bool mHeardServer = false;
    uint32_t mContinuing = 0; // the other address whose numbering went on from the server's
    uint32_t mUnrelated = 0;  // the other address whose numbering did not
    bool mTellUnrelated = false;
    bool mDelivered = false; // of the last frame delivered: its number and time
    int32_t mLastNumber = 0;
    uint64_t mLastNs = 0;
    uint64_t mFirstNs = 0; // of the first frame delivered, for the rate
    uint64_t mFrames = 0;
    uint64_t mLastFromServer = 0;
    bool mAskedAny = false;
    uint64_t mAskedAt = 0;
};

// The other addresses already named in a log line, so that each is named once.
class NamedAddresses {
public:
    // True the first time `address` is seen (up to kCapacity addresses; past that, never).
    bool FirstTime(uint32_t address)
    {
        for (int i = 0; i < mCount; ++i)
            if (mAddresses[i] == address)
                return false;
        if (mCount == kCapacity)
            return false;
        mAddresses[mCount++] = address;
        return true;
    }
    void Reset() { mCount = 0; }

private:
    static constexpr int kCapacity = 8;
    uint32_t mAddresses[kCapacity] = {};
    int mCount = 0;
};

} // namespace tavlex

#endif // TAVLEX_SOURCE_PREFERENCE_H
