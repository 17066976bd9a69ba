// ReceiveLoop.cpp - the one receive loop that every channel's thread runs: wait (woken by a
// stop request), then take every datagram already queued, handing each to the channel's
// handler in arrival order, before waiting again.
#include "engine/ClientCore.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "TavlexHelper.h"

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
            socklen_t senderLength = sizeof sender;
            std::memset(&sender, 0, sizeof sender);
            const ssize_t received = recvfrom(socket, packet.bytes, tavlex::kPacketBufferBytes, MSG_DONTWAIT,
                                              reinterpret_cast<sockaddr*>(&sender), &senderLength);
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
