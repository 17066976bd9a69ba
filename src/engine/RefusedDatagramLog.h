// RefusedDatagramLog.h - the Debug line that names why a datagram was refused at its header.
#ifndef TAVLEX_REFUSED_DATAGRAM_LOG_H
#define TAVLEX_REFUSED_DATAGRAM_LOG_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "TavlexHelper.h"
#include "engine/DottedAddress.h"
#include "support/RefusalLog.h"
#include "wire/TavlexPacket.h"

namespace tavlex {

// Returns false when the line was left out by the refusal limit.
inline bool LogRefusedDatagram(RefusalLog& log, bool commandChannel, DatagramCheck check, size_t received,
                               const uint8_t* bytes, const sockaddr_in& sender)
{
    const DottedAddress from(sender.sin_addr);
    const char* channel = commandChannel ? "command channel" : "data channel";
    if (check == DatagramCheck::ShorterThanHeader) {
        return log.Log(commandChannel ? Refusal::CommandShorterThanHeader : Refusal::DataShorterThanHeader,
                       Verbosity_Debug,
                       "[Client] Dropped %s datagram from %s: %zu bytes, shorter than the 4-byte header", channel,
                       from.text, received);
    } else {
        return log.Log(commandChannel ? Refusal::CommandPayloadBeyondDatagram : Refusal::DataPayloadBeyondDatagram,
                       Verbosity_Debug,
                       "[Client] Dropped %s datagram from %s: nDataBytes=%u but only %zu payload bytes arrived",
                       channel, from.text, static_cast<unsigned>(LoadU16(bytes + 2)), received - kPacketHeaderBytes);
    }
}

} // namespace tavlex

#endif // TAVLEX_REFUSED_DATAGRAM_LOG_H
