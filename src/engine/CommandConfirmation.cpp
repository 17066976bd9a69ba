// CommandConfirmation.cpp - the hand-over of a reply from the command listener to the caller
// that waits for it.
#include "engine/ClientCore.h"

#include <cassert>
#include <cstring>

// ---- Command confirmation ------------------------------------------------------------------------

// The copy is armed at the clear, not at the wait: a reply that the listener handles between
// the send and the start of the wait is then the one the caller reads.
void ClientCore::ClearCommandConfirmation()
{
    assert(std::this_thread::get_id() == mMainThreadId);
    std::lock_guard<std::mutex> lock(mConfirmationMutex);
    mCommandConfirmed = false;
    mPendingConfirmation = true;
}

bool ClientCore::WaitForCommandConfirmation(std::chrono::milliseconds timeout)
{
    assert(std::this_thread::get_id() == mMainThreadId);
    std::unique_lock<std::mutex> lock(mConfirmationMutex);
    if (timeout.count() < 0)
        timeout = std::chrono::milliseconds(0);
    mConfirmationCondition.wait_for(lock, timeout, [this] { return mCommandConfirmed.load(); });
    return mCommandConfirmed;
}

void ClientCore::OnCommandConfirmed()
{
    assert(std::this_thread::get_id() == mHostListenThreadId.load() &&
           "std::this_thread::get_id() == mHostListenThread.get_id()");
    {
        std::lock_guard<std::mutex> lock(mConfirmationMutex);
        if (mPendingConfirmation) {
            // The datagram was checked against its size, so its header and payload are all
            // that is worth copying.
            std::memcpy(mResponsePacket.bytes, mCommandReceivePacket.bytes, mCommandReceivePacket.WireSize());
            mPendingConfirmation = false;
        }
        mCommandConfirmed = true;
    }
    mConfirmationCondition.notify_all();
}
