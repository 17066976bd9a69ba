// HostNameLookup.h - one reverse lookup of the server's name, shared between the engine and
// the detached thread that runs it, so that neither waits for the other.
#ifndef TAVLEX_HOST_NAME_LOOKUP_H
#define TAVLEX_HOST_NAME_LOOKUP_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace tavlex {

class HostNameLookup {
public:
    explicit HostNameLookup(const uint8_t address[4]) { std::memcpy(mAddress, address, 4); }

    const uint8_t* Address() const { return mAddress; }

    // The engine no longer wants the result (it disconnects, or moved on): once this returns
    // the lookup thread never touches the engine again.
    void Abandon()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAbandoned = true;
    }
    // Runs `deliver` with the result under the lookup's lock unless the lookup was abandoned;
    // then marks it finished.
    template <typename Deliver> void Finish(Deliver&& deliver)
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mAbandoned)
                deliver();
            mFinished = true;
        }
        mDone.notify_all();
    }
    bool Finished() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFinished;
    }
    // Waits at most `timeout` for the lookup to finish; true when it has.
    bool WaitFinished(std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mDone.wait_for(lock, timeout, [this] { return mFinished; });
    }

private:
    uint8_t mAddress[4];
    mutable std::mutex mMutex;
    mutable std::condition_variable mDone;
    bool mAbandoned = false; // guarded by mMutex
    bool mFinished = false;  // guarded by mMutex
};

} // namespace tavlex

#endif // TAVLEX_HOST_NAME_LOOKUP_H
