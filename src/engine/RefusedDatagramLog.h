// RefusedDatagramLog.h - the header check every received datagram passes, and the Debug line that
// names why a datagram was refused at it.
#ifndef TAVLEX_REFUSED_DATAGRAM_LOG_H
#define TAVLEX_REFUSED_DATAGRAM_LOG_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "TavlexHelper.h"
#include "engine/DottedAddress.h"
#include "engine/EngineCounters.h"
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

// Reads the header of a datagram of `received` bytes into `packet`. A refused one is counted
// as malformed, named in the log within the refusal limit, and false is returned.
inline bool AcceptDatagram(RefusalLog& log, EngineCounters& counters, bool commandChannel, const uint8_t* bytes,
                           size_t received, const sockaddr_in& sender, PacketView& packet)
{
    const DatagramCheck check = ParseDatagram(bytes, received, packet);
    if (check == DatagramCheck::Ok)
        return true;
    counters.malformed.Add();
    if (!LogRefusedDatagram(log, commandChannel, check, received, bytes, sender))
        counters.suppressedLogLines.Add();
    return false;
}

} // namespace tavlex

#endif // TAVLEX_REFUSED_DATAGRAM_LOG_H
