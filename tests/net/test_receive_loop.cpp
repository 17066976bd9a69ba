// The receive loop every engine thread runs, on a loopback socket of its own: after one
// readiness wake-up it takes every datagram already queued, in arrival order, a batch per
// receive call, and a stop request ends it at once, also in the middle of such a batch.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/LogCapture.h"
#include "engine/ClientCore.h"
#include "engine/RefusedDatagramLog.h"
#include "wire/TavlexWire.h"

namespace {

using Clock = std::chrono::steady_clock;

class LoopProbe : public ClientCore {
public:
    LoopProbe()
    {
        mSocket = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof mAddress;
        getsockname(mSocket, reinterpret_cast<sockaddr*>(&mAddress), &length);
        mSender = socket(AF_INET, SOCK_DGRAM, 0);
        // Bound now, so that its address can stand for the server's before it first sends.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        bind(mSender, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    ~LoopProbe() override
    {
        Stop();
        close(mSocket);
        close(mSender);
    }

    // Queues datagrams numbered first, first + 1, ... on the loop's socket.
    void Send(uint32_t first, int count)
    {
        for (int i = 0; i < count; ++i) {
            uint8_t bytes[64] = {};
            tavlex::StoreU32(bytes, first + static_cast<uint32_t>(i));
            ASSERT_EQ(sendto(mSender, bytes, sizeof bytes, 0, reinterpret_cast<const sockaddr*>(&mAddress),
                             sizeof mAddress),
                      static_cast<ssize_t>(sizeof bytes));
        }
    }
    // Queues one datagram of `size` bytes (at least 8): a packet header announcing all that
    // follows, the number `number`, then a fill of the number's low byte.
    void SendSized(uint32_t number, size_t size)
    {
        std::vector<uint8_t> bytes(size, static_cast<uint8_t>(number));
        tavlex::StoreU16(bytes.data(), 7);
        tavlex::StoreU16(bytes.data() + 2, static_cast<uint16_t>(size - 4));
        tavlex::StoreU32(bytes.data() + 4, number);
        ASSERT_EQ(sendto(mSender, bytes.data(), size, 0, reinterpret_cast<const sockaddr*>(&mAddress),
                         sizeof mAddress),
                  static_cast<ssize_t>(size));
    }
    // Queues a datagram shorter than a packet header, which the checks refuse.
    void SendRefused()
    {
        const uint8_t bytes[2] = {7, 0};
        ASSERT_EQ(sendto(mSender, bytes, sizeof bytes, 0, reinterpret_cast<const sockaddr*>(&mAddress),
                         sizeof mAddress),
                  static_cast<ssize_t>(sizeof bytes));
    }
    // A receive queue that holds a whole burst of large datagrams.
    void GrowQueue()
    {
        const int bytes = 4 << 20;
        if (setsockopt(mSocket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            setsockopt(mSocket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    // A receive queue that holds only a few datagrams, with the kernel's drop count asked for.
    void ShrinkQueue()
    {
        const int bytes = 4096;
        setsockopt(mSocket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        EnableKernelDropCount(mSocket);
    }
    // Queues a command-channel message of `message` with `text` as its payload.
    void SendMessage(uint16_t message, const std::string& text)
    {
        std::vector<uint8_t> bytes(4 + text.size());
        tavlex::StoreU16(bytes.data(), message);
        tavlex::StoreU16(bytes.data() + 2, static_cast<uint16_t>(text.size()));
        std::memcpy(bytes.data() + 4, text.data(), text.size());
        ASSERT_EQ(sendto(mSender, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&mAddress),
                         sizeof mAddress),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The sender stands for the server, and a text reply is awaited as a request does.
    void AwaitTextReplyFromSender()
    {
        sockaddr_in host;
        socklen_t length = sizeof host;
        getsockname(mSender, reinterpret_cast<sockaddr*>(&host), &length);
        SetHostSockAddr(host);
        {
            std::lock_guard<std::mutex> lock(mServerMutex);
            std::memcpy(mServerDescription.hostIP, &host.sin_addr.s_addr, 4);
            mServerDescription.hostPresent = true;
        }
        ClearCommandConfirmation(kTextReplies);
    }
    bool WaitForReply() { return WaitForCommandConfirmation(std::chrono::seconds(5)); }
    // The loop's socket asks for the kernel's ICMP reports, as the command socket does.
    void AskForReports()
    {
        const int on = 1;
        ASSERT_EQ(setsockopt(mSocket, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    }
    // A datagram from the loop's own socket to a loopback port, as a request leaves.
    void SendFromLoopTo(uint16_t port)
    {
        const uint8_t bytes[8] = {};
        const sockaddr_in target = LoopbackPort(port);
        const auto send = [&] {
            return sendto(mSocket, bytes, sizeof bytes, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        };
        // An earlier report not yet read fails one send, as the engine's sends allow for.
        ssize_t sent = send();
        if (sent < 0 && errno == ECONNREFUSED)
            sent = send();
        ASSERT_EQ(sent, static_cast<ssize_t>(sizeof bytes));
    }
    // A text reply awaited from a server at a loopback port.
    void AwaitTextReplyAt(uint16_t port)
    {
        SetHostSockAddr(LoopbackPort(port));
        ClearCommandConfirmation(kTextReplies);
    }
    bool PortRefused() { return CommandRefused(); }
    static sockaddr_in LoopbackPort(uint16_t port)
    {
        sockaddr_in target;
        std::memset(&target, 0, sizeof target);
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(port);
        return target;
    }
    std::string ReplyText() const
    {
        return std::string(reinterpret_cast<const char*>(mResponsePacket.payload()), mResponsePacket.nDataBytes());
    }
    // The command listener's loop with its own handler, on the probe's socket.
    void StartCommandListener()
    {
        mThread = std::thread([this] {
            ReceiveUntilStopped(mSocket, mHostListenWake, mStopHostListen, mCommandReceivePacket, 1000,
                                static_cast<DatagramHandler>(&LoopProbe::ProcessCommandDatagramAt));
            mReturned = true;
        });
    }
    void Start(bool checked = false)
    {
        mThread = std::thread([this, checked] {
            if (checked) {
                ReceiveUntilStopped(mSocket, mReadDataWake, mStopReadData, mDataReceivePacket, 1000,
                                    static_cast<DatagramHandler>(&LoopProbe::Check));
                mReturned = true;
                return;
            }
            ReceiveUntilStopped(mSocket, mReadDataWake, mStopReadData, mDataReceivePacket, 1000,
                                static_cast<DatagramHandler>(&LoopProbe::Take));
            mReturned = true;
        });
    }
    void Stop()
    {
        if (!mThread.joinable())
            return;
        RequestStop(mStopReadData, mReadDataWake);
        RequestStop(mStopHostListen, mHostListenWake);
        mThread.join();
    }
    bool WaitFor(size_t count)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline && mTaken.load() < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return mTaken.load() >= count;
    }

    std::vector<uint32_t> numbers;   // written by the loop's thread only
    std::atomic<size_t> mTaken{0};
    size_t stopAt = 0;               // the handler raises a stop request after this many
    bool refuse = false;             // the handler logs a refusal line for each datagram
    std::atomic<bool> mReturned{false};
    uint64_t Wakeups() const { return mCounters.receiveWakeups.load(); }
    uint64_t ReceiveCalls() const { return mCounters.receiveCalls.load(); }
    uint64_t Refused() const { return mCounters.malformed.load(); }
    uint64_t KernelDrops() const { return mKernelDropsData.load(); }
    static constexpr unsigned kSlots = kReceiveRingSlots;
    struct Seen {
        uint32_t number;
        size_t size;
        bool intact; // every byte after the number is the fill of its own datagram
    };
    std::vector<Seen> seen; // written by the loop's thread only

private:
    void Take(const uint8_t* bytes, size_t received, const sockaddr_in& /*sender*/)
    {
        if (received >= 4)
            numbers.push_back(tavlex::LoadU32(bytes));
        if (refuse)
            LogRefusal(tavlex::Refusal::UnknownMessage, Verbosity_Debug, "[Client] refused %zu", mTaken.load());
        if (++mTaken == stopAt)
            RequestStop(mStopReadData, mReadDataWake);
    }

    // Through the engine's own checks: what they refuse is counted and not seen.
    void Check(const uint8_t* bytes, size_t received, const sockaddr_in& sender)
    {
        tavlex::PacketView packet;
        if (tavlex::AcceptDatagram(mRefusals, mCounters, false, bytes, received, sender, packet)) {
            const uint32_t number = tavlex::LoadU32(packet.payload);
            bool intact = true;
            for (size_t i = 8; i < received; ++i)
                intact = intact && bytes[i] == static_cast<uint8_t>(number);
            seen.push_back({number, received, intact});
        }
        ++mTaken;
    }

    int mSocket = -1;
    int mSender = -1;
    sockaddr_in mAddress;
    std::thread mThread;
};

} // namespace

TEST(ReceiveLoop, QueuedDatagramsAreAllTakenInOrderAfterOneWakeup)
{
    LoopProbe probe;
    constexpr int kQueued = 100;
    probe.Send(0, kQueued); // all queued before the loop first waits
    probe.Start();
    ASSERT_TRUE(probe.WaitFor(kQueued));
    // A later datagram wakes the loop once more.
    probe.Send(kQueued, 1);
    ASSERT_TRUE(probe.WaitFor(kQueued + 1));
    probe.Stop();
    ASSERT_EQ(probe.numbers.size(), static_cast<size_t>(kQueued + 1));
    for (size_t i = 0; i < probe.numbers.size(); ++i)
        ASSERT_EQ(probe.numbers[i], i);
    EXPECT_EQ(probe.Wakeups(), 2u);
}

TEST(ReceiveLoop, AStopRequestDuringADrainEndsTheLoopAtOnce)
{
    LoopProbe probe;
    probe.stopAt = 10;
    probe.Send(0, 50);
    probe.Start();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!probe.mReturned && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(probe.mReturned);
    probe.Stop();
    // Nothing after the datagram whose handler asked to stop was taken.
    EXPECT_EQ(probe.mTaken.load(), 10u);
    EXPECT_EQ(probe.numbers.size(), 10u);
}

// The number of refusal lines left out of the log is told once the second it was counted in has
// ended, by the loop's next wake, even when no line of its kind comes again.
TEST(ReceiveLoop, LinesLeftOutOfTheLogAreToldWhenTheirSecondEnds)
{
    enginetest::LogCapture log;
    LoopProbe probe;
    probe.refuse = true;
    probe.Send(0, 20);
    probe.Start();
    ASSERT_TRUE(probe.WaitFor(20));
    EXPECT_EQ(log.CountPrefix("[Client] refused", Verbosity_Debug), 5u);
    EXPECT_TRUE(log.WaitFor("[Client] Left out of the log", Verbosity_Debug, std::chrono::milliseconds(5000)));
    probe.Stop();
    EXPECT_EQ(log.Count("[Client] Left out of the log in the last second: 15 more messages of an unknown kind",
                        Verbosity_Debug),
              1u);
}

// Datagrams of mixed sizes, refused ones among them, queued before the loop first waits: each
// is handed over whole and in order from its own buffer, the refused ones are counted, and the
// receive calls are the batches the queue fills, the last one short (or, when the queue is a
// whole number of batches, one more call that finds it empty).
TEST(ReceiveLoop, AQueuedBurstIsTakenWholeAndInOrderInBatches)
{
    // One datagram of 60 KB among smaller ones: the largest burst then fits the receive queue
    // an unprivileged run gets on a stock system (SO_RCVBUF up to twice the default 208 KB
    // limit), which several 60 KB datagrams would overflow.
    const auto sizeOf = [](size_t i) -> size_t {
        const size_t sizes[] = {8, 200, 14870, 1500, 9};
        return i == 3 ? 60000 : sizes[i % 5];
    };
    struct Case {
        int good;
        int refusedEvery; // a refused datagram after every this many good ones
    };
    const int slots = static_cast<int>(LoopProbe::kSlots);
    const Case cases[] = {{3, 0}, {2 * slots + 5, 4}, {2 * slots, 0}, {slots - 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.good << " datagrams, refused every " << c.refusedEvery);
        LoopProbe probe;
        probe.GrowQueue();
        int queued = 0, refused = 0;
        for (int i = 0; i < c.good; ++i) {
            probe.SendSized(static_cast<uint32_t>(i), sizeOf(static_cast<size_t>(i)));
            ++queued;
            if (c.refusedEvery > 0 && (i + 1) % c.refusedEvery == 0) {
                probe.SendRefused();
                ++queued;
                ++refused;
            }
        }
        probe.Start(true);
        ASSERT_TRUE(probe.WaitFor(static_cast<size_t>(queued)));
        probe.Stop();
        ASSERT_EQ(probe.seen.size(), static_cast<size_t>(c.good));
        for (size_t i = 0; i < probe.seen.size(); ++i) {
            EXPECT_EQ(probe.seen[i].number, i);
            EXPECT_EQ(probe.seen[i].size, sizeOf(i));
            EXPECT_TRUE(probe.seen[i].intact) << "datagram " << i;
        }
        EXPECT_EQ(probe.Refused(), static_cast<uint64_t>(refused));
        EXPECT_EQ(probe.Wakeups(), 1u);
        EXPECT_EQ(probe.ReceiveCalls(), static_cast<uint64_t>(queued / slots + 1));
    }
}

// A steady stream wakes the loop once per datagram, and one receive call takes it.
TEST(ReceiveLoop, ADatagramPerWakeupCostsOneReceive)
{
    LoopProbe probe;
    probe.Start();
    constexpr int kDatagrams = 5;
    for (int i = 0; i < kDatagrams; ++i) {
        probe.Send(static_cast<uint32_t>(i), 1);
        ASSERT_TRUE(probe.WaitFor(static_cast<size_t>(i + 1)));
        // The loop is back in its wait before the next datagram: its receive ended the drain.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (probe.ReceiveCalls() < static_cast<uint64_t>(i + 1) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    probe.Stop();
    EXPECT_EQ(probe.Wakeups(), static_cast<uint64_t>(kDatagrams));
    EXPECT_EQ(probe.ReceiveCalls(), static_cast<uint64_t>(kDatagrams));
}

// What the kernel dropped for a full receive queue is still counted when datagrams are taken in
// batches: the count comes with the first datagram queued after the drops, and it is all that was
// sent and not taken.
TEST(ReceiveLoop, KernelDropsAreCountedWithBatchedReceives)
{
    LoopProbe probe;
    probe.ShrinkQueue();
    constexpr int kSent = 200;
    probe.Send(0, kSent); // far more than the queue holds
    probe.Start();
    ASSERT_TRUE(probe.WaitFor(1));
    // That first batch took all the queue held (far fewer than a ring's worth) before the loop
    // handled any of it; the next datagram, queued after the drops, carries the count.
    probe.Send(kSent, 1);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (probe.KernelDrops() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    probe.Stop();
    const uint64_t taken = probe.mTaken.load() - 1; // of the first kSent
    ASSERT_GT(taken, 0u);
    ASSERT_LT(taken, static_cast<uint64_t>(LoopProbe::kSlots));
    EXPECT_EQ(probe.KernelDrops(), kSent - taken);
}

// A reply that arrives behind other datagrams lands in a later buffer of the ring; the waiting
// request gets that reply's own bytes, not those of the first datagram of the batch.
TEST(ReceiveLoop, AReplyTakenLaterInABatchIsHandedOverWhole)
{
    LoopProbe probe;
    probe.AwaitTextReplyFromSender();
    for (int i = 0; i < 5; ++i)
        probe.SendMessage(tavlex::TVX_MESSAGESTRING, "note " + std::to_string(i) + " from the server");
    probe.SendMessage(tavlex::TVX_RESPONSE, "the answer");
    probe.StartCommandListener();
    ASSERT_TRUE(probe.WaitForReply());
    probe.Stop();
    EXPECT_EQ(probe.ReplyText(), "the answer");
    EXPECT_EQ(probe.Wakeups(), 1u); // all six came in one batch
}

// A loopback port where nothing listens: one a bound socket has just given back.
static uint16_t ClosedPort()
{
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = LoopProbe::LoopbackPort(0);
    bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

// The command socket is shared: a port-unreachable about another destination is read and let
// go (the awaited reply still ends the wait, and the loop does not keep waking on the report),
// while one about the awaited server's own port ends the wait without a reply.
TEST(ReceiveLoop, OnlyARefusalOfTheAwaitedServersPortEndsTheWait)
{
    LoopProbe probe;
    probe.AskForReports();
    const uint16_t closed = ClosedPort();
    probe.AwaitTextReplyFromSender();
    probe.StartCommandListener();
    probe.SendFromLoopTo(closed); // another destination than the server
    probe.SendFromLoopTo(closed);
    probe.SendMessage(tavlex::TVX_RESPONSE, "the answer");
    ASSERT_TRUE(probe.WaitForReply());
    EXPECT_EQ(probe.ReplyText(), "the answer");
    EXPECT_FALSE(probe.PortRefused());

    probe.AwaitTextReplyAt(closed);
    probe.SendFromLoopTo(closed);
    EXPECT_FALSE(probe.WaitForReply());
    EXPECT_TRUE(probe.PortRefused());
    // A later datagram is still taken: the reports left nothing behind in the socket.
    probe.AwaitTextReplyFromSender();
    probe.SendMessage(tavlex::TVX_RESPONSE, "still listening");
    ASSERT_TRUE(probe.WaitForReply());
    EXPECT_EQ(probe.ReplyText(), "still listening");
    probe.Stop();
    // Each report and datagram woke the loop at most once: it never spun on a socket in error.
    EXPECT_LE(probe.Wakeups(), 8u);
}
