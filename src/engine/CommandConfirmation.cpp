// CommandConfirmation.cpp - the hand-over of a reply from the command listener to the caller
// that waits for it.
#include "engine/ClientCore.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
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
    mCommandRefused = false;
    mPendingConfirmation = true;
    mAwaitedReplies = expected;
}

bool ClientCore::WaitForCommandConfirmation(std::chrono::milliseconds timeout)
{
    assert(std::this_thread::get_id() == mMainThreadId);
    std::unique_lock<std::mutex> lock(mConfirmationMutex);
    if (timeout.count() < 0)
        timeout = std::chrono::milliseconds(0);
    mConfirmationCondition.wait_for(lock, timeout, [this] { return mCommandConfirmed.load() || mCommandRefused; });
    return mCommandConfirmed;
}

bool ClientCore::CommandRefused()
{
    std::lock_guard<std::mutex> lock(mConfirmationMutex);
    return mCommandRefused;
}

// The command socket is unconnected and asks for the kernel's ICMP reports (IP_RECVERR): each
// waits on the error queue, which keeps the socket polling as in error until it is read. Only a
// port-unreachable about the server's own address and command port says that nothing listens
// there; a report about any other destination is read and let go.
void ClientCore::DrainCommandErrors(int socket)
{
    bool refused = false;
    const sockaddr_in server = HostSockAddr();
    for (int i = 0; i < 64; ++i) {
        sockaddr_in destination;
        std::memset(&destination, 0, sizeof destination);
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in))];
        unsigned char bytes[64];
        iovec data{bytes, sizeof bytes};
        msghdr message;
        std::memset(&message, 0, sizeof message);
        message.msg_name = &destination;
        message.msg_namelen = sizeof destination;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            break;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR ||
                c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err)))
                continue;
            sock_extended_err report;
            std::memcpy(&report, CMSG_DATA(c), sizeof report);
            if (report.ee_origin == SO_EE_ORIGIN_ICMP && report.ee_errno == ECONNREFUSED &&
                message.msg_namelen >= sizeof destination && destination.sin_family == AF_INET &&
                destination.sin_addr.s_addr == server.sin_addr.s_addr && destination.sin_port == server.sin_port)
                refused = true;
        }
    }
    if (!refused)
        return;
    {
        std::lock_guard<std::mutex> lock(mConfirmationMutex);
        if (!mPendingConfirmation)
            return;
        mCommandRefused = true;
    }
    mConfirmationCondition.notify_all();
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
