// RefusedDatagramLog.h - the Debug line that names why a datagram was refused at its header.
#ifndef TAVLEX_REFUSED_DATAGRAM_LOG_H
#define TAVLEX_REFUSED_DATAGRAM_LOG_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "TavlexHelper.h"
#include "engine/DottedAddress.h"
#include "wire/TavlexPacket.h"

namespace tavlex {

inline void LogRefusedDatagram(const char* channel, DatagramCheck check, size_t received, const uint8_t* bytes,
                               const sockaddr_in& sender)
{
    const DottedAddress from(sender.sin_addr);
    if (check == DatagramCheck::ShorterThanHeader) {
        TavlexHelper::LogMessage(Verbosity_Debug,
                                 "[Client] Dropped %s datagram from %s: %zu bytes, shorter than the 4-byte header",
                                 channel, from.text, received);
    } else {
        TavlexHelper::LogMessage(
            Verbosity_Debug, "[Client] Dropped %s datagram from %s: nDataBytes=%u but only %zu payload bytes arrived",
            channel, from.text, static_cast<unsigned>(LoadU16(bytes + 2)), received - kPacketHeaderBytes);
    }
}

} // namespace tavlex

#endif // TAVLEX_REFUSED_DATAGRAM_LOG_H
