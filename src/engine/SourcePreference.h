// SourcePreference.h - which sender's frames the data channel takes when more than one streams
// to the group: the server's own address first; another address only while the server's has
// been silent for a second, and only once that address answered a host-information exchange
// as the server (a server that sends its frames out of another interface keeps working; a
// second server on the same group and port does not mix into the stream in the server's name).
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
    };
    // `answered`: the other address that answered as the server (0: none).
    Verdict Judge(uint32_t sender, uint32_t server, uint32_t answered, uint64_t nowNs)
    {
        if (sender == server) {
            mHeardServer = true;
            mLastFromServer = nowNs;
            return Verdict::FromServer;
        }
        if (mHeardServer && nowNs - mLastFromServer < kServerSilenceNs)
            return Verdict::Dropped;
        return sender == answered && answered != 0 ? Verdict::Fallback : Verdict::Unasked;
    }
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
    }

private:
    bool mHeardServer = false;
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
