// ViewFeedHub.cpp - the newest message of each kind, for every browser connection.
#include "ViewFeedHub.h"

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

bool ViewFeedHub::Join()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStopped || mConnections >= mMaxConnections) {
        return false;
    }
    ++mConnections;
    return true;
}

void ViewFeedHub::Leave()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mConnections > 0) {
        --mConnections;
    }
}

int ViewFeedHub::Connections() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConnections;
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
