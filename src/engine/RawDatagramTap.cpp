// RawDatagramTap.cpp - delivery of received datagrams to the application's raw datagram function.
#include "engine/RawDatagramTap.h"

#include <sys/socket.h>

#include <cstring>
#include <ctime>

namespace tavlex {

namespace {

// Widens the seconds to 64 bits before multiplying, so 2 s and 5 ns become 2000000005.
uint64_t Nanoseconds(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

} // namespace

void RawDatagramTap::Set(TavlexRawDatagramCallback callback, void* context)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mCallback = callback;
    mContext = context;
    // Relaxed order is enough because the flag only decides whether to look: DeliverNow reads the
    // pair again under mMutex.
    mOn.store(callback != nullptr, std::memory_order_relaxed);
}

TavlexRawDatagramCallback RawDatagramTap::Callback() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCallback;
}

void* RawDatagramTap::Context() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mContext;
}

void RawDatagramTap::DeliverNow(TavlexChannel channel, int socket, const uint8_t* bytes, size_t byteCount,
                                const sockaddr_in& sender, in_addr group, uint16_t dataPort) const
{
    sTavlexRawDatagram datagram;
    std::memset(&datagram, 0, sizeof datagram);
    // Both clocks are read before the lock is taken, so waiting for a concurrent Set does not
    // shift the receive times.
    datagram.monotonicNanoseconds = Nanoseconds(CLOCK_MONOTONIC);
    datagram.realtimeNanoseconds = Nanoseconds(CLOCK_REALTIME);
    TavlexRawDatagramCallback callback;
    void* context;
    {
        // Copying the pair under one lock keeps a function from meeting another's context. The
        // lock ends before the call, so the function may itself call Set, but a call already past
        // this point still uses the old pair after Set returns.
        std::lock_guard<std::mutex> lock(mMutex);
        callback = mCallback;
        context = mContext;
    }
    // Set(nullptr) may have run since Deliver read mOn.
    if (!callback)
        return;
    datagram.bytes = bytes;
    datagram.byteCount = static_cast<uint32_t>(byteCount);
    datagram.channel = channel;
    std::memcpy(datagram.senderAddress, &sender.sin_addr.s_addr, 4);
    datagram.senderPort = ntohs(sender.sin_port);
    if (channel == TavlexChannel_Data) {
        std::memcpy(datagram.localAddress, &group.s_addr, 4);
        datagram.localPort = dataPort;
    } else {
        sockaddr_in local;
        socklen_t length = sizeof local;
        std::memset(&local, 0, sizeof local);
        // On failure the local address and port stay zero from the memset above.
        if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            std::memcpy(datagram.localAddress, &local.sin_addr.s_addr, 4);
            datagram.localPort = ntohs(local.sin_port);
        }
    }
    callback(&datagram, context);
}

} // namespace tavlex
