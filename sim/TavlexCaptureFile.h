// TavlexCaptureFile.h - UDP datagrams to and from a classic pcap file, through libpcap.
//
// A recording holds what a client received, as the traffic it was: each datagram gets an IPv4
// and a UDP header carrying its real source and destination addresses and ports, so tcpdump
// and Wireshark show it as they would a capture taken on the wire. Files are written with the
// raw-IPv4 link type and microsecond time stamps (the most widely read form of the format);
// files captured by tcpdump on an interface (Ethernet, Linux cooked, BSD loopback) read too.
#ifndef TAVLEX_CAPTURE_FILE_H
#define TAVLEX_CAPTURE_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavlexsim {

// One UDP datagram of a capture. Addresses in network byte order, ports in host order.
struct CapturedDatagram {
    uint32_t sourceAddress = 0;
    uint16_t sourcePort = 0;
    uint32_t destinationAddress = 0;
    uint16_t destinationPort = 0;
    uint64_t timeNanoseconds = 0; // since 1970; the file keeps microseconds
    std::vector<uint8_t> bytes;   // the UDP payload
};

// The largest UDP payload an IPv4 datagram can carry (65535 - 20 - 8).
constexpr size_t kMaxCapturedPayload = 65507;

// Builds the IPv4 packet (20-byte header, UDP header, payload) that a capture holds for one
// datagram, checksums included. Empty when the payload exceeds kMaxCapturedPayload. `id` is
// the IPv4 identification field.
std::vector<uint8_t> BuildIPv4UdpPacket(uint32_t sourceAddress, uint16_t sourcePort, uint32_t destinationAddress,
                                        uint16_t destinationPort, const uint8_t* payload, size_t bytes, uint16_t id);

// Writes datagrams to a new capture file. Not thread-safe: callers on several threads lock.
class CaptureWriter {
public:
    CaptureWriter() = default;
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    // Creates (or replaces) the file; false with a reason in `error`.
    bool Open(const std::string& path, std::string& error);
    // Appends one datagram; false (and nothing written) when it is too long for IPv4.
    bool Write(uint32_t sourceAddress, uint16_t sourcePort, uint32_t destinationAddress, uint16_t destinationPort,
               uint64_t timeNanoseconds, const uint8_t* payload, size_t bytes);
    // Pushes buffered records to the file; false when writing failed.
    bool Flush();
    // Flushes and closes; false when anything written was lost. Safe to call twice.
    bool Close();
    bool IsOpen() const { return mDumper != nullptr; }
    uint64_t DatagramsWritten() const { return mWritten; }

private:
    void* mPcap = nullptr;   // pcap_t*
    void* mDumper = nullptr; // pcap_dumper_t*
    uint16_t mNextId = 1;
    uint64_t mWritten = 0;
};

// Why reading a capture failed.
enum class CaptureError {
    None,
    Empty,         // a file of zero bytes
    NotACapture,   // not a pcap file at all (libpcap refuses its header)
    Truncated,     // the file ends inside a record, or a record was cut at capture time
    NotIPv4,       // a link type that carries no IPv4 packets we can read
    Unreadable,    // the file cannot be opened
};

struct CaptureContents {
    std::vector<CapturedDatagram> datagrams; // every UDP datagram over IPv4, in file order
    size_t otherPackets = 0;                 // packets that are not UDP over IPv4
    size_t fragments = 0;                    // IPv4 fragments (not reassembled, skipped)
};

// Reads every UDP datagram of a capture file. On failure returns the reason and a one-line
// description in `error` (the file name not included).
CaptureError ReadCapture(const std::string& path, CaptureContents& contents, std::string& error);

} // namespace tavlexsim

#endif // TAVLEX_CAPTURE_FILE_H
