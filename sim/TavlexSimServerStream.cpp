// TavlexSimServerStream.cpp - the simulated server's data channel: the stream thread, one frame
// at a time, with the stream's faults applied.
#include "TavlexSimServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include "wire/TavlexPacket.h"
#include "TavlexSimAddressText.h"
#include "TavlexValidationKey.h"
#include "wire/TavlexWire.h"
#include "wire/TeaLite.h"

namespace tavlexsim {

namespace {

using Clock = std::chrono::steady_clock;
// Reached when rate times delay exceeds it: at 1000 frames per second, all delayed by 5000 ms, the
// queue is full after about 4.1 seconds.
constexpr size_t kMaxDelayedFrames = 4096;

} // namespace

// ---- Data channel ----------------------------------------------------------------------------

void SimServer::SendFrameDatagram(const std::vector<uint8_t>& datagram, bool secondSource)
{
    const int socket = secondSource && mSecondSocket >= 0 ? mSecondSocket : mDataSocket;
    // The switch is read at sending time, so a delayed frame follows the setting in force when it
    // leaves. A multicast frame counts as one datagram sent, while by unicast three live clients
    // add three.
    if (mOptions.multicast && !Faults().multicastLost) {
        if (SendDatagram(socket, datagram.data(), datagram.size(), mGroupAddress, mOptions.dataPort))
            ++mFramesSent;
        return;
    }
    // The live clients are copied so that no lock is held while sending. Callers must not hold
    // mStateMutex, which is locked here.
    std::vector<Peer> clients;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        clients = LivePeers(mUnicastClients, Clock::now());
    }
    for (const Peer& p : clients)
        if (SendDatagram(socket, datagram.data(), datagram.size(), p.address, p.port))
            ++mFramesSent;
}

void SimServer::StreamOneFrame(Clock::time_point now)
{
    std::mt19937& random = mRandom;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // One copy of the switches serves the whole frame, so a change made meanwhile cannot apply
    // halfway.
    SimFaults faults = Faults();

    std::vector<uint8_t>& datagram = mStreamBuffer;
    // The previous frame shrank the buffer to its own size; it needs full room again before
    // encoding.
    datagram.resize(tavlex::kPacketHeaderBytes + kMaxPayloadBytes);
    int32_t number;
    size_t bytes;
    {
        std::lock_guard<std::mutex> lock(mSceneMutex);
        // The index advances before any fault is applied, so a silent or dropped frame still uses
        // up its number and leaves a gap in the sequence.
        mWorld->FillFrame(mNextIndex++, mStreamFrame);
        number = mStreamFrame.frameNumber;
    }
    bytes = EncodeFrameInto(mStreamFrame, mOptions.protocol, datagram.data() + tavlex::kPacketHeaderBytes,
                            kMaxPayloadBytes);
    ++mFramesProduced;
    if (faults.silent)
        return;
    if (bytes == 0) {
        Log("tavlex-sim: frame " + std::to_string(number) + " does not fit one packet");
        return;
    }
    // The draw lies in [0, 1), so a fraction of 1.0 drops every frame and 0.5 about half of them.
    if (faults.dropFraction > 0.0 && unit(random) < faults.dropFraction) {
        ++mFramesDropped;
        return;
    }
    datagram.resize(tavlex::kPacketHeaderBytes + bytes);
    tavlex::StoreU16(datagram.data(), tavlex::TVX_FRAME);
    // The length field counts the payload alone, without the header.
    tavlex::StoreU16(datagram.data() + 2, static_cast<uint16_t>(bytes));

    // A malformed frame goes on through the steps below, so it may also come from the second
    // source and be late.
    if (faults.malformed != MalformedFrame::None && unit(random) < faults.malformedFraction) {
        ++mFramesMalformed;
        const size_t half = bytes / 2;
        switch (faults.malformed) {
        case MalformedFrame::Truncated:
            datagram.resize(tavlex::kPacketHeaderBytes + half);
            tavlex::StoreU16(datagram.data() + 2, static_cast<uint16_t>(half));
            break;
        case MalformedFrame::BadCount:
            // The count sits behind the first four payload bytes; all bits set read as -1 in a
            // signed field.
            tavlex::StoreU32(datagram.data() + tavlex::kPacketHeaderBytes + 4, 0xFFFFFFFFu);
            break;
        case MalformedFrame::NDataBytesTooLarge:
            // Only the datagram is cut: with a 1000-byte payload the header still says 1000 while
            // 500 bytes follow.
            datagram.resize(tavlex::kPacketHeaderBytes + half);
            break;
        case MalformedFrame::None:
            break;
        }
    }

    const bool second = faults.secondSourceFraction > 0.0 && unit(random) < faults.secondSourceFraction;
    if (second)
        ++mFramesFromSecondSource;

    if (faults.delayFraction > 0.0 && unit(random) < faults.delayFraction) {
        ++mFramesDelayed;
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (mDelayed.size() >= kMaxDelayedFrames) {
            ++mFramesDropped; // a long delay at a high rate would hold without bound
            return;
        }
        // The datagram is copied because mStreamBuffer is overwritten by the next frame.
        mDelayed.push_back(
            DelayedFrame{now + std::chrono::milliseconds(std::max(0, faults.delayMilliseconds)), datagram, second});
        return;
    }
    SendFrameDatagram(datagram, second);
}

void SimServer::StreamThreadProc()
{
    // Fine timer slack so that kHz rates are paced closely.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    Clock::duration period{};
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / mFrameRate));
    }
    // Frame index 0 of the world that Start made is due at the moment it was anchored to.
    Clock::time_point next = mAnchorTime;
    bool wasPaused = mPaused;
    while (!mStop) {
        const Clock::time_point now = Clock::now();
        bool rateChanged;
        {
            std::lock_guard<std::mutex> lock(mStateMutex);
            // The flag is taken and cleared under the lock that guards the rate, so a change made
            // later sets it again for the next pass.
            rateChanged = mRateChanged;
            mRateChanged = false;
            if (rateChanged)
                period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / mFrameRate));
        }
        const bool paused = mPaused;
        // Reanchor locks mStateMutex itself, so it runs after the block above has released it. A
        // new rate starts a new run of frames, while a resume keeps the index; either way the next
        // frame is due now, matching the host clock just set.
        if (rateChanged || (wasPaused && !paused)) {
            Reanchor(now, rateChanged);
            next = now;
        }
        wasPaused = paused;

        // Delayed frames whose time has come.
        std::vector<DelayedFrame> due;
        Clock::time_point earliest = Clock::time_point::max();
        {
            // Due frames are only moved out here and sent after the lock is released, since
            // SendFrameDatagram locks the same non-recursive mutex. This happens while paused too.
            std::lock_guard<std::mutex> lock(mStateMutex);
            for (auto it = mDelayed.begin(); it != mDelayed.end();) {
                if (it->due <= now) {
                    due.push_back(std::move(*it));
                    it = mDelayed.erase(it);
                } else {
                    earliest = std::min(earliest, it->due);
                    ++it;
                }
            }
        }
        for (const DelayedFrame& d : due)
            SendFrameDatagram(d.datagram, d.secondSource);

        if (!paused && now >= next) {
            StreamOneFrame(now);
            // Adding to the due time, not to the current time, keeps small delays from
            // accumulating into a slower rate.
            next += period;
            // After a stall the frames that were due are lost, as on a live system: the stream
            // goes on with the frame of the current time instead of a burst of late ones.
            const Clock::duration late = now - next;
            // The limit is the larger of 100 ms and ten periods: 100 ms at 120 Hz, but 200 ms at
            // 50 Hz. Shorter delays are caught up frame by frame.
            if (late > std::max<Clock::duration>(std::chrono::milliseconds(100), 10 * period)) {
                // At 100 Hz, being 255 ms late gives 25 skipped frames; the due time moves on by
                // 250 ms and stays 5 ms behind, so the next frame goes out at once.
                const auto skipped = static_cast<uint64_t>(late / period);
                {
                    std::lock_guard<std::mutex> lock(mSceneMutex);
                    mNextIndex += skipped;
                }
                next += static_cast<Clock::duration::rep>(skipped) * period;
            }
            // Going round again without waiting still checks for a stop, a new rate and delayed
            // frames between any two frames.
            continue;
        }

        // While paused, only a delayed frame or the wake event ends the wait.
        WaitForStreamWake(std::min(paused ? Clock::time_point::max() : next, earliest));
    }
}

void SimServer::WaitForStreamWake(Clock::time_point until)
{
    timespec timeout{};
    timespec* timeoutPointer = nullptr;
    if (until != Clock::time_point::max()) {
        // A time already past gives a zero timeout. Nanoseconds matter because at 20000 frames per
        // second the period is just 50 microseconds.
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(Clock::duration::zero(), until - Clock::now()));
        timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
        timeout.tv_nsec = static_cast<long>(wait.count() % 1000000000);
        timeoutPointer = &timeout;
    }
    pollfd fd{mStreamWakeFd, POLLIN, 0};
    if (ppoll(&fd, 1, timeoutPointer, nullptr) > 0) {
        uint64_t value = 0;
        // Without this read the descriptor would stay readable and each later wait would return at
        // once. The value says nothing about the cause, so the caller checks its flags again.
        ssize_t ignored = read(mStreamWakeFd, &value, sizeof value);
        (void)ignored;
    }
}

} // namespace tavlexsim
