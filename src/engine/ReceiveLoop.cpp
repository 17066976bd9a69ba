// ReceiveLoop.cpp - the one receive loop that every channel's thread runs: wait (woken by a
// stop request), receive, hand the datagram to the channel's handler.
#include "engine/ClientCore.h"

#include <sys/socket.h>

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
        sockaddr_in sender;
        socklen_t senderLength = sizeof sender;
        std::memset(&sender, 0, sizeof sender);
        const ssize_t received = recvfrom(socket, packet.bytes, tavlex::kPacketBufferBytes, 0,
                                          reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (received < 0) {
            TavlexHelper::ProcessSocketError();
            continue;
        }
        (this->*handler)(static_cast<size_t>(received), sender);
    }
    wake.Clear();
}
