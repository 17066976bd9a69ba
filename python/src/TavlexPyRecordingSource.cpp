// TavlexPyRecordingSource.cpp - over LoadRecordedSession.
#include "TavlexPyRecordingSource.h"

namespace tavlexpy {

bool RecordingSource::Open(const std::string& path, std::string& error)
{
    mNext = 0;
    mDamage.clear();
    mError.clear();
    return tavlexsim::LoadRecordedSession(path, mSession, error);
}

uint64_t RecordingSource::FrameCount() const { return mSession.frames.size(); }

bool RecordingSource::Next(const uint8_t*& datagram, size_t& bytes, uint64_t& timeNanoseconds)
{
    if (mNext >= mSession.frames.size()) {
        return false;
    }
    const tavlexsim::RecordedFrame& frame = mSession.frames[mNext++];
    datagram = frame.datagram.data();
    bytes = frame.datagram.size();
    timeNanoseconds = frame.timeNanoseconds;
    return true;
}

} // namespace tavlexpy
