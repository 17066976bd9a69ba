// RecordingFrames.h - the frames of a recording (`tavlex record`'s pcap), decoded in order, and
// its descriptions: the frame source of `tavlex export`. One frame is held at a time, so memory
// does not grow with the recording.
#ifndef TAVLEX_TOOL_RECORDING_FRAMES_H
#define TAVLEX_TOOL_RECORDING_FRAMES_H

#include <cstdint>
#include <memory>
#include <string>

#include "TavlexClient.h"
#include "TavlexRecordedSession.h"

namespace tavlextool {

class RecordingFrames {
public:
    RecordingFrames();
    ~RecordingFrames();
    RecordingFrames(const RecordingFrames&) = delete;
    RecordingFrames& operator=(const RecordingFrames&) = delete;

    // Reads the session of the file. False with a one-line reason (without the file name).
    bool Open(const std::string& path, std::string& error);
    // The recorded descriptions; null when the recording holds none (or they do not decode).
    const sDataDescriptions* Descriptions() const { return mDescriptions; }
    // The server's protocol carries rigid body flags (2.6 and later).
    bool BodyFlagsCarried() const;
    // The next frame that decodes; null at the end. Valid until the next call.
    const sFrameOfMocapData* Next();
    uint64_t Frames() const;      // streamed frames in the recording
    uint64_t Undecodable() const { return mUndecodable; }
    // The frame rate the receive times give (0 when they do not): for recordings whose frames'
    // own time stamps do not advance.
    double ReceiveRate() const;
    // What went wrong after Open, empty if nothing did.
    const std::string& Error() const { return mError; }

private:
    tavlexsim::RecordedSession mSession;
    tavlexsim::RecordedFrameReader mReader;
    tavlexsim::RecordedFrame mRecorded;
    sDataDescriptions* mDescriptions = nullptr;
    std::unique_ptr<sFrameOfMocapData> mFrame;
    uint64_t mUndecodable = 0;
    std::string mError;
};

} // namespace tavlextool

#endif // TAVLEX_TOOL_RECORDING_FRAMES_H
