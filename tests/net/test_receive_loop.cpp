// The receive loop every engine thread runs, on a loopback socket of its own: after one
// readiness wake-up it takes every datagram already queued, in arrival order, and a stop
// request ends it at once, also in the middle of such a drain.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../support/LogCapture.h"
#include "engine/ClientCore.h"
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
    void Start()
    {
        mThread = std::thread([this] {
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

private:
    void Take(size_t received, const sockaddr_in& /*sender*/)
    {
        if (received >= 4)
            numbers.push_back(tavlex::LoadU32(mDataReceivePacket.bytes));
        if (refuse)
            LogRefusal(tavlex::Refusal::UnknownMessage, Verbosity_Debug, "[Client] refused %zu", mTaken.load());
        if (++mTaken == stopAt)
            RequestStop(mStopReadData, mReadDataWake);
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
