// CommandConfirmation.cpp - the hand-over of a reply from the command listener to the caller
// that waits for it.
#include "engine/ClientCore.h"

#include <cassert>
#include <cstring>

#include "TavlexHelper.h"
#include "engine/DottedAddress.h"

// ---- Command confirmation ------------------------------------------------------------------------

// The copy is armed at the clear, not at the wait: a reply that the listener handles between
// the send and the start of the wait is then the one the caller reads. Only the reply kinds
// the exchange asked for confirm it: a late reply to an earlier exchange, or a message of
// another kind, no longer ends a wait with the wrong answer.
void ClientCore::ClearCommandConfirmation(ReplySet expected)
{
    assert(std::this_thread::get_id() == mMainThreadId);
    std::lock_guard<std::mutex> lock(mConfirmationMutex);
    mCommandConfirmed = false;
    mPendingConfirmation = true;
    mAwaitedReplies = expected;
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

bool ClientCore::IsAwaited(uint16_t message)
{
    std::lock_guard<std::mutex> lock(mConfirmationMutex);
    return mPendingConfirmation && (mAwaitedReplies & ReplyBit(message)) != 0;
}

void ClientCore::NoteUnaskedReply(const tavlex::PacketView& packet, const sockaddr_in& sender)
{
    mCounters.unaskedReplies.Add();
    LogRefusal(tavlex::Refusal::UnaskedReply, Verbosity_Debug,
               "[Client] Set aside a reply nobody waits for from %s: Message=%d, nDataBytes=%d",
               tavlex::DottedAddress(sender.sin_addr).text, packet.iMessage, packet.nDataBytes);
}
