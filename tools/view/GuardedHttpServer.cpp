// GuardedHttpServer.cpp - connections of the view's web server: a thread each, heads read and
// checked by us under a deadline, cpp-httplib's parser and routes behind.
#include "GuardedHttpServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "HttpRequestHead.h"

namespace tavlexview {

namespace {

using Clock = std::chrono::steady_clock;

thread_local int tCurrentSocket = -1;
thread_local bool tRefuseConnection = false;

// A thread per connection, up to kMaxHttpConnections; past that the connection is handed back
// on the accepting thread to be refused at once. Shutdown waits for every connection to end.
class ConnectionThreads : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mRunning < kMaxHttpConnections) {
                ++mRunning;
                try {
                    std::thread([this, fn] {
                        fn();
                        std::lock_guard<std::mutex> done(mMutex);
                        --mRunning;
                        mEnded.notify_all();
                    }).detach();
                    return;
                } catch (const std::system_error&) {
                    --mRunning; // no thread to be had: refused below like one too many
                }
            }
        }
        tRefuseConnection = true;
        fn();
        tRefuseConnection = false;
    }

    void shutdown() override
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mEnded.wait(lock, [this] { return mRunning == 0; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mEnded;
    int mRunning = 0;
};

// Waits for `events` on the socket until `deadline`, in slices so that a stopping server is
// noticed; true when they came.
bool WaitFor(int sock, short events, Clock::time_point deadline, const httplib::Server& server)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !server.is_running()) {
            return false;
        }
        pollfd fd{sock, events, 0};
        const int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Sends all of `size` bytes, each call under the write deadline; the bytes sent, -1 when the
// client did not take them in time or went away.
ssize_t SendAll(int sock, const char* data, size_t size, const httplib::Server& server)
{
    const Clock::time_point deadline = Clock::now() + kWriteDeadline;
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = send(sock, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(sock, POLLOUT, deadline, server)) {
            continue;
        }
        return -1;
    }
    return static_cast<ssize_t>(sent);
}

void AddressOf(int sock, bool peer, std::string& ip, int& port)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int result = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                            : getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET_ADDRSTRLEN] = "";
    if (result == 0 && address.sin_family == AF_INET) {
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        port = ntohs(address.sin_port);
    }
    ip = text;
}

// What cpp-httplib reads and writes a request through: the head we read and checked, then the
// end of the input (the server's requests have no body); writes under the write deadline.
class CheckedHeadStream : public httplib::Stream {
public:
    CheckedHeadStream(int sock, const httplib::Server& server) : mSock(sock), mServer(server) {}
    void SetHead(std::string head)
    {
        mHead = std::move(head);
        mRead = 0;
    }
    bool is_readable() const override { return mRead < mHead.size(); }
    bool is_writable() const override
    {
        return WaitFor(mSock, POLLOUT, Clock::now() + kWriteDeadline, mServer);
    }
    ssize_t read(char* ptr, size_t size) override
    {
        const size_t n = std::min(size, mHead.size() - mRead);
        std::memcpy(ptr, mHead.data() + mRead, n);
        mRead += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override { return SendAll(mSock, ptr, size, mServer); }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { AddressOf(mSock, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { AddressOf(mSock, false, ip, port); }
    socket_t socket() const override { return mSock; }

private:
    int mSock;
    const httplib::Server& mServer;
    std::string mHead;
    size_t mRead = 0;
};

const char* StatusText(int status)
{
    switch (status) {
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

void SendRefusal(int sock, int status, const std::string& reason, const httplib::Server& server)
{
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                               std::to_string(reason.size()) + "\r\nConnection: close\r\n\r\n" + reason;
    SendAll(sock, answer.data(), answer.size(), server);
}

enum class HeadRead { Complete, Closed, TooLarge, TimedOut };

// Reads until `pending` holds a whole head: its first byte within `idle`, all of it within
// kRequestHeadDeadline, at most kMaxRequestHeadBytes.
HeadRead ReadHead(int sock, std::string& pending, std::chrono::milliseconds idle, const httplib::Server& server)
{
    const Clock::time_point start = Clock::now();
    Clock::time_point deadline = start + (pending.empty() ? idle : kRequestHeadDeadline);
    bool started = !pending.empty();
    char buffer[4096];
    for (;;) {
        if (RequestHeadEnd(pending) != 0) {
            return HeadRead::Complete;
        }
        if (pending.size() >= kMaxRequestHeadBytes) {
            return HeadRead::TooLarge;
        }
        if (!WaitFor(sock, POLLIN, deadline, server)) {
            return started ? HeadRead::TimedOut : HeadRead::Closed;
        }
        const ssize_t n = recv(sock, buffer, std::min(sizeof buffer, kMaxRequestHeadBytes + 1 - pending.size()),
                               MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return HeadRead::Closed;
        }
        if (n > 0) {
            pending.append(buffer, static_cast<size_t>(n));
            if (!started) {
                started = true;
                // The whole head within the deadline of its first byte (of the connection, for
                // the first request).
                deadline = (idle == kRequestHeadDeadline ? start : Clock::now()) + kRequestHeadDeadline;
            }
        }
    }
}

// Requests served on one connection before it is closed.
constexpr int kMaxRequestsPerConnection = 100;

} // namespace

GuardedHttpServer::GuardedHttpServer()
{
    new_task_queue = [] { return new ConnectionThreads(); };
}

int GuardedHttpServer::CurrentSocket() { return tCurrentSocket; }

void GuardedHttpServer::WidenBacklog()
{
    const int sock = svr_sock_;
    if (sock >= 0) {
        ::listen(sock, SOMAXCONN); // Linux takes a new backlog for a socket that listens already
    }
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock)
{
    if (tRefuseConnection) {
        static const std::string busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; "
                                        "charset=utf-8\r\nContent-Length: 5\r\nConnection: close\r\n\r\nbusy\n";
        const ssize_t ignored = send(sock, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }
    CheckedHeadStream stream(sock, *this);
    std::string pending; // read and not yet served: a pipelined request's bytes wait here
    for (int served = 0; served < kMaxRequestsPerConnection; ++served) {
        const HeadRead read = ReadHead(sock, pending, served == 0 ? kRequestHeadDeadline : kKeepAliveIdle, *this);
        if (read == HeadRead::TooLarge) {
            SendRefusal(sock, 431, "request head too large\n", *this);
        } else if (read == HeadRead::TimedOut) {
            SendRefusal(sock, 408, "request head too slow\n", *this);
        }
        if (read != HeadRead::Complete) {
            break;
        }
        const size_t end = RequestHeadEnd(pending);
        const HeadVerdict verdict = CheckRequestHead(pending.substr(0, end));
        pending.erase(0, end);
        if (verdict.status != 0) {
            SendRefusal(sock, verdict.status, verdict.reason, *this);
            break;
        }
        stream.SetHead(verdict.head);
        const bool last = served + 1 == kMaxRequestsPerConnection;
        bool closed = false;
        tCurrentSocket = sock;
        const bool ok = process_request(stream, last, closed, nullptr);
        tCurrentSocket = -1;
        if (!ok || closed || last) {
            break;
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
}

} // namespace tavlexview
