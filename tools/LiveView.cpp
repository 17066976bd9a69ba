// LiveView.cpp - the live view's snapshot, frame rate and rendering.
#include "LiveView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "AddressText.h"
#include "EulerOrders.h"
#include "HealthReport.h"
#include "OutputFormats.h"

namespace tavlextool {

// Keeps the figures one live screen needs and lays them out as text. TakeSnapshot copies them out
// of a frame, FrameRateMeter turns a running frame total into a rate, and RenderLiveView builds
// the whole screen as one string from both, without touching the frame again. Nothing here takes a
// lock, so the caller must keep one thread from filling a snapshot while another renders it.
void TakeSnapshot(const sFrameOfMocapData& frame, double ageSeconds, LiveSnapshot& s)
{
    s.frameNumber = frame.frameNumber;
    s.timecode = frame.timecode;
    s.timecodeSubframe = frame.timecodeSubframe;
    s.ageSeconds = ageSeconds;
    // The count comes with the frame, so it is bounded to the array's capacity before it serves as
    // the end of the copied range.
    const int count = BoundedCount(frame.rigidBodyCount, TAVLEX_MAX_RIGID_BODIES);
    s.bodies.assign(frame.rigidBodies, frame.rigidBodies + count);
    // These counts are only printed, never used as an index, so they are taken as they come.
    s.skeletons = frame.skeletonCount;
    s.labeledMarkers = frame.labeledMarkerCount;
    s.markerSets = frame.markerSetCount;
    s.otherMarkers = frame.otherMarkerCount;
    s.forcePlates = frame.forcePlateCount;
    s.devices = frame.deviceCount;
}

double FrameRateMeter::Sample(std::chrono::steady_clock::time_point now, uint64_t frames)
{
    mSamples.emplace_back(now, frames);
    // Two samples always stay, so calls more than a second apart still give a rate over the longer
    // gap. With samples at 0.0, 0.5 and 1.1 s and totals 0, 60 and 132, the first is dropped and
    // the result is (132 - 60) / 0.6 = 120.
    while (mSamples.size() > 2 && now - mSamples.front().first > std::chrono::seconds(1)) {
        mSamples.pop_front();
    }
    const double span = std::chrono::duration<double>(now - mSamples.front().first).count();
    // On the first call the front is the sample just added, so the span is zero and the rate is
    // reported as 0 instead of dividing.
    return span > 0.0 ? static_cast<double>(frames - mSamples.front().second) / span : 0.0;
}

std::string RenderLiveView(const std::string& title, const sServerDescription& server, const LiveSnapshot& s,
                           uint64_t frames, uint64_t dropped, double fps, const std::map<int, std::string>& names,
                           TavlexEulerOrder order, const HealthFigures* figures)
{
    std::ostringstream out;
    char line[256];
    out << title << "\n\n";
    // The name may fill its field with no terminating null, so the length is bounded by the
    // field's size.
    out << "Server     " << std::string(server.hostApp, strnlen(server.hostApp, sizeof server.hostApp)) << " "
        << VersionText(server.hostVersion) << ", protocol " << VersionText(server.protocolVersion, 2) << "\n";
    if (frames == 0) {
        out << "Frame      waiting for the first frame...\n";
        return out.str();
    }
    char age[32] = "-";
    // A negative age, the snapshot's default, means unknown and leaves the dash; the upper bound
    // keeps the text well within its 32 bytes.
    if (s.ageSeconds >= 0.0 && s.ageSeconds < 1e6) {
        std::snprintf(age, sizeof age, "%.2f ms", s.ageSeconds * 1000.0);
    }
    std::snprintf(line, sizeof line, "Frame      %-10d %7.1f fps   received %llu   missing in gaps %llu   age %s\n",
                  s.frameNumber, fps, static_cast<unsigned long long>(frames),
                  static_cast<unsigned long long>(dropped), age);
    out << line;
    const sTavlexClientStatistics* health = figures != nullptr ? &figures->record : nullptr;
    // A negative state drops both the Health and the Age line.
    if (health != nullptr && health->state >= 0) {
        char round[32] = "-";
        if (health->echoReplies > 0) {
            std::snprintf(round, sizeof round, "%.2f ms", health->lastRoundTripSeconds * 1000.0);
        }
        std::snprintf(line, sizeof line,
                      "Health     %s   gaps %llu   late %llu   backward %llu   refused %llu   kernel drops %llu   "
                      "round trip %s\n",
                      ConnectionStateName(health->state), static_cast<unsigned long long>(health->frameGaps),
                      static_cast<unsigned long long>(figures->lateFrames),
                      static_cast<unsigned long long>(health->backwardSteps),
                      static_cast<unsigned long long>(RefusedFrames(*figures)),
                      static_cast<unsigned long long>(health->kernelDrops), round);
        out << line << "Age        " << FrameAgeText(*health) << "\n";
    }
    out << "Timecode   " << TimecodeText(s.timecode, s.timecodeSubframe) << "\n";
    std::snprintf(line, sizeof line,
                  "Also       %d skeletons, %d labeled markers, %d marker sets, %d other markers, %d force plates, "
                  "%d devices\n\n",
                  s.skeletons, s.labeledMarkers, s.markerSets, s.otherMarkers, s.forcePlates, s.devices);
    out << line;
    const char* axes = EulerOrderName(order);
    std::snprintf(line, sizeof line, "%5s  %-16s %9s %9s %9s   %8s %8s %8s  (Euler %s, degrees)\n", "id", "rigid body",
                  "x", "y", "z", (std::string("r") + axes[0]).c_str(), (std::string("r") + axes[1]).c_str(),
                  (std::string("r") + axes[2]).c_str(), axes);
    out << line;
    // At most 20 rows are drawn: 25 bodies give 20 rows and "... 5 more".
    const size_t shown = std::min<size_t>(s.bodies.size(), 20);
    for (size_t i = 0; i < shown; ++i) {
        const sRigidBodyData& b = s.bodies[i];
        double angles[3];
        EulerDegrees(b, order, angles);
        // The limit is half of the last printed digit: -0.004 becomes 0.00, while -0.006 stays and
        // prints as -0.01.
        for (double& angle : angles) {
            // A zero that rounding left slightly negative would read as "-0.00".
            if (std::fabs(angle) < 0.005) {
                angle = 0.0;
            }
        }
        const auto name = names.find(b.id);
        // The name is padded and cut to 16 bytes so that the columns line up; an id without a name
        // leaves the column blank.
        std::snprintf(line, sizeof line, "%5d  %-16.16s %9.4f %9.4f %9.4f   %8.2f %8.2f %8.2f\n", b.id,
                      name == names.end() ? "" : name->second.c_str(), b.x, b.y, b.z, angles[0], angles[1], angles[2]);
        out << line;
    }
    if (s.bodies.size() > shown) {
        out << "  ... " << s.bodies.size() - shown << " more\n";
    }
    return out.str();
}

} // namespace tavlextool
