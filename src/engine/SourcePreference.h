// SourcePreference.h - which sender's frames the data channel takes when more than one streams
// to the group: the server's own address first, another address only while the server's has
// been silent for a second (a server that sends its frames out of another interface keeps
// working; a second server on the same group and port does not mix into the stream).
// Pure: addresses and a monotonic time in nanoseconds in, a verdict out.
#ifndef TAVLEX_SOURCE_PREFERENCE_H
#define TAVLEX_SOURCE_PREFERENCE_H

#include <cstdint>

namespace tavlex {

class SourcePreference {
public:
    static constexpr uint64_t kServerSilenceNs = 1000000000;

    enum class Verdict {
        FromServer, // from the server's address
        Fallback,   // from another address while the server's has been silent for a second
        Dropped,    // from another address while the server's streams
    };
    Verdict Judge(uint32_t sender, uint32_t server, uint64_t nowNs)
    {
        if (sender == server) {
            mHeardServer = true;
            mLastFromServer = nowNs;
            return Verdict::FromServer;
        }
        if (mHeardServer && nowNs - mLastFromServer < kServerSilenceNs)
            return Verdict::Dropped;
        return Verdict::Fallback;
    }
    void Reset() { mHeardServer = false; }

private:
    bool mHeardServer = false;
    uint64_t mLastFromServer = 0;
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
