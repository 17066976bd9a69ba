// ReceiveLoop.cpp - the one receive loop that every channel's thread runs: wait (woken by a
// stop request), then take every datagram already queued, a batch per system call, handing
// each to the channel's handler in arrival order, before waiting again.
#include "engine/ClientCore.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "TavlexHelper.h"

namespace {

// The kernel's running count of datagrams it dropped for a full receive queue, when the socket
// asked for it (SO_RXQ_OVFL) and this datagram carries it.
bool KernelDrops(const msghdr& message, uint32_t& drops)
{
    bool found = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&message), c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL && c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
            std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
            found = true;
        }
    }
    return found;
}

} // namespace

void ClientCore::ReceiveUntilStopped(const int& socket, tavlex::WakeEvent& wake, std::atomic<bool>& stop,
                                     Packet& packet, int waitMs, DatagramHandler handler)
{
    // The channel's own buffer is the first slot; the others live as long as the thread. Without
    // them (no memory) the loop still works, a datagram per call.
    std::unique_ptr<Packet[]> more(new (std::nothrow) Packet[kReceiveRingSlots - 1]);
    const unsigned slots = more ? kReceiveRingSlots : 1;
    Packet* ring[kReceiveRingSlots] = {&packet};
    for (unsigned i = 1; i < slots; ++i)
        ring[i] = &more[i - 1];
    const bool dataChannel = &packet == &mDataReceivePacket;
    iovec data[kReceiveRingSlots];
    sockaddr_in senders[kReceiveRingSlots];
    alignas(cmsghdr) unsigned char control[kReceiveRingSlots][CMSG_SPACE(sizeof(uint32_t))];
    mmsghdr messages[kReceiveRingSlots];
    std::memset(messages, 0, sizeof messages);
    for (unsigned i = 0; i < slots; ++i) {
        data[i] = iovec{ring[i]->bytes, tavlex::kPacketBufferBytes};
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_iov = &data[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = control[i];
    }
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
        // Under a flood a wait per datagram would cost as much as the datagram itself: take what
        // is queued a batch per non-blocking call, each datagram handled as it comes. A batch
        // that comes back short has emptied the queue, so a steady stream costs one receive per
        // wake-up. A stop request ends the drain before the next datagram is handled.
        for (;;) {
            for (unsigned i = 0; i < slots; ++i) {
                messages[i].msg_hdr.msg_namelen = sizeof senders[i];
                messages[i].msg_hdr.msg_controllen = sizeof control[i];
            }
            mCounters.receiveCalls.Add();
            const int count = recvmmsg(socket, messages, slots, MSG_DONTWAIT, nullptr);
            if (count < 0) {
                const int error = errno;
                if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR && error != ECONNREFUSED)
                    TavlexHelper::ProcessSocketError();
                // A wake with nothing to read may be the command socket's ICMP reports.
                if (!dataChannel && error != EINTR)
                    DrainCommandErrors(socket);
                break;
            }
            for (int i = 0; i < count && !stop; ++i) {
                uint32_t drops;
                if (KernelDrops(messages[i].msg_hdr, drops))
                    NoteKernelDrops(dataChannel, drops);
                (this->*handler)(ring[i]->bytes, messages[i].msg_len, senders[i]);
            }
            if (stop || static_cast<unsigned>(count) < slots)
                break;
        }
    }
    wake.Clear();
}
