// LiveView.h - the live view of a stream that `tavlex demo` redraws: the latest frame's rigid
// bodies with positions and Euler angles, frame rate, drops and age.
#ifndef TAVLEX_TOOL_LIVE_VIEW_H
#define TAVLEX_TOOL_LIVE_VIEW_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>

#include "HealthReport.h"
#include <string>
#include <utility>
#include <vector>

#include "TavlexClient.h"
#include "TavlexHelper.h"

namespace tavlextool {

// What the view shows of the latest frame.
struct LiveSnapshot {
    int32_t frameNumber = 0;
    uint32_t timecode = 0, timecodeSubframe = 0;
    double ageSeconds = -1.0;
    std::vector<sRigidBodyData> bodies;
    int skeletons = 0, labeledMarkers = 0, markerSets = 0, otherMarkers = 0, forcePlates = 0, devices = 0;
};

// Copies what the view needs out of a frame (cheap enough for the data thread).
void TakeSnapshot(const sFrameOfMocapData& frame, double ageSeconds, LiveSnapshot& snapshot);

// Frames per second over about the last second of samples.
class FrameRateMeter {
public:
    double Sample(std::chrono::steady_clock::time_point now, uint64_t frames);

private:
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> mSamples;
};

// `health`: the library's figures of the connection, shown on a line of their own (null: none).
std::string RenderLiveView(const std::string& title, const sServerDescription& server, const LiveSnapshot& s,
                           uint64_t frames, uint64_t dropped, double fps, const std::map<int, std::string>& names,
                           TavlexEulerOrder order, const HealthFigures* health = nullptr);

} // namespace tavlextool

#endif // TAVLEX_TOOL_LIVE_VIEW_H
