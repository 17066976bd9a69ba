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

// Stamps that never advance leave no pace to follow: frames are then a scene frame apart.
uint64_t SimServer::ReplayStallInterval() const
{
    return StallInterval(*mOptions.replay, static_cast<uint64_t>(1e9 / std::max(1.0, mOptions.frameRate)));
}

double SimServer::ReplayFrameRate() const
{
    const uint64_t median = mOptions.replay->frameIntervalNanoseconds;
    if (median == 0 || mOptions.replaySpeed <= 0.0)
        return FrameRate();
    return 1e9 / static_cast<double>(median) * mOptions.replaySpeed;
}

void SimServer::LogReplay() const
{
    if (!mOptions.replay)
        return;
    const RecordedSession& session = *mOptions.replay;
    // The span as the replay plays it: stalled or backward stamps count one interval each.
    const uint64_t stallInterval = ReplayStallInterval();
    const uint64_t span = session.advancedNanoseconds + session.stalledIntervals * stallInterval;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(span) / 1e9);
    char speed[32];
    std::snprintf(speed, sizeof speed, "%g", mOptions.replaySpeed);
    Log("tavlex-sim: replaying " + std::to_string(session.frameCount) + " frames (" + seconds + " s) of " +
        session.appName + " " + VersionText(session.appVersion) + ", protocol " +
        std::to_string(session.protocolVersion[0]) + "." + std::to_string(session.protocolVersion[1]) +
        ", recorded from " + AddressText(session.serverAddress) + ":" + std::to_string(session.serverCommandPort) +
        "; speed " + (mOptions.replaySpeed > 0.0 ? std::string(speed) : std::string("as fast as possible")) +
        (mOptions.replayLoop ? ", looping" : "") + "; starts when a client is ready");
    if (session.stalledIntervals > 0 && mOptions.replaySpeed > 0.0) {
        char interval[32];
        std::snprintf(interval, sizeof interval, "%.3f", static_cast<double>(stallInterval) / 1e6);
        Log("tavlex-sim: " + std::to_string(session.stalledIntervals) +
            " frames are stamped no later than the frame before them, or more than a minute after it; each "
            "follows it by " + interval + " ms (" +
            (session.frameIntervalNanoseconds > 0 ? "the recording's median interval" : "the scene's frame rate") +
            ")");
    }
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
    std::vector<uint8_t> frame;
    {
        std::lock_guard<std::mutex> lock(mReplayFrameMutex);
        frame = mReplayLastFrame;
    }
    SendDatagram(mCommandSocket, frame.data(), frame.size(), address, port);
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
    const RecordedSession& session = *mOptions.replay;
    const double speed = mOptions.replaySpeed;

    // Sleeps until `until` (forever for max()) or a wake; false when stopping.
    auto waitUntil = [&](Clock::time_point until) {
        WaitForStreamWake(until);
        return !mStop;
    };
    // Ends the replay with a line saying why.
    auto finish = [&](const std::string& why) {
        mReplayFinished = true;
        Log("tavlex-sim: replay finished, " + std::to_string(mReplayFramesSent.load()) + " frames sent" + why);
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

    // Frames are read from the file as they are sent; a loop opens it again.
    RecordedFrameReader reader;
    std::string error;
    if (!reader.Open(session, error)) {
        finish(": " + session.path + ": " + error);
        return;
    }
    RecordedFrame frame;
    bool haveFrame = reader.Next(frame);
    uint64_t offset = 0;           // of the frame in hand from the first, as the replay paces it
    uint64_t previousTime = frame.timeNanoseconds;
    bool wasPaused = false;
    while (!mStop) {
        if (!haveFrame) {
            if (!reader.Error().empty()) {
                finish(": " + session.path + ": " + reader.Error());
                return;
            }
            if (!mOptions.replayLoop) {
                finish("");
                return;
            }
            // The next lap's first frame follows the last as a frame follows a frame.
            if (!reader.Open(session, error) || !(haveFrame = reader.Next(frame))) {
                finish(": " + session.path + ": " + (error.empty() ? reader.Error() : error));
                return;
            }
            offset += ReplayStallInterval();
            previousTime = frame.timeNanoseconds;
        }
        const Clock::time_point now = Clock::now();
        if (mPaused) {
            wasPaused = true;
            waitUntil(Clock::time_point::max());
            continue;
        }
        if (wasPaused && speed > 0.0) // the frame that was next when paused is due now
            base = now - Scaled(offset, speed);
        wasPaused = false;
        if (speed > 0.0) {
            const Clock::time_point due = base + Scaled(offset, speed);
            if (now < due) {
                waitUntil(due);
                continue;
            }
        }
        if (!Faults().silent)
            SendFrameDatagram(frame.datagram, false);
        {
            std::lock_guard<std::mutex> lock(mReplayFrameMutex);
            mReplayLastFrame.assign(frame.datagram.begin(), frame.datagram.end());
        }
        ++mReplayFramesSent;
        haveFrame = reader.Next(frame);
        if (haveFrame) {
            offset += ReplayInterval(session, previousTime, frame.timeNanoseconds, ReplayStallInterval());
            previousTime = frame.timeNanoseconds;
        }
    }
}

} // namespace tavlexsim
