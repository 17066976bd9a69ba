// ReceiveLoop.cpp - the one receive loop that every channel's thread runs: wait (woken by a
// stop request), then take every datagram already queued, handing each to the channel's
// handler in arrival order, before waiting again.
#include "engine/ClientCore.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "TavlexHelper.h"

// One datagram with its sender and, where the socket asked for it (SO_RXQ_OVFL), the kernel's
// running count of datagrams it dropped for a full receive queue.
ssize_t ClientCore::ReceiveDatagram(int socket, Packet& packet, sockaddr_in& sender, int flags)
{
    iovec data{packet.bytes, tavlex::kPacketBufferBytes};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t received = recvmsg(socket, &message, flags);
    if (received >= 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
                uint32_t drops;
                std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                NoteKernelDrops(&packet == &mDataReceivePacket, drops);
            }
        }
    }
    return received;
}

void ClientCore::ReceiveUntilStopped(const int& socket, tavlex::WakeEvent& wake, std::atomic<bool>& stop,
                                     Packet& packet, int waitMs, DatagramHandler handler)
{
    for (;;) {
        if (stop) {
            stop = false;
            break;
        }
        // Without a socket the loop only waits for its stop request.
        const auto wait = wake.WaitReadable(socket, waitMs);
        // Each wake (at least every waitMs) tells what the log limit counted in a second that
        // has ended, so a count is told when its second is over, not with a later line.
        mRefusals.Flush();
        if (wait == tavlex::WakeEvent::WaitResult::Failed) {
            TavlexHelper::ProcessSocketError();
            continue;
        }
        if (wait != tavlex::WakeEvent::WaitResult::Readable)
            continue;
        mCounters.receiveWakeups.Add();
        // Under a flood a wait per datagram would cost as much as the datagram itself: take all
        // that is queued with non-blocking receives (the last one finds none), each handled as
        // it comes. A stop request ends the drain before the next receive.
        while (!stop) {
            sockaddr_in sender;
            std::memset(&sender, 0, sizeof sender);
            const ssize_t received = ReceiveDatagram(socket, packet, sender, MSG_DONTWAIT);
            if (received < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    TavlexHelper::ProcessSocketError();
                break;
            }
            (this->*handler)(static_cast<size_t>(received), sender);
        }
    }
    wake.Clear();
}
