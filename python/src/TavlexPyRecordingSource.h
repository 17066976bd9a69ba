// TavlexPyRecordingSource.h - the streamed frames of a recorded session, one at a time: the one
// place the module meets the recording reader of the simulator library.
#ifndef TAVLEX_PY_RECORDING_SOURCE_H
#define TAVLEX_PY_RECORDING_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "TavlexRecordedSession.h"

namespace tavlexpy {

class RecordingSource {
public:
    // Finds the session (server, host information, descriptions). False with a one-line reason.
    // A file cut inside its last record opens, with the cut in Damage().
    bool Open(const std::string& path, std::string& error);
    const tavlexsim::RecordedSession& Session() const { return mSession; }
    // Frames of the session the reader will hand out (at most).
    uint64_t FrameCount() const;
    // The next streamed frame's datagram (header and payload) and its receive time; false at
    // the end.
    bool Next(const uint8_t*& datagram, size_t& bytes, uint64_t& timeNanoseconds);
    // The byte offset of the file just past the last frame handed out.
    uint64_t Offset() const { return mFrames.Offset(); }
    // Where and how the file is cut or damaged, with its byte offset; empty when it is whole.
    const std::string& Damage() const { return mDamage; }
    // A failure while streaming (the file changed under the reader); empty when none.
    const std::string& Error() const { return mError; }

private:
    tavlexsim::RecordedSession mSession;
    tavlexsim::RecordedFrameReader mFrames;
    tavlexsim::RecordedFrame mFrame; // the one datagram held at a time
    std::string mDamage;
    std::string mError;
};

} // namespace tavlexpy

#endif // TAVLEX_PY_RECORDING_SOURCE_H
