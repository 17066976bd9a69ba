// TavlexSimServerScene.cpp - the simulated server's scene: the world that makes its frames, their
// numbers and payloads, and the re-anchoring of the host clock when the rate changes.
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

} // namespace

// ---- Scene -------------------------------------------------------------------------------------

SimWorldConfig SimServer::SceneConfig() const
{
    std::lock_guard<std::mutex> lock(mSceneMutex);
    return mWorld ? mWorld->config() : mOptions.scene;
}

int32_t SimServer::NextFrameNumber() const
{
    std::lock_guard<std::mutex> lock(mSceneMutex);
    const int32_t first = mWorld ? mWorld->config().firstFrameNumber : mOptions.scene.firstFrameNumber;
    return static_cast<int32_t>(static_cast<uint32_t>(first) + static_cast<uint32_t>(mNextIndex));
}

int32_t SimServer::LastFrameNumber() const
{
    std::lock_guard<std::mutex> lock(mSceneMutex);
    const int32_t first = mWorld ? mWorld->config().firstFrameNumber : mOptions.scene.firstFrameNumber;
    return static_cast<int32_t>(static_cast<uint32_t>(first) + static_cast<uint32_t>(mNextIndex ? mNextIndex - 1 : 0));
}

std::vector<uint8_t> SimServer::FramePayload(int32_t frameNumber) const
{
    SimFrame frame;
    {
        std::lock_guard<std::mutex> lock(mSceneMutex);
        if (!mWorld)
            return {};
        const uint32_t index =
            static_cast<uint32_t>(frameNumber) - static_cast<uint32_t>(mWorld->config().firstFrameNumber);
        frame = mWorld->FrameAt(index);
    }
    return EncodeFrame(frame, mOptions.protocol);
}

std::vector<uint8_t> SimServer::DescriptionsPayload() const
{
    std::lock_guard<std::mutex> lock(mSceneMutex);
    if (!mWorld)
        return EncodeDescriptions(SimWorld(mOptions.scene).Descriptions(), mOptions.protocol);
    return EncodeDescriptions(mWorld->Descriptions(), mOptions.protocol);
}

void SimServer::Reanchor(Clock::time_point now, bool restartAtNextFrame)
{
    double rate;
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        rate = mFrameRate;
    }
    std::lock_guard<std::mutex> lock(mSceneMutex);
    SimWorldConfig config = mWorld ? mWorld->config() : mOptions.scene;
    if (restartAtNextFrame && mWorld) {
        // A new rate starts a new run of frames, numbered on from the last one, with the motion,
        // timestamp and timecode carried on from where they were.
        config.firstFrameNumber =
            static_cast<int32_t>(static_cast<uint32_t>(config.firstFrameNumber) + static_cast<uint32_t>(mNextIndex));
        config.startSeconds += static_cast<double>(mNextIndex) / config.frameRate;
        mNextIndex = 0;
    }
    config.frameRate = rate;
    // Place the host clock so that the next frame's transmit time is now.
    config.firstHostTicks = 0;
    const uint64_t offset = SimWorld(config).FrameAt(mNextIndex).hostTimestamps[2];
    const uint64_t ticks = HostClockAt(now);
    config.firstHostTicks = ticks > offset ? ticks - offset : 0;
    mWorld = std::make_unique<SimWorld>(config);
}

} // namespace tavlexsim
