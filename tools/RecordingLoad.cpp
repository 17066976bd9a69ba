// RecordingLoad.cpp - loading a recording with its warnings and notes on stderr.
#include "RecordingLoad.h"

#include <chrono>

#include "LogDisplay.h"
#include "StopSignals.h"

namespace tavlextool {

// Loads a session while polling for a stop signal, then sums up on one stderr line what the reader
// passed over. A stop takes precedence over the load's own result, and a session warning is
// printed without making the load fail.
bool LoadRecording(const std::string& path, tavlexsim::RecordedSession& session)
{
    bool stopped = false;
    std::string error;
    // The flag latches because WaitForStopSignal consumes the signal it reports: a later poll
    // would return false and the stop would be lost.
    const bool loaded = tavlexsim::LoadRecordedSession(path, session, error, [&stopped] {
        stopped = stopped || WaitForStopSignal(std::chrono::milliseconds(0));
        return stopped;
    });
    if (stopped) {
        ExitInterrupted();
    }
    if (!loaded) {
        Fail(path + ": " + error);
        return false;
    }
    if (!session.warning.empty()) {
        Fail(path + ": warning: " + session.warning);
    }
    const tavlexsim::CaptureCounts& passed = session.capture;
    std::string skipped;
    // With 2 fragments and 3 cut packets the text becomes "2 IPv4 fragments (not reassembled), 3
    // packets cut short when captured"; a zero count adds nothing.
    auto add = [&skipped](uint64_t count, const char* what) {
        if (count > 0) {
            skipped += (skipped.empty() ? "" : ", ") + std::to_string(count) + " " + what;
        }
    };
    add(passed.fragments, "IPv4 fragments (not reassembled)");
    add(passed.cutWhenCaptured, "packets cut short when captured");
    add(passed.otherPackets, "packets that are not UDP over IPv4");
    if (!skipped.empty()) {
        Fail(path + ": passed over " + skipped);
    }
    return true;
}

} // namespace tavlextool
