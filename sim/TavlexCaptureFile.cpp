// TavlexCaptureFile.cpp - pcap files of UDP datagrams: synthesized IPv4/UDP headers on the way
// out, link, IPv4 and UDP headers taken apart on the way in. libpcap does the file format.
#include "TavlexCaptureFile.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavlexsim {

namespace {

constexpr size_t kIPv4HeaderBytes = 20;
constexpr size_t kUdpHeaderBytes = 8;
constexpr uint8_t kProtocolUdp = 17;
// Large enough for any IPv4 packet, so that no record is ever cut.
constexpr int kSnapLength = 65535;

uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void StoreBE16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The ones'-complement sum of RFC 1071, over big-endian 16-bit words.
uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum)
{
    for (; n >= 2; p += 2, n -= 2)
        sum += LoadBE16(p);
    if (n)
        sum += static_cast<uint32_t>(p[0]) << 8;
    return sum;
}

uint16_t FoldChecksum(uint32_t sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

bool IsMulticast(uint32_t networkOrderAddress)
{
    const auto* octets = reinterpret_cast<const uint8_t*>(&networkOrderAddress);
    return octets[0] >= 224 && octets[0] <= 239;
}

// Where the IPv4 packet starts in a record of link type `linkType`; false when the record
// holds something else (ARP, IPv6, ...) or the link type is not one we read.
bool FindIPv4(int linkType, const uint8_t* data, size_t bytes, size_t& offset)
{
    switch (linkType) {
    case DLT_RAW:
    case DLT_IPV4:
        offset = 0;
        return bytes >= 1 && (data[0] >> 4) == 4;
    case DLT_EN10MB: {
        if (bytes < 14)
            return false;
        uint16_t type = LoadBE16(data + 12);
        offset = 14;
        if (type == 0x8100 && bytes >= 18) { // one VLAN tag
            type = LoadBE16(data + 16);
            offset = 18;
        }
        return type == 0x0800;
    }
    case DLT_LINUX_SLL:
        offset = 16;
        return bytes >= 16 && LoadBE16(data + 14) == 0x0800;
    case DLT_LINUX_SLL2:
        offset = 20;
        return bytes >= 20 && LoadBE16(data) == 0x0800;
    case DLT_NULL:
    case DLT_LOOP: {
        if (bytes < 4)
            return false;
        uint32_t family;
        std::memcpy(&family, data, 4);
        offset = 4;
        // The family is in the writer's byte order for DLT_NULL, big-endian for DLT_LOOP.
        return family == 2 || family == 0x02000000u;
    }
    default:
        return false;
    }
}

bool KnownLinkType(int linkType)
{
    switch (linkType) {
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_EN10MB:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_NULL:
    case DLT_LOOP:
        return true;
    default:
        return false;
    }
}

} // namespace

std::vector<uint8_t> BuildIPv4UdpPacket(uint32_t sourceAddress, uint16_t sourcePort, uint32_t destinationAddress,
                                        uint16_t destinationPort, const uint8_t* payload, size_t bytes, uint16_t id)
{
    if (bytes > kMaxCapturedPayload)
        return {};
    const size_t udpLength = kUdpHeaderBytes + bytes;
    const size_t totalLength = kIPv4HeaderBytes + udpLength;
    std::vector<uint8_t> packet(totalLength, 0);
    uint8_t* ip = packet.data();
    ip[0] = 0x45; // version 4, 5 words of header
    StoreBE16(ip + 2, static_cast<uint16_t>(totalLength));
    StoreBE16(ip + 4, id);
    // Multicast leaves with a time-to-live of 1 (as the simulated server sends it); other
    // traffic with the common default.
    ip[8] = IsMulticast(destinationAddress) ? 1 : 64;
    ip[9] = kProtocolUdp;
    std::memcpy(ip + 12, &sourceAddress, 4);
    std::memcpy(ip + 16, &destinationAddress, 4);
    StoreBE16(ip + 10, FoldChecksum(SumWords(ip, kIPv4HeaderBytes, 0)));

    uint8_t* udp = ip + kIPv4HeaderBytes;
    StoreBE16(udp, sourcePort);
    StoreBE16(udp + 2, destinationPort);
    StoreBE16(udp + 4, static_cast<uint16_t>(udpLength));
    if (bytes)
        std::memcpy(udp + kUdpHeaderBytes, payload, bytes);
    // Pseudo-header: both addresses, the protocol and the UDP length.
    uint32_t sum = SumWords(ip + 12, 8, 0);
    sum += kProtocolUdp;
    sum += static_cast<uint32_t>(udpLength);
    uint16_t checksum = FoldChecksum(SumWords(udp, udpLength, sum));
    if (checksum == 0)
        checksum = 0xFFFF; // 0 would mean "no checksum"
    StoreBE16(udp + 6, checksum);
    return packet;
}

// ---- Writing ---------------------------------------------------------------------------------

CaptureWriter::~CaptureWriter() { Close(); }

bool CaptureWriter::Open(const std::string& path, std::string& error)
{
    Close();
    pcap_t* pcap = pcap_open_dead(DLT_RAW, kSnapLength);
    if (pcap == nullptr) {
        error = "libpcap cannot make a capture handle";
        return false;
    }
    pcap_dumper_t* dumper = pcap_dump_open(pcap, path.c_str());
    if (dumper == nullptr) {
        error = pcap_geterr(pcap);
        pcap_close(pcap);
        return false;
    }
    mPcap = pcap;
    mDumper = dumper;
    mWritten = 0;
    return true;
}

bool CaptureWriter::Write(uint32_t sourceAddress, uint16_t sourcePort, uint32_t destinationAddress,
                          uint16_t destinationPort, uint64_t timeNanoseconds, const uint8_t* payload, size_t bytes)
{
    if (mDumper == nullptr)
        return false;
    const std::vector<uint8_t> packet =
        BuildIPv4UdpPacket(sourceAddress, sourcePort, destinationAddress, destinationPort, payload, bytes, mNextId++);
    if (packet.empty())
        return false;
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(timeNanoseconds / 1000000000u);
    header.ts.tv_usec = static_cast<suseconds_t>((timeNanoseconds % 1000000000u) / 1000u);
    header.caplen = static_cast<bpf_u_int32>(packet.size());
    header.len = header.caplen;
    pcap_dump(static_cast<u_char*>(mDumper), &header, packet.data());
    ++mWritten;
    return true;
}

bool CaptureWriter::Flush() { return mDumper == nullptr || pcap_dump_flush(static_cast<pcap_dumper_t*>(mDumper)) == 0; }

bool CaptureWriter::Close()
{
    bool ok = true;
    if (mDumper) {
        auto* dumper = static_cast<pcap_dumper_t*>(mDumper);
        ok = pcap_dump_flush(dumper) == 0;
        // pcap_dump_close reports nothing; the flush above and ferror of its stream do.
        ok = ok && !std::ferror(pcap_dump_file(dumper));
        pcap_dump_close(dumper);
        mDumper = nullptr;
    }
    if (mPcap) {
        pcap_close(static_cast<pcap_t*>(mPcap));
        mPcap = nullptr;
    }
    return ok;
}

// ---- Reading ---------------------------------------------------------------------------------

CaptureReader::~CaptureReader() { Close(); }

void CaptureReader::Close()
{
    if (mPcap) {
        pcap_close(static_cast<pcap_t*>(mPcap)); // closes the stream too
        mPcap = nullptr;
    }
}

CaptureError CaptureReader::Open(const std::string& path, std::string& error)
{
    Close();
    mOffset = 0;
    mCounts = CaptureCounts{};
    mWarning.clear();
    // Non-blocking, so that a FIFO without a writer cannot hold the open for ever; it is then
    // refused below with every other file that is not a regular one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return CaptureError::Unreadable;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        error = S_ISDIR(info.st_mode) ? "a directory, not a capture"
                                      : "not a regular file (a pipe, FIFO or device): a recording is read from a file";
        return CaptureError::Unreadable;
    }
    // Regular files never block; reads of them ignore the flag, but clear it all the same.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        error = std::string("cannot open: ") + std::strerror(errno);
        close(fd);
        return CaptureError::Unreadable;
    }
    // The size the file system gives is not trusted (files of /proc say 0): the first byte says.
    const int first = std::fgetc(stream);
    if (first == EOF) {
        std::fclose(stream);
        error = "empty file, not a capture";
        return CaptureError::Empty;
    }
    std::ungetc(first, stream);
    char pcapError[PCAP_ERRBUF_SIZE] = {0};
    // Nanosecond time stamps: a file written with them keeps them, others are scaled up.
    pcap_t* pcap = pcap_fopen_offline_with_tstamp_precision(stream, PCAP_TSTAMP_PRECISION_NANO, pcapError);
    if (pcap == nullptr) {
        std::fclose(stream);
        const std::string reason = pcapError;
        if (reason.find("truncated") != std::string::npos) {
            error = "truncated capture (" + reason + ")";
            return CaptureError::Truncated;
        }
        error = "not a capture file (" + reason + ")";
        return CaptureError::NotACapture;
    }
    const int linkType = pcap_datalink(pcap);
    if (!KnownLinkType(linkType)) {
        const char* name = pcap_datalink_val_to_name(linkType);
        error = std::string("not a capture of IPv4 traffic (link type ") + (name ? name : std::to_string(linkType)) +
                ")";
        pcap_close(pcap);
        return CaptureError::NotIPv4;
    }
    mPcap = pcap;
    mLinkType = linkType;
    const long headerEnd = std::ftell(pcap_file(pcap));
    mOffset = headerEnd > 0 ? static_cast<uint64_t>(headerEnd) : 0;
    return CaptureError::None;
}

CaptureRead CaptureReader::Next(CapturedDatagram& datagram)
{
    if (mPcap == nullptr)
        return mWarning.empty() ? CaptureRead::End : CaptureRead::Damaged;
    auto* pcap = static_cast<pcap_t*>(mPcap);
    // How often the interrupt check runs: rarely enough to cost nothing, often enough that a
    // long read answers Ctrl-C within a blink.
    constexpr uint64_t kRecordsPerCheck = 4096;
    for (;;) {
        if (mInterrupted && mCounts.records % kRecordsPerCheck == 0 && mInterrupted())
            return CaptureRead::Interrupted;
        if (mEndOffset != 0 && mOffset >= mEndOffset)
            return CaptureRead::End;
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        const int status = pcap_next_ex(pcap, &header, &data);
        if (status == PCAP_ERROR_BREAK)
            return CaptureRead::End;
        if (status != 1) {
            const std::string reason = pcap_geterr(pcap);
            const bool cut = reason.find("truncated") != std::string::npos;
            mWarning = "record " + std::to_string(mCounts.records + 1) + " at byte offset " + std::to_string(mOffset) +
                       (cut ? " is cut short (" : " is damaged (") + reason + "); the " +
                       std::to_string(mCounts.records) + " whole records before it are used";
            Close();
            return CaptureRead::Damaged;
        }
        ++mCounts.records;
        const long position = std::ftell(pcap_file(pcap));
        if (position > 0)
            mOffset = static_cast<uint64_t>(position);
        if (header->caplen < header->len) {
            ++mCounts.cutWhenCaptured;
            continue;
        }
        size_t offset = 0;
        const size_t bytes = header->caplen;
        if (!FindIPv4(mLinkType, data, bytes, offset) || bytes - offset < kIPv4HeaderBytes ||
            (data[offset] >> 4) != 4) {
            ++mCounts.otherPackets;
            continue;
        }
        const uint8_t* ip = data + offset;
        const size_t headerBytes = static_cast<size_t>(ip[0] & 0x0F) * 4;
        const size_t totalLength = LoadBE16(ip + 2);
        if (headerBytes < kIPv4HeaderBytes || totalLength < headerBytes || totalLength > bytes - offset) {
            ++mCounts.otherPackets;
            continue;
        }
        if (ip[9] != kProtocolUdp) {
            ++mCounts.otherPackets;
            continue;
        }
        const uint16_t fragment = LoadBE16(ip + 6);
        if ((fragment & 0x2000) || (fragment & 0x1FFF)) { // more fragments, or not the first
            ++mCounts.fragments;
            continue;
        }
        const uint8_t* udp = ip + headerBytes;
        const size_t udpAvailable = totalLength - headerBytes;
        if (udpAvailable < kUdpHeaderBytes) {
            ++mCounts.otherPackets;
            continue;
        }
        const size_t udpLength = LoadBE16(udp + 4);
        if (udpLength < kUdpHeaderBytes || udpLength > udpAvailable) {
            ++mCounts.otherPackets;
            continue;
        }
        std::memcpy(&datagram.sourceAddress, ip + 12, 4);
        std::memcpy(&datagram.destinationAddress, ip + 16, 4);
        datagram.sourcePort = LoadBE16(udp);
        datagram.destinationPort = LoadBE16(udp + 2);
        datagram.timeNanoseconds = static_cast<uint64_t>(header->ts.tv_sec) * 1000000000u +
                                   static_cast<uint64_t>(header->ts.tv_usec); // nanoseconds here
        datagram.bytes.assign(udp + kUdpHeaderBytes, udp + udpLength);
        ++mCounts.datagrams;
        return CaptureRead::Datagram;
    }
}

CaptureError ReadCapture(const std::string& path, CaptureContents& contents, std::string& error)
{
    contents = CaptureContents{};
    CaptureReader reader;
    const CaptureError opened = reader.Open(path, error);
    if (opened != CaptureError::None)
        return opened;
    CapturedDatagram datagram;
    CaptureRead read;
    while ((read = reader.Next(datagram)) == CaptureRead::Datagram)
        contents.datagrams.push_back(datagram);
    contents.otherPackets = reader.Counts().otherPackets;
    contents.fragments = reader.Counts().fragments;
    if (read == CaptureRead::Damaged)
        contents.warning = reader.Warning();
    return CaptureError::None;
}

} // namespace tavlexsim
