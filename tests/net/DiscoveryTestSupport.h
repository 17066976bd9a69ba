// DiscoveryTestSupport.h - log capture and a passive listener for the discovery tests.
#ifndef TAVLEX_TESTS_DISCOVERY_TEST_SUPPORT_H
#define TAVLEX_TESTS_DISCOVERY_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TavlexHelper.h"

namespace tavlextest {

// Collects every library log line while it lives.
class LogCapture {
public:
    // The handler and the line store are static, so one capture should live at a time: a second
    // one empties the first one's lines, and whichever ends first stops the logging for both.
    // Clearing comes before installing so that no line of this capture is lost.
    LogCapture()
    {
        Clear();
        TavlexHelper::SetErrorMsgHandlerFunc(&Sink);
    }
    // Only the handler is removed; the collected lines stay readable until the next Clear.
    ~LogCapture() { TavlexHelper::SetErrorMsgHandlerFunc(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static void Clear()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        Lines().clear();
    }
    // Returns a copy taken under the lock, so callers can walk it while Sink appends from another
    // thread.
    static std::vector<std::pair<Verbosity, std::string>> Snapshot()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        return Lines();
    }
    // Matches the whole line, not a part of it.
    static int Count(Verbosity level, const std::string& text)
    {
        int count = 0;
        for (const auto& line : Snapshot())
            count += line.first == level && line.second == text;
        return count;
    }
    static int CountAtLevel(Verbosity level)
    {
        int count = 0;
        for (const auto& line : Snapshot())
            count += line.first == level;
        return count;
    }

private:
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::pair<Verbosity, std::string>>& Lines()
    {
        static std::vector<std::pair<Verbosity, std::string>> lines;
        return lines;
    }
    // The handler gets no context argument, which is why the store must be reachable without an
    // object.
    static void Sink(Verbosity level, const char* text)
    {
        std::lock_guard<std::mutex> guard(Mutex());
        Lines().emplace_back(level, text);
    }
};

inline in_addr Address(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address;
}

inline std::string Text(in_addr address)
{
    // INET_ADDRSTRLEN is 16: the longest dotted form has 15 characters, plus the terminator.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// One datagram seen by a listener: who sent it and its bytes.
struct Seen {
    std::string sender;
    // Stays empty when the datagram came without packet information.
    std::string destination;
    std::vector<uint8_t> bytes;
    // The first two bytes, low byte first: 0x2C 0x01 gives 300. A datagram shorter than two bytes
    // gives 0xFFFF.
    uint16_t message() const { return bytes.size() >= 2 ? static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)) : 0xFFFF; }
};

// A socket bound to every address at a port, that only records what reaches it (with the
// destination address of each datagram), and can answer a sender.
class Listener {
public:
    explicit Listener(uint16_t port)
    {
        mSocket = socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        setsockopt(mSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Set before bind, so that even the first datagram carries its destination address.
        setsockopt(mSocket, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        mBound = bind(mSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    }
    ~Listener()
    {
        if (mSocket >= 0)
            close(mSocket);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return mSocket >= 0 && mBound; }

    // Receives until `count` datagrams have arrived in all or `limit` has passed.
    std::vector<Seen> Receive(size_t count, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // The count covers everything since construction: after one datagram has been seen,
        // Receive(2, ...) waits for just one more.
        for (int round = 0; round < 10000 && mSeen.size() < count; ++round) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd wait{mSocket, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the deadline check above
            // decides whether to stop.
            if (poll(&wait, 1, static_cast<int>(left.count())) != 1)
                continue;
            ReceiveOne();
        }
        return mSeen;
    }

    // Sends bytes to the sender of seen datagram `index`.
    bool Answer(size_t index, const std::vector<uint8_t>& bytes)
    {
        if (index >= mSenders.size())
            return false;
        // Sent from the listening socket, so the sender sees the reply come from the port it wrote
        // to.
        return sendto(mSocket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&mSenders[index]),
                      sizeof mSenders[index]) == static_cast<ssize_t>(bytes.size());
    }

private:
    void ReceiveOne()
    {
        // Larger than any UDP datagram (at most 65535 bytes), so none is cut short.
        std::vector<uint8_t> buffer(70000);
        sockaddr_in from{};
        iovec io{buffer.data(), buffer.size()};
        char control[256];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // A datagram can be dropped after poll reported it; without MSG_DONTWAIT this call could
        // then block past the deadline in Receive.
        const ssize_t received = recvmsg(mSocket, &message, MSG_DONTWAIT);
        if (received < 0)
            return;
        Seen seen;
        seen.sender = Text(from.sin_addr);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                // ipi_addr is the destination in the packet's header, so a broadcast shows its
                // broadcast address and not the interface's own.
                seen.destination = Text(info.ipi_addr);
            }
        }
        seen.bytes.assign(buffer.begin(), buffer.begin() + received);
        mSeen.push_back(std::move(seen));
        mSenders.push_back(from);
    }

    int mSocket = -1;
    bool mBound = false;
    std::vector<Seen> mSeen;
    // Parallel to mSeen, index for index; keeps the sender's port, which Seen does not and Answer
    // needs.
    std::vector<sockaddr_in> mSenders;
};

} // namespace tavlextest

#endif // TAVLEX_TESTS_DISCOVERY_TEST_SUPPORT_H
