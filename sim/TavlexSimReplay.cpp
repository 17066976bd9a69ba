// TavlexSimReplay.cpp - the simulated server playing a recorded session: the recorded host
// information and frames, sent byte for byte, at the recorded pace.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "TavlexSimServer.h"
#include "TavlexSimAddressText.h"
#include "wire/TavlexPacket.h"
#include "wire/TavlexWire.h"

namespace tavlexsim {

namespace {

using Clock = std::chrono::steady_clock;

std::string VersionText(const std::array<uint8_t, 4>& v)
{
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
}

Clock::duration Scaled(uint64_t nanoseconds, double speed)
{
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::nano>(static_cast<double>(nanoseconds) / speed));
}

} // namespace

void SimServer::LogReplay() const
{
    if (!mOptions.replay)
        return;
    const RecordedSession& session = *mOptions.replay;
    const uint64_t span = session.frames.back().timeNanoseconds - session.frames.front().timeNanoseconds;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(span) / 1e9);
    char speed[32];
    std::snprintf(speed, sizeof speed, "%g", mOptions.replaySpeed);
    Log("tavlex-sim: replaying " + std::to_string(session.frames.size()) + " frames (" + seconds + " s) of " +
        session.appName + " " + VersionText(session.appVersion) + ", protocol " +
        std::to_string(session.protocolVersion[0]) + "." + std::to_string(session.protocolVersion[1]) +
        ", recorded from " + AddressText(session.serverAddress) + ":" + std::to_string(session.serverCommandPort) +
        "; speed " + (mOptions.replaySpeed > 0.0 ? std::string(speed) : std::string("as fast as possible")) +
        (mOptions.replayLoop ? ", looping" : "") + "; starts when a client is ready");
}

void SimServer::SendReplayHostInfo(uint32_t address, uint16_t port)
{
    // The recorded payload as it was; only the connection fields of the long form are this
    // server's own, since a client follows them to the group and port that carry the stream.
    std::vector<uint8_t> payload = mOptions.replay->hostInfo;
    if (payload.size() == tavlex::kHostInfoLongBytes) {
        tavlex::WireWriter writer(payload.data() + 272, payload.size() - 272);
        writer.PutU16(mOptions.dataPort);
        writer.PutU8(mOptions.multicast ? 1 : 0);
        writer.PutBytes(&mGroupAddress, 4); // octets in network order
    }
    SendTo(mCommandSocket, tavlex::TVX_HOSTINFO, payload.data(), payload.size(), address, port);
}

void SimServer::SendReplayFrameReply(uint32_t address, uint16_t port)
{
    const std::vector<RecordedFrame>& frames = mOptions.replay->frames;
    const size_t index = std::min(mReplayLastIndex.load(), frames.size() - 1);
    SendDatagram(mCommandSocket, frames[index].datagram.data(), frames[index].datagram.size(), address, port);
}

void SimServer::ReplayClientReady(Clock::time_point at)
{
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        if (mReplayStarted)
            return;
        mReplayStarted = true;
        mReplayStart = at;
    }
    Wake();
}

void SimServer::ReplayThreadProc()
{
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    const std::vector<RecordedFrame>& frames = mOptions.replay->frames;
    const double speed = mOptions.replaySpeed;
    const uint64_t firstTime = frames.front().timeNanoseconds;
    // Offset of each frame from the first; a clock step backwards in the file counts as 0.
    auto offsetOf = [&](size_t i) {
        return frames[i].timeNanoseconds > firstTime ? frames[i].timeNanoseconds - firstTime : 0;
    };
    // One lap of a loop: the recording plus one mean frame interval, so the first frame of the
    // next lap follows the last as a frame follows a frame.
    const uint64_t span = offsetOf(frames.size() - 1);
    const uint64_t lap = span + (frames.size() > 1 ? span / (frames.size() - 1) : 10000000u);

    // Sleeps until `until` (forever for max()) or a wake; false when stopping.
    auto waitUntil = [&](Clock::time_point until) {
        timespec timeout{};
        timespec* timeoutPointer = nullptr;
        if (until != Clock::time_point::max()) {
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::max(Clock::duration::zero(), until - Clock::now()));
            timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
            timeout.tv_nsec = static_cast<long>(wait.count() % 1000000000);
            timeoutPointer = &timeout;
        }
        pollfd fd{mStreamWakeFd, POLLIN, 0};
        if (ppoll(&fd, 1, timeoutPointer, nullptr) > 0) {
            uint64_t value = 0;
            ssize_t ignored = read(mStreamWakeFd, &value, sizeof value);
            (void)ignored;
        }
        return !mStop;
    };

    // Until the first client is ready.
    Clock::time_point base;
    for (;;) {
        if (mStop)
            return;
        bool started;
        {
            std::lock_guard<std::mutex> lock(mStateMutex);
            started = mReplayStarted;
            base = mReplayStart;
        }
        if (started && Clock::now() >= base)
            break;
        if (!waitUntil(started ? base : Clock::time_point::max()))
            return;
    }

    size_t index = 0;
    bool wasPaused = false;
    while (!mStop) {
        const Clock::time_point now = Clock::now();
        const bool paused = mPaused;
        if (paused) {
            wasPaused = true;
            waitUntil(Clock::time_point::max());
            continue;
        }
        if (wasPaused && speed > 0.0) // the frame that was next when paused is due now
            base = now - Scaled(offsetOf(index), speed);
        wasPaused = false;
        if (speed > 0.0) {
            const Clock::time_point due = base + Scaled(offsetOf(index), speed);
            if (now < due) {
                waitUntil(due);
                continue;
            }
        }
        if (!Faults().silent)
            SendFrameDatagram(frames[index].datagram, false);
        mReplayLastIndex = index;
        ++mReplayFramesSent;
        if (++index == frames.size()) {
            if (!mOptions.replayLoop) {
                mReplayFinished = true;
                Log("tavlex-sim: replay finished, " + std::to_string(mReplayFramesSent.load()) + " frames sent");
                return;
            }
            index = 0;
            if (speed > 0.0)
                base += Scaled(lap, speed);
        }
    }
}

} // namespace tavlexsim
