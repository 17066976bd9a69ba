// HostNameLookup.h - one reverse lookup of the server's name, shared between the engine and
// the detached thread that runs it, so that neither waits for the other.
#ifndef TAVLEX_HOST_NAME_LOOKUP_H
#define TAVLEX_HOST_NAME_LOOKUP_H

#include <atomic>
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
    // then marks it finished. True when the result was still wanted.
    template <typename Deliver> bool Finish(Deliver&& deliver)
    {
        bool wanted;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            wanted = !mAbandoned;
            if (wanted)
                deliver();
            mFinished = true;
        }
        mDone.notify_all();
        return wanted;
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

// Test seam: when set, the lookup thread calls it before it asks the name service.
std::atomic<void (*)()>& HostNameLookupPause();
// Set once the process has begun to exit (an atexit handler): a lookup thread still running
// then logs nothing, since the log function may be gone with the rest of the program.
bool ProcessExiting();

} // namespace tavlex

#endif // TAVLEX_HOST_NAME_LOOKUP_H
