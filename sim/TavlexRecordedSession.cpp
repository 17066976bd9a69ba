// TavlexRecordedSession.cpp - picks a session out of the UDP datagrams of a capture.
#include "TavlexRecordedSession.h"

#include <arpa/inet.h>

#include <algorithm>
#include <random>

#include "TavlexSimAddressText.h"
#include "wire/TavlexPacket.h"

namespace tavlexsim {

namespace {

// A bare header check is not enough: the payload must also reach the short form's length, because
// TakeHostInfo reads it without checking again.
bool IsHostInfo(const CapturedDatagram& d)
{
    tavlex::PacketView view;
    return tavlex::ParseDatagram(d.bytes.data(), d.bytes.size(), view) == tavlex::DatagramCheck::Ok &&
           view.iMessage == tavlex::TVX_HOSTINFO && view.nDataBytes >= tavlex::kHostInfoShortBytes;
}

// Other also covers traffic of other senders, malformed datagrams and the server's replies to
// frame requests; the load counts these and the frame reader skips them.
enum class DatagramKind { StreamedFrame, Descriptions, Other };

// What a datagram is to the session of the server at `server`:`commandPort`. From the command
// port a frame answers a frame request; the stream comes from any other port of the server.
DatagramKind Classify(const CapturedDatagram& d, uint32_t server, uint16_t commandPort, tavlex::PacketView& view)
{
    if (d.sourceAddress != server ||
        tavlex::ParseDatagram(d.bytes.data(), d.bytes.size(), view) != tavlex::DatagramCheck::Ok)
        return DatagramKind::Other;
    // Tested before the port is looked at, so descriptions count whether they come from the
    // command port or another one.
    if (view.iMessage == tavlex::TVX_DESCRIPTIONS)
        return DatagramKind::Descriptions;
    if (view.iMessage == tavlex::TVX_FRAME && d.sourcePort != commandPort)
        return DatagramKind::StreamedFrame;
    return DatagramKind::Other;
}

// Expects a datagram that IsHostInfo has accepted, which is why the parse result is not tested
// here. The payload is copied into the session because the caller reads the next record into the
// same datagram.
void TakeHostInfo(const CapturedDatagram& d, RecordedSession& session)
{
    session.serverAddress = d.sourceAddress;
    session.serverCommandPort = d.sourcePort;
    tavlex::PacketView view;
    tavlex::ParseDatagram(d.bytes.data(), d.bytes.size(), view);
    session.hostInfo.assign(view.payload, view.payload + view.nDataBytes);
    sServerDescription description{};
    tavlex::ReadHostInfo(view.payload, view.nDataBytes, description);
    session.appName = description.hostApp;
    for (int i = 0; i < 4; ++i) {
        session.appVersion[i] = description.hostVersion[i];
        session.protocolVersion[i] = description.protocolVersion[i];
    }
    session.clockFrequency = description.clockFrequency;
    // Only the exact long length counts as long; the replay relies on that size when it overwrites
    // the connection fields at the payload's end.
    session.longHostInfo = view.nDataBytes == tavlex::kHostInfoLongBytes;
}

// The median of the intervals seen, from a fixed-size sample of them: a recording of any length
// costs the same few kilobytes, and the same file always gives the same figure.
class IntervalMedian {
public:
    void Add(uint64_t interval)
    {
        // Counted before the draw below, so that the current interval is among the candidates.
        ++mSeen;
        if (mSample.size() < kSampleSize) {
            mSample.push_back(interval);
            return;
        }
        // Reservoir sampling: each interval seen so far is equally likely to be in the sample. The
        // 8193rd draws a slot from 0 to 8192 and is dropped only when it draws 8192; the later an
        // interval comes, the less often it replaces one.
        const uint64_t slot = std::uniform_int_distribution<uint64_t>(0, mSeen - 1)(mRandom);
        if (slot < kSampleSize)
            mSample[slot] = interval;
    }
    uint64_t Median()
    {
        if (mSample.empty())
            return 0;
        // For an even count this is the upper of the two middle values: of 10, 20, 30 and 40 it
        // gives 30. The result is therefore an interval that was really seen, not an average.
        auto middle = mSample.begin() + static_cast<std::ptrdiff_t>(mSample.size() / 2);
        // A partial sort is enough to put the middle value in place; it reorders the sample, so
        // Median cannot be const.
        std::nth_element(mSample.begin(), middle, mSample.end());
        return *middle;
    }

private:
    static constexpr size_t kSampleSize = 8192;
    std::vector<uint64_t> mSample;
    uint64_t mSeen = 0;
    std::minstd_rand mRandom{12345};
};

// Reads the counts from session.capture, so callers must store the reader's counts there first.
std::string PassedOver(const RecordedSession& session, uint64_t datagrams)
{
    const CaptureCounts& c = session.capture;
    std::string text = std::to_string(datagrams) + " UDP datagrams, " + std::to_string(c.otherPackets) +
                       " other packets";
    if (c.fragments)
        text += ", " + std::to_string(c.fragments) + " IPv4 fragments";
    if (c.cutWhenCaptured)
        text += ", " + std::to_string(c.cutWhenCaptured) + " packets cut short when captured";
    return text;
}

} // namespace

bool LoadRecordedSession(const std::string& path, RecordedSession& session, std::string& error,
                         const std::function<bool()>& interrupted)
{
    session = RecordedSession{};
    session.path = path;
    CaptureReader reader;
    reader.SetInterruptCheck(interrupted);
    if (reader.Open(path, error) != CaptureError::None)
        return false;

    // The server is whoever sent the first host information: a datagram whose header checks and
    // whose payload can hold it. Usually the first datagram; what came before it is read again.
    CapturedDatagram d;
    CaptureRead read;
    uint64_t before = 0;
    bool found = false;
    // The break on success leaves `read` at Datagram, so the checks after the loop can tell a find
    // from an interruption, a damaged record or the end.
    while ((read = reader.Next(d)) == CaptureRead::Datagram) {
        if (IsHostInfo(d)) {
            TakeHostInfo(d, session);
            found = true;
            break;
        }
        ++before;
    }
    // Comes before the test of `found`, or an interrupted search would be reported as a file
    // without host information.
    if (read == CaptureRead::Interrupted) {
        error = "interrupted";
        return false;
    }
    if (!found) {
        session.capture = reader.Counts();
        error = "holds no host information of a Tavlex server (" + PassedOver(session, reader.Counts().datagrams) +
                ")" + (read == CaptureRead::Damaged ? "; " + reader.Warning() : std::string()) +
                ": not a recorded session";
        return false;
    }
    if (session.protocolVersion[0] == 0) {
        error = "its host information gives no protocol version (major version 0)";
        return false;
    }
    // Datagrams ahead of the host information could not be classified while the server was
    // unknown. If it came third, `before` is 2 and the file is opened again; the second pass then
    // counts the host information as Other, so otherDatagrams includes it either way.
    if (before == 0) {
        ++session.otherDatagrams; // the host information itself; reading goes on from there
    } else if (reader.Open(path, error) != CaptureError::None) {
        return false;
    }

    IntervalMedian intervals;
    uint64_t previousTime = 0;
    while ((read = reader.Next(d)) == CaptureRead::Datagram) {
        tavlex::PacketView view;
        switch (Classify(d, session.serverAddress, session.serverCommandPort, view)) {
        case DatagramKind::Descriptions:
            if (!session.hasDescriptions) {
                session.hasDescriptions = true;
                session.descriptions.assign(view.payload, view.payload + view.nDataBytes);
            } else {
                ++session.otherDatagrams;
            }
            break;
        case DatagramKind::StreamedFrame:
            // The first frame has no predecessor, so n frames give n - 1 intervals, each either
            // advancing or stalled.
            if (session.frameCount == 0) {
                session.firstFrame = RecordedFrame{d.timeNanoseconds, d.bytes};
                session.firstFrameTime = d.timeNanoseconds;
            } else if (StampAdvances(previousTime, d.timeNanoseconds)) {
                intervals.Add(d.timeNanoseconds - previousTime);
                session.advancedNanoseconds += d.timeNanoseconds - previousTime;
            } else {
                ++session.stalledIntervals;
            }
            // Updated after a stalled frame too, so a clock that stepped back costs one stall
            // only: stamps of 100, 40 and 50 ms give one stalled interval, then one of 10 ms.
            previousTime = d.timeNanoseconds;
            session.lastFrameTime = d.timeNanoseconds;
            ++session.frameCount;
            break;
        case DatagramKind::Other:
            ++session.otherDatagrams;
            break;
        }
    }
    if (read == CaptureRead::Interrupted) {
        error = "interrupted";
        return false;
    }
    session.capture = reader.Counts();
    // RecordedFrameReader stops at this offset, so a later pass covers the same records as this
    // one.
    session.usableEnd = reader.Offset();
    // Damage does not fail the load: the frames before it stay usable, and the warning tells the
    // user.
    if (read == CaptureRead::Damaged)
        session.warning = reader.Warning();
    session.frameIntervalNanoseconds = intervals.Median();
    if (session.frameCount == 0) {
        error = "holds no frames streamed by the server at " + AddressText(session.serverAddress) + ":" +
                std::to_string(session.serverCommandPort) + " (" + PassedOver(session, session.capture.datagrams) +
                ")" + (session.warning.empty() ? std::string() : "; " + session.warning);
        return false;
    }
    return true;
}

bool StampAdvances(uint64_t previousTime, uint64_t time)
{
    // The order matters: the subtraction is unsigned and would wrap to a huge value for an earlier
    // stamp. A gap of exactly 60 s still advances.
    return time > previousTime && time - previousTime <= kLongestReplayedPauseNanoseconds;
}

uint64_t StallInterval(const RecordedSession& session, uint64_t fallback)
{
    return session.frameIntervalNanoseconds > 0 ? session.frameIntervalNanoseconds : fallback;
}

// With a median of 10 ms, a frame 12 ms after the last one waits 12 ms, while one with an equal
// stamp or one two minutes ahead waits 10 ms.
uint64_t ReplayInterval(const RecordedSession& session, uint64_t previousTime, uint64_t time, uint64_t fallback)
{
    return StampAdvances(previousTime, time) ? time - previousTime : StallInterval(session, fallback);
}

bool RecordedFrameReader::Open(const RecordedSession& session, std::string& error)
{
    // Cleared because a looping replay opens the same reader again for each lap.
    mError.clear();
    mInterruptedRead = false;
    mServerAddress = session.serverAddress;
    mServerCommandPort = session.serverCommandPort;
    if (mReader.Open(session.path, error) != CaptureError::None)
        return false;
    mReader.SetEndOffset(session.usableEnd);
    return true;
}

bool RecordedFrameReader::Next(RecordedFrame& frame)
{
    for (;;) {
        switch (mReader.Next(mDatagram)) {
        case CaptureRead::Datagram: {
            tavlex::PacketView view;
            // The `continue` goes on with the outer loop, so one call may pass over many records
            // before it returns a frame.
            if (Classify(mDatagram, mServerAddress, mServerCommandPort, view) != DatagramKind::StreamedFrame)
                continue;
            frame.timeNanoseconds = mDatagram.timeNanoseconds;
            // The swap hands the caller's old buffer to mDatagram for the next read, which spares
            // an allocation per frame. Whatever the caller had in `frame` is given up.
            frame.datagram.swap(mDatagram.bytes);
            return true;
        }
        // mError stays empty here, which is how callers tell a clean end from a failure, as both
        // return false.
        case CaptureRead::End:
            return false;
        case CaptureRead::Damaged:
            // Only a file changed since it was loaded ends before the load's end.
            mError = "the file changed since it was loaded: " + mReader.Warning();
            return false;
        case CaptureRead::Interrupted:
            mInterruptedRead = true;
            mError = "interrupted";
            return false;
        }
    }
}

bool ReadRecordedFrames(const RecordedSession& session, std::vector<RecordedFrame>& frames, std::string& error)
{
    frames.clear();
    RecordedFrameReader reader;
    if (!reader.Open(session, error))
        return false;
    // Pushed as a copy, since the buffer of `frame` goes back to the reader on the next call.
    for (RecordedFrame frame; reader.Next(frame);)
        frames.push_back(frame);
    // When reading fails midway, the frames read until then stay in `frames` although the result
    // is false.
    error = reader.Error();
    return error.empty();
}

} // namespace tavlexsim
