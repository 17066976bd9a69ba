// ViewFeedHub.cpp - the newest message of each kind, for every browser connection.
#include "ViewFeedHub.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace tavlexview {

void ViewFeedHub::Publish(Kind kind, std::string event)
{
    auto message = std::make_shared<const std::string>(std::move(event));
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mNewest[kind] = std::move(message);
        ++mSequence[kind];
    }
    mChanged.notify_all();
}

bool ViewFeedHub::Next(Cursor& cursor, std::string& out, std::chrono::milliseconds timeout)
{
    std::shared_ptr<const std::string> pending[KindCount];
    {
        std::unique_lock<std::mutex> lock(mMutex);
        auto anyNewer = [&] {
            for (int k = 0; k < KindCount; ++k) {
                if (mSequence[k] != cursor.sent[k]) {
                    return true;
                }
            }
            return false;
        };
        mChanged.wait_for(lock, timeout, [&] { return mStopped || anyNewer(); });
        if (mStopped) {
            return false;
        }
        for (int k = 0; k < KindCount; ++k) {
            if (mSequence[k] != cursor.sent[k]) {
                pending[k] = mNewest[k];
                cursor.sent[k] = mSequence[k];
            }
        }
    }
    // Copied out of the lock: the messages are shared and never change once published.
    for (const auto& message : pending) {
        if (message) {
            out += *message;
        }
    }
    return true;
}

uint64_t ViewFeedHub::Join(int socket)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped) {
        return 0;
    }
    if (static_cast<int>(mConnections.size()) >= mMaxConnections) {
        // The connection with the most bytes its client has not taken, if it has stopped reading.
        auto stalled = mConnections.end();
        int most = kStalledBytes - 1;
        for (auto it = mConnections.begin(); it != mConnections.end(); ++it) {
            int queued = 0;
            if (it->second >= 0 && ioctl(it->second, SIOCOUTQ, &queued) == 0 && queued > most) {
                most = queued;
                stalled = it;
            }
        }
        if (stalled == mConnections.end()) {
            return 0;
        }
        // Its socket is open while it is listed (its connection leaves before it closes it):
        // the shutdown wakes its blocked write, and its Leave finds the ticket gone.
        shutdown(stalled->second, SHUT_RDWR);
        mConnections.erase(stalled);
    }
    const uint64_t ticket = mNextTicket++;
    mConnections.emplace(ticket, socket);
    return ticket;
}

void ViewFeedHub::Leave(uint64_t ticket)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mConnections.erase(ticket);
}

int ViewFeedHub::Connections() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<int>(mConnections.size());
}

void ViewFeedHub::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopped = true;
    }
    mChanged.notify_all();
}

bool ViewFeedHub::Stopped() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mStopped;
}

} // namespace tavlexview
