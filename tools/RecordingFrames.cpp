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
    // A recording whose last record was cut (a recorder that did not end cleanly) is refused:
    // an export says what it holds or nothing.
    if (!mSession.warning.empty()) {
        error = mSession.warning;
        return false;
    }
    if (!mReader.Open(mSession, error)) {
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

uint64_t RecordingFrames::Frames() const { return mSession.frameCount; }

double RecordingFrames::ReceiveRate() const
{
    if (mSession.frameCount < 2 || mSession.lastFrameTime <= mSession.firstFrameTime) {
        return 0;
    }
    return static_cast<double>(mSession.frameCount - 1) * 1e9 /
           static_cast<double>(mSession.lastFrameTime - mSession.firstFrameTime);
}

const sFrameOfMocapData* RecordingFrames::Next()
{
    while (mReader.Next(mRecorded)) {
        const std::vector<uint8_t>& datagram = mRecorded.datagram;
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
    mError = mReader.Error();
    return nullptr;
}

} // namespace tavlextool
