// RawDatagramTap.h - the application's raw datagram function and its context, and the one call
// that hands it a received datagram. Off, the call is one relaxed atomic load.
#ifndef TAVLEX_RAW_DATAGRAM_TAP_H
#define TAVLEX_RAW_DATAGRAM_TAP_H

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "TavlexTypes.h"

namespace tavlex {

class RawDatagramTap {
public:
    // Installs the function and its context together (null: off).
    void Set(TavlexRawDatagramCallback callback, void* context);
    TavlexRawDatagramCallback Callback() const;
    void* Context() const;

    // Hands a datagram that passed its checks to the function, if one is installed: the
    // receive times are taken here, the function runs outside the lock. On the command channel
    // the local address is the socket's own; on the data channel the group and data port.
    void Deliver(TavlexChannel channel, int socket, const uint8_t* bytes, size_t byteCount, const sockaddr_in& sender,
                 in_addr group, uint16_t dataPort) const
    {
        if (mOn.load(std::memory_order_relaxed))
            DeliverNow(channel, socket, bytes, byteCount, sender, group, dataPort);
    }

private:
    void DeliverNow(TavlexChannel channel, int socket, const uint8_t* bytes, size_t byteCount,
                    const sockaddr_in& sender, in_addr group, uint16_t dataPort) const;

    std::atomic<bool> mOn{false};
    mutable std::mutex mMutex; // the function and its context change together
    TavlexRawDatagramCallback mCallback = nullptr;
    void* mContext = nullptr;
};

} // namespace tavlex

#endif // TAVLEX_RAW_DATAGRAM_TAP_H
