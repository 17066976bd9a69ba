// TavlexPacket.h - the packet of every datagram, the message identifiers, and the small fixed
// payloads (client info, host info, echo) that engines, discovery and the simulated server
// build and read. Pure functions over bytes; header-only so the simulated server shares it.
#ifndef TAVLEX_PACKET_H
#define TAVLEX_PACKET_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "TavlexLibraryVersion.h"
#include "TavlexTypes.h"
#include "wire/TavlexWire.h"

namespace tavlex {

// Message identifiers.
enum : uint16_t {
    TVX_CONNECT = 0,
    TVX_HOSTINFO = 1,
    TVX_REQUEST = 2,
    TVX_RESPONSE = 3,
    TVX_REQUEST_DESCRIPTIONS = 4,
    TVX_DESCRIPTIONS = 5,
    TVX_REQUEST_FRAME = 6,
    TVX_FRAME = 7,
    TVX_MESSAGESTRING = 8,
    TVX_KEEPALIVE = 10,
    TVX_ECHOREQUEST = 12,
    TVX_ECHORESPONSE = 13,
    TVX_DISCOVERY = 14,
    TVX_UNRECOGNIZED_REQUEST = 100
};

constexpr size_t kPacketHeaderBytes = 4;
constexpr size_t kMaxPayloadBytes = 100000;
constexpr size_t kPacketBufferBytes = kPacketHeaderBytes + kMaxPayloadBytes; // 100004
constexpr size_t kMaxSendPayloadBytes = 65535;                               // nDataBytes is 16 bits

constexpr size_t kClientInfoBytes = 264;
constexpr size_t kHostInfoShortBytes = 264;
constexpr size_t kHostInfoLongBytes = 279;
constexpr size_t kEchoRequestBytes = 8;
constexpr size_t kEchoResponseBytes = 16;
constexpr const char* kClientName = "TavlexLib";

// One packet as it travels: a 4-byte little-endian header (message, payload byte count)
// followed by the payload. Kept as bytes so that nothing is ever read through a cast.
struct sPacket {
    uint8_t bytes[kPacketBufferBytes];

    uint16_t iMessage() const { return LoadU16(bytes); }
    uint16_t nDataBytes() const { return LoadU16(bytes + 2); }
    uint8_t* payload() { return bytes + kPacketHeaderBytes; }
    const uint8_t* payload() const { return bytes + kPacketHeaderBytes; }
    void SetHeader(uint16_t message, uint16_t payloadBytes)
    {
        StoreU16(bytes, message);
        StoreU16(bytes + 2, payloadBytes);
    }
    // Bytes of the whole datagram to send.
    size_t WireSize() const { return kPacketHeaderBytes + nDataBytes(); }
};
static_assert(sizeof(sPacket) == 100004, "packet buffer size");

// Why a received datagram was refused, if it was.
enum class DatagramCheck { Ok, ShorterThanHeader, PayloadBeyondDatagram };

// The header of a received datagram, checked against the bytes that actually arrived.
struct PacketView {
    uint16_t iMessage = 0;
    uint16_t nDataBytes = 0;
    const uint8_t* payload = nullptr;
};

// Reads the header of `received` bytes and refuses a datagram shorter than the header or
// whose announced payload is longer than what arrived (stale bytes of an earlier datagram
// would otherwise be decoded with it).
inline DatagramCheck ParseDatagram(const uint8_t* data, size_t received, PacketView& view)
{
    WireReader reader(data, received);
    if (!reader.ReadU16(view.iMessage) || !reader.ReadU16(view.nDataBytes))
        return DatagramCheck::ShorterThanHeader;
    if (view.nDataBytes > reader.remaining())
        return DatagramCheck::PayloadBeyondDatagram;
    view.payload = reader.position();
    return DatagramCheck::Ok;
}

// Builds a client-info packet (TVX_CONNECT, TVX_KEEPALIVE or TVX_DISCOVERY): 264 payload bytes,
// the name "TavlexLib" and the library version as application and protocol version.
inline void BuildClientInfoPacket(sPacket& packet, uint16_t message)
{
    WireWriter writer(packet.payload(), kClientInfoBytes);
    writer.PutFixedString(kClientName, 256);
    writer.PutBytes(kLibraryVersion, 4);
    writer.PutBytes(kLibraryVersion, 4);
    packet.SetHeader(message, static_cast<uint16_t>(kClientInfoBytes));
}

// Builds a packet with no payload (TVX_REQUEST_DESCRIPTIONS, TVX_REQUEST_FRAME).
inline void BuildEmptyPacket(sPacket& packet, uint16_t message) { packet.SetHeader(message, 0); }

// Builds a TVX_REQUEST carrying `text` and its NUL. False when it does not fit a packet.
inline bool BuildRequestPacket(sPacket& packet, const char* text)
{
    const size_t length = std::strlen(text);
    if (length + 1 > kMaxSendPayloadBytes)
        return false;
    std::memcpy(packet.payload(), text, length + 1);
    packet.SetHeader(TVX_REQUEST, static_cast<uint16_t>(length + 1));
    return true;
}

// Takes a host-info payload into `description`. 279 bytes is the long form; any other count
// of at least 264 bytes is the short form (first three fields only, clockFrequency 0,
// hasConnectionInfo false, the other connection fields unchanged). Fewer than 264 bytes
// cannot hold the short form and are refused (false, nothing changed).
inline bool ReadHostInfo(const uint8_t* payload, size_t payloadBytes, sServerDescription& description)
{
    if (payloadBytes < kHostInfoShortBytes)
        return false;
    WireReader reader(payload, payloadBytes);
    reader.ReadFixedString(description.hostApp, sizeof description.hostApp, 256);
    reader.ReadBytes(description.hostVersion, 4);
    reader.ReadBytes(description.protocolVersion, 4);
    if (payloadBytes == kHostInfoLongBytes) {
        reader.ReadU64(description.clockFrequency);
        reader.ReadU16(description.dataPort);
        uint8_t multicast = 0;
        reader.ReadU8(multicast);
        description.isMulticast = multicast != 0;
        reader.ReadBytes(description.multicastGroup, 4);
        description.hasConnectionInfo = true;
    } else {
        description.clockFrequency = 0;
        description.hasConnectionInfo = false;
    }
    return reader.ok();
}

// Builds a TVX_ECHOREQUEST carrying the client's timestamp.
inline void BuildEchoRequestPacket(sPacket& packet, uint64_t clientTimestamp)
{
    StoreU64(packet.payload(), clientTimestamp);
    packet.SetHeader(TVX_ECHOREQUEST, static_cast<uint16_t>(kEchoRequestBytes));
}

// Reads a TVX_ECHORESPONSE payload; false (nothing written) unless it is exactly 16 bytes.
inline bool ReadEchoResponse(const uint8_t* payload, size_t payloadBytes, uint64_t& clientRequestTimestamp,
                             uint64_t& hostReceivedTimestamp)
{
    if (payloadBytes != kEchoResponseBytes)
        return false;
    clientRequestTimestamp = LoadU64(payload);
    hostReceivedTimestamp = LoadU64(payload + 8);
    return true;
}

// The server side of the echo: the client's 8 bytes back, then the host's clock.
inline void WriteEchoResponse(uint8_t* payload, uint64_t clientRequestTimestamp, uint64_t hostReceivedTimestamp)
{
    StoreU64(payload, clientRequestTimestamp);
    StoreU64(payload + 8, hostReceivedTimestamp);
}

} // namespace tavlex

#endif // TAVLEX_PACKET_H
