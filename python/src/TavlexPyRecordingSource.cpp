// TavlexPyRecordingSource.cpp - over LoadRecordedSession and RecordedFrameReader: the session is
// found in one pass, its frames streamed in a second, one record held at a time.
#include "TavlexPyRecordingSource.h"

namespace tavlexpy {

bool RecordingSource::Open(const std::string& path, std::string& error)
{
    mDamage.clear();
    mError.clear();
    if (!tavlexsim::LoadRecordedSession(path, mSession, error)) {
        return false;
    }
    mDamage = mSession.warning;
    return mFrames.Open(mSession, error);
}

uint64_t RecordingSource::FrameCount() const { return mSession.frameCount; }

bool RecordingSource::Next(const uint8_t*& datagram, size_t& bytes, uint64_t& timeNanoseconds)
{
    if (!mFrames.Next(mFrame)) {
        mError = mFrames.Error();
        return false;
    }
    datagram = mFrame.datagram.data();
    bytes = mFrame.datagram.size();
    timeNanoseconds = mFrame.timeNanoseconds;
    return true;
}

} // namespace tavlexpy
