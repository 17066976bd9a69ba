// RecordingFrames.cpp - a recording's frames, decoded one at a time.
#include "RecordingFrames.h"

#include <cstring>

namespace tavlextool {

RecordingFrames::RecordingFrames() : mFrame(new sFrameOfMocapData())
{
    std::memset(static_cast<void*>(mFrame.get()), 0, sizeof *mFrame);
}

RecordingFrames::~RecordingFrames()
{
    TavlexClient::FreeFrame(mFrame.get());
    TavlexClient::FreeDescriptions(mDescriptions);
}

bool RecordingFrames::Open(const std::string& path, std::string& error)
{
    if (!tavlexsim::LoadRecordedSession(path, mSession, error)) {
        return false;
    }
    if (mSession.hasDescriptions &&
        TavlexClient::DecodeDataDescriptions(mSession.descriptions.data(), static_cast<int>(mSession.descriptions.size()),
                                             mSession.protocolVersion.data(), &mDescriptions) != ResultCode_OK) {
        mDescriptions = nullptr;
    }
    return true;
}

bool RecordingFrames::BodyFlagsCarried() const
{
    const auto& v = mSession.protocolVersion;
    return v[0] > 2 || (v[0] == 2 && v[1] > 5);
}

uint64_t RecordingFrames::Frames() const { return mSession.frames.size(); }

double RecordingFrames::ReceiveRate() const
{
    const auto& frames = mSession.frames;
    if (frames.size() < 2 || frames.back().timeNanoseconds <= frames.front().timeNanoseconds) {
        return 0;
    }
    return static_cast<double>(frames.size() - 1) * 1e9 /
           static_cast<double>(frames.back().timeNanoseconds - frames.front().timeNanoseconds);
}

const sFrameOfMocapData* RecordingFrames::Next()
{
    while (mNext < mSession.frames.size()) {
        const std::vector<uint8_t>& datagram = mSession.frames[mNext++].datagram;
        // The payload as its header counts it (a recording keeps checked datagrams only).
        const int payloadBytes = datagram[2] | (datagram[3] << 8);
        // The decode replaces every field a frame uses; what the last one owned goes first.
        TavlexClient::FreeFrame(mFrame.get());
        if (TavlexClient::DecodeFrame(datagram.data() + 4, payloadBytes, mSession.protocolVersion.data(),
                                      mFrame.get()) == ResultCode_OK) {
            return mFrame.get();
        }
        ++mUndecodable;
    }
    return nullptr;
}

} // namespace tavlextool
