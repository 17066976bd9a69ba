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
#include <functional>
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
    Truncated,     // the file ends inside its own header: no record is there to read
    NotIPv4,       // a link type that carries no IPv4 packets we can read
    Unreadable,    // the file cannot be opened, or is not a regular file
    Interrupted,   // the caller's interrupt check asked to stop
};

// What a reader passed over on its way through a file.
struct CaptureCounts {
    uint64_t records = 0;         // whole records read
    uint64_t datagrams = 0;       // UDP datagrams over IPv4 handed out
    uint64_t otherPackets = 0;    // packets that are not UDP over IPv4
    uint64_t fragments = 0;       // IPv4 fragments (not reassembled, skipped)
    uint64_t cutWhenCaptured = 0; // records shorter than their packet (a small snap length), skipped
};

// What CaptureReader::Next found.
enum class CaptureRead {
    Datagram,    // the next datagram is in the caller's record
    End,         // the file ended cleanly after its last whole record
    Damaged,     // a record is cut short (a recorder killed, a disk full) or damaged: Warning() says
                 // which and where; every whole record before it was handed out
    Interrupted, // the interrupt check asked to stop
};

// Reads the UDP datagrams of a capture file one record at a time, so that memory does not grow
// with the file. Not thread-safe.
class CaptureReader {
public:
    CaptureReader() = default;
    ~CaptureReader();
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    // Opens a regular file and reads its header. Anything else (a FIFO, a device) is refused at
    // once rather than waited on: a recording is read more than once. On failure the reason,
    // and a one-line description in `error` without the file name.
    CaptureError Open(const std::string& path, std::string& error);
    // Called every few thousand records; true stops the reader (CaptureRead::Interrupted).
    void SetInterruptCheck(std::function<bool()> interrupted) { mInterrupted = std::move(interrupted); }
    // Reads no record that starts at or after `offset` (0: to the end), so that a second pass
    // over a file that is still being written sees what the first pass saw.
    void SetEndOffset(uint64_t offset) { mEndOffset = offset; }
    // The next UDP datagram over IPv4, in file order; `datagram.bytes` keeps its capacity.
    CaptureRead Next(CapturedDatagram& datagram);
    const CaptureCounts& Counts() const { return mCounts; }
    // After CaptureRead::Damaged: the record, its byte offset and libpcap's words, one line.
    const std::string& Warning() const { return mWarning; }
    // The byte offset just past the last whole record read.
    uint64_t Offset() const { return mOffset; }
    void Close();

private:
    void* mPcap = nullptr; // pcap_t*
    int mLinkType = 0;
    uint64_t mOffset = 0;
    uint64_t mEndOffset = 0;
    CaptureCounts mCounts;
    std::string mWarning;
    std::function<bool()> mInterrupted;
};

// Every UDP datagram of a capture at once: for tests and small files (memory grows with the file;
// CaptureReader does not).
struct CaptureContents {
    std::vector<CapturedDatagram> datagrams; // every UDP datagram over IPv4, in file order
    size_t otherPackets = 0;                 // packets that are not UDP over IPv4
    size_t fragments = 0;                    // IPv4 fragments (not reassembled, skipped)
    std::string warning;                     // a cut or damaged last record; the datagrams before it are here
};

// Reads every UDP datagram of a capture file. On failure returns the reason and a one-line
// description in `error` (the file name not included).
CaptureError ReadCapture(const std::string& path, CaptureContents& contents, std::string& error);

} // namespace tavlexsim

#endif // TAVLEX_CAPTURE_FILE_H
