// TavlexRecordedSession.h - a recorded session: what one server sent to one client, read back
// from a capture file. The replaying server and the offline decoder both start here.
//
// A session is found in one pass over the file and its frames are streamed in a second, so that
// memory does not grow with the recording:
//
//     RecordedSession session;
//     if (!LoadRecordedSession(path, session, error)) ...       // the server, descriptions, counts
//     RecordedFrameReader frames;
//     if (!frames.Open(session, error)) ...
//     for (RecordedFrame frame; frames.Next(frame);) ...        // each streamed frame, in order
//     if (!frames.Error().empty()) ...                          // the file changed under the reader
#ifndef TAVLEX_RECORDED_SESSION_H
#define TAVLEX_RECORDED_SESSION_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TavlexCaptureFile.h"

namespace tavlexsim {

// One streamed frame: the whole datagram as it was received (header and payload).
struct RecordedFrame {
    uint64_t timeNanoseconds = 0; // receive time, since 1970
    std::vector<uint8_t> datagram;
};

struct RecordedSession {
    std::string path;               // the file, read again by RecordedFrameReader
    uint32_t serverAddress = 0;     // network order: the sender of the first host information
    uint16_t serverCommandPort = 0; // host order: the port that host information came from
    std::vector<uint8_t> hostInfo;  // its payload, 264 or 279 bytes as recorded
    // Taken from it:
    std::string appName;
    std::array<uint8_t, 4> appVersion{};
    std::array<uint8_t, 4> protocolVersion{};
    uint64_t clockFrequency = 0; // 0 after the short form
    bool longHostInfo = false;
    bool hasDescriptions = false;
    std::vector<uint8_t> descriptions; // the payload of the first description set the server sent

    // The streamed frames of that server, counted (RecordedFrameReader reads them):
    uint64_t frameCount = 0;
    RecordedFrame firstFrame;           // answers a frame request before a replay has sent one
    uint64_t firstFrameTime = 0;        // receive times of the first and last frame
    uint64_t lastFrameTime = 0;
    // The median of the intervals between frames that advance; 0 when no time stamp advances.
    uint64_t frameIntervalNanoseconds = 0;
    uint64_t stalledIntervals = 0;    // frames whose stamps do not advance (StampAdvances)
    uint64_t advancedNanoseconds = 0; // the sum of the intervals that advance

    size_t otherDatagrams = 0; // every other datagram the capture holds
    CaptureCounts capture;     // what the reader passed over: other packets, fragments, cut packets
    uint64_t usableEnd = 0;    // byte offset past the last whole record: readers stop there
    std::string warning;       // a cut or damaged last record; empty when the file ended cleanly
};

// Loads a session from a capture file: reads the file through once (twice when the host
// information comes late), holding one record at a time. False with a one-line reason in
// `error` (without the file name) when the file is empty, no capture, holds no host
// information of this protocol, or no frames. `interrupted`, when given, is asked now and
// then; true ends the load (false, error "interrupted").
bool LoadRecordedSession(const std::string& path, RecordedSession& session, std::string& error,
                         const std::function<bool()>& interrupted = {});

// The longest time between two frames that a replay keeps: a server paused while recording is
// silent as long in the replay. A stamp further ahead than this is a recorder's clock set
// forward (by hours, by decades, or right again after a step back), not a pause to wait out.
constexpr uint64_t kLongestReplayedPauseNanoseconds = 60000000000ull;

// Whether a frame stamped `time` after one stamped `previousTime` sets the pace: it is later,
// by no more than the longest pause a replay keeps.
bool StampAdvances(uint64_t previousTime, uint64_t time);

// How a replay paces a session: a frame follows the one before it by the recorded interval, or,
// when its stamp does not advance (a stalled, stepped-back or leaping clock), by the stall
// interval: the recording's median interval, `fallback` when no stamp of it advances.
uint64_t StallInterval(const RecordedSession& session, uint64_t fallback);
uint64_t ReplayInterval(const RecordedSession& session, uint64_t previousTime, uint64_t time, uint64_t fallback);

// Streams the frames of a loaded session, in file order, one at a time.
class RecordedFrameReader {
public:
    // Opens the session's file again; false with a reason in `error`.
    bool Open(const RecordedSession& session, std::string& error);
    // The next frame (its datagram keeps its capacity); false at the end. The end is where
    // the load found it: a file that grew since is not read further.
    bool Next(RecordedFrame& frame);
    // Empty after a clean end; the reason when the file could no longer be read as it was loaded.
    const std::string& Error() const { return mError; }
    void SetInterruptCheck(std::function<bool()> interrupted) { mReader.SetInterruptCheck(std::move(interrupted)); }
    bool Interrupted() const { return mInterruptedRead; }
    // The byte offset of the file just past the last record read.
    uint64_t Offset() const { return mReader.Offset(); }

private:
    CaptureReader mReader;
    CapturedDatagram mDatagram;
    uint32_t mServerAddress = 0;
    uint16_t mServerCommandPort = 0;
    std::string mError;
    bool mInterruptedRead = false;
};

// Every streamed frame of a session at once: for tests and small files (memory grows with the
// recording; RecordedFrameReader does not). False with the reason in `error`.
bool ReadRecordedFrames(const RecordedSession& session, std::vector<RecordedFrame>& frames, std::string& error);

} // namespace tavlexsim

#endif // TAVLEX_RECORDED_SESSION_H
