// The view's web server under the requests any process on the machine can send it: a range bomb,
// slow and silent clients, feed clients that never read, pipelined and HTTP/1.0 requests, heads
// too large. The server runs in-process on 127.0.0.1; each test case runs in a private network
// namespace of its own. Deadlines are generous: what is checked is that a viewer is served while
// the attack goes on, not how fast.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ViewAssets.h"
#include "ViewFeedHub.h"
#include "ViewFrameJson.h"
#include "ViewHttpServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int Connect(int port, int receiveBuffer = 0)
{
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

bool SendText(int sock, const std::string& text)
{
    return send(sock, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads until `done(bytes)` holds, the peer closes, or the deadline passes.
std::string ReadUntil(int sock, Clock::time_point deadline, const std::function<bool(const std::string&)>& done)
{
    std::string bytes;
    char buffer[65536];
    while (!done(bytes) && Clock::now() < deadline) {
        pollfd fd{sock, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (poll(&fd, 1, static_cast<int>(std::max<long long>(1, left))) <= 0) {
            continue;
        }
        const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

// A whole answer: its head and as many body bytes as its Content-Length says.
bool WholeAnswer(const std::string& bytes)
{
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) {
        return false;
    }
    const size_t at = bytes.find("Content-Length: ");
    if (at == std::string::npos || at > end) {
        return true;
    }
    return bytes.size() >= end + 4 + std::stoul(bytes.substr(at + 16));
}

// One request, one answer (the connection closed after it).
std::string Fetch(int port, const std::string& request, std::chrono::seconds within = 10s)
{
    const int sock = Connect(port);
    if (sock < 0 || !SendText(sock, request)) {
        if (sock >= 0) {
            close(sock);
        }
        return {};
    }
    std::string answer = ReadUntil(sock, Clock::now() + within, WholeAnswer);
    close(sock);
    return answer;
}

size_t ResidentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

class ViewServer : public testing::Test {
protected:
    // cpp-httplib builds a few function-local statics on first use (the set of request methods,
    // the range patterns). Its library is built without ThreadSanitizer, so a second connection
    // passing the inlined check of that one-time initialisation looks to it like a race with the
    // first. One request of each kind through a server that is then stopped, once per process,
    // builds them before any connection thread of the tests exists; nothing else is hidden.
    static void SetUpTestSuite()
    {
        tavlexview::ViewFeedHub hub{1};
        tavlexview::ViewHttpServer server{hub};
        ASSERT_TRUE(server.Bind("127.0.0.1", 0));
        server.Start();
        for (const char* head : {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                 "GET /three.min.js HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n"}) {
            Fetch(server.Port(), head);
        }
        server.Stop();
    }

    void SetUp() override
    {
        ASSERT_TRUE(mServer.Bind("127.0.0.1", 0));
        mServer.Start();
        mPort = mServer.Port();
    }
    void TearDown() override { mServer.Stop(); }

    tavlexview::ViewFeedHub mHub{8};
    tavlexview::ViewHttpServer mServer{mHub};
    int mPort = 0;
};

// A Range header of thousands of ranges made the server build a copy of the asset per range
// (2.3 GB from one 8 KB request). Now more than one range gets the whole asset, once; one range
// gets that range.
TEST_F(ViewServer, ARangeBombGetsTheWholeAssetOnce)
{
    const tavlexview::ViewAsset* asset = tavlexview::FindViewAsset("/three.min.js");
    ASSERT_NE(asset, nullptr);
    // 100 ranges of the whole asset: enough to show a copy per range (about 60 MB an answer)
    // without exhausting the machine where the server builds them.
    std::string ranges = "bytes=0-";
    for (int i = 1; i < 100; ++i) {
        ranges += ",0-";
    }
    const std::string bomb = "GET /three.min.js HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\nConnection: close\r\n\r\n";
    const size_t before = ResidentKilobytes();
    std::vector<std::thread> attackers;
    std::vector<std::string> answers(4);
    for (size_t i = 0; i < answers.size(); ++i) {
        attackers.emplace_back([&, i] { answers[i] = Fetch(mPort, bomb, 30s); });
    }
    for (std::thread& t : attackers) {
        t.join();
    }
    const size_t grown = ResidentKilobytes() - std::min(before, ResidentKilobytes());
    for (const std::string& answer : answers) {
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
        EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, asset->size);
    }
    EXPECT_LT(grown, 64u * 1024u) << "kilobytes grown while four range bombs were answered";

    const std::string one = Fetch(mPort, "GET /three.min.js HTTP/1.1\r\nHost: x\r\nRange: bytes=10-109\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(one.rfind("HTTP/1.1 206 ", 0), 0u) << one.substr(0, 200);
    EXPECT_EQ(one.size() - one.find("\r\n\r\n") - 4, 100u);
}

// 200 connections that send their head a byte at a time (or nothing) held every thread of the
// server's pool; a viewer's page load waited as long as they trickled.
TEST_F(ViewServer, APageLoadsWhileTwoHundredSlowClientsTrickle)
{
    std::vector<int> slow;
    for (int i = 0; i < 200; ++i) {
        const int sock = Connect(mPort);
        ASSERT_GE(sock, 0);
        if (i % 2 == 0) {
            SendText(sock, "GET / HTTP/1.1\r\nX-");
        }
        slow.push_back(sock);
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        for (int round = 0; round < 60 && !stop; ++round) { // at most 12 s
            for (size_t i = 0; i < slow.size(); i += 2) {
                send(slow[i], "a", 1, MSG_NOSIGNAL);
            }
            for (int wait = 0; wait < 20 && !stop; ++wait) {
                std::this_thread::sleep_for(10ms);
            }
        }
    });
    const std::string page = Fetch(mPort, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10s);
    stop = true;
    trickle.join();
    for (int sock : slow) {
        close(sock);
    }
    EXPECT_EQ(page.rfind("HTTP/1.1 200 ", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(page.find("<html"), std::string::npos);
}

// Feed clients that never read held every feed slot until their writes timed out, and came back,
// locking a new viewer out. A connection whose client stopped reading now gives way to a new
// viewer.
TEST_F(ViewServer, AViewerGetsTheFeedWhileAHundredClientsNeverRead)
{
    std::atomic<bool> stop{false};
    std::atomic<int> published{0};
    std::thread publisher([&] {
        const std::string frame = tavlexview::SseEvent("frame", "{\"pad\":\"" + std::string(8000, 'x') + "\"}");
        for (int i = 0; i < 20000 && !stop; ++i) { // at most about 40 s
            mHub.Publish(tavlexview::ViewFeedHub::Frame, frame);
            ++published;
            std::this_thread::sleep_for(2ms);
        }
    });
    // A hundred clients that ask for the feed and never read; one the server closes comes back.
    auto openSilent = [&] {
        const int sock = Connect(mPort, 4096);
        if (sock >= 0) {
            SendText(sock, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        return sock;
    };
    std::vector<int> silent;
    for (int i = 0; i < 100; ++i) {
        silent.push_back(openSilent());
        ASSERT_GE(silent.back(), 0);
    }
    std::thread attacker([&] {
        for (int round = 0; round < 4000 && !stop; ++round) { // at most about 40 s
            for (int& sock : silent) {
                pollfd fd{sock, POLLRDHUP, 0};
                if (sock < 0 || (poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)))) {
                    if (sock >= 0) {
                        close(sock);
                    }
                    sock = openSilent();
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    // Every slot held, and long enough for each holder's buffers to fill many times over.
    const auto deadline = Clock::now() + 10s;
    while (mHub.Connections() < 8 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(mHub.Connections(), 8);
    const int start = published.load();
    while (published.load() < start + 200 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }

    const int viewer = Connect(mPort);
    ASSERT_GE(viewer, 0);
    SendText(viewer, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string feed = ReadUntil(viewer, Clock::now() + 10s, [](const std::string& bytes) {
        return bytes.find("event: frame") != std::string::npos || bytes.find("\r\n\r\n") == std::string::npos
                   ? bytes.find("event: frame") != std::string::npos
                   : bytes.rfind("HTTP/1.1 200", 0) != 0;
    });
    close(viewer);
    stop = true;
    publisher.join();
    attacker.join();
    for (int sock : silent) {
        if (sock >= 0) {
            close(sock);
        }
    }
    EXPECT_EQ(feed.rfind("HTTP/1.1 200 ", 0), 0u) << feed.substr(0, 200);
    EXPECT_NE(feed.find("event: frame"), std::string::npos);
}

// Requests the server answers in full or refuses in words, one case each.
TEST_F(ViewServer, PipelinedHttp10AndOversizedRequestsGetTheirAnswers)
{
    // Two requests in one write get two answers.
    {
        const int sock = Connect(mPort);
        ASSERT_GE(sock, 0);
        SendText(sock, "GET /view.css HTTP/1.1\r\nHost: x\r\n\r\nGET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        const std::string both = ReadUntil(sock, Clock::now() + 10s, [](const std::string&) { return false; });
        close(sock);
        size_t answers = 0;
        for (size_t at = both.find("HTTP/1.1 200 "); at != std::string::npos; at = both.find("HTTP/1.1 200 ", at + 1)) {
            ++answers;
        }
        EXPECT_EQ(answers, 2u) << both.substr(0, 300);
    }
    struct Case {
        const char* what;
        std::string request;
        const char* status;
    };
    std::string manyLines = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i) {
        manyLines += "X-" + std::to_string(i) + ": 1\r\n";
    }
    const Case cases[] = {
        {"HTTP/1.0 feed", "GET /events HTTP/1.0\r\n\r\n", "HTTP/1.1 505 "},
        {"HTTP/1.0 page", "GET /view.css HTTP/1.0\r\n\r\n", "HTTP/1.1 200 "},
        {"head too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n", "HTTP/1.1 431 "},
        {"too many header lines", manyLines + "\r\n", "HTTP/1.1 431 "},
        {"a body", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 405 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = Fetch(mPort, c.request);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 200);
    }
}

} // namespace
