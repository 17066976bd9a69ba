// export.cpp - `tavlex export RECORDING --c3d OUT.c3d --bvh OUT.bvh --csv OUT.csv`: a recording
// (`tavlex record`'s pcap) as the files biomechanics and animation tools read.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "ExitStatus.h"
#include "ExportOptions.h"
#include "ExportSession.h"
#include "LogDisplay.h"
#include "OptionChecks.h"
#include "RecordingFrames.h"
#include "StopSignals.h"
#include "Subcommand.h"

namespace tavlextool {

namespace {

// Reads a recording frame by frame and writes it as C3D, BVH or CSV, in any combination.
// AddExportSubcommand binds the options, and RunExport opens the recording, starts an
// ExportSession with its descriptions, and feeds it frames until the recording ends, a frame is
// refused or a stop signal comes. The session then has to be closed by Finish, or by Abandon when
// the run was interrupted or the recording could not be read to its end. The default limits span
// the full range of frame numbers, so without --from and --to nothing is left out.
struct ExportCommandOptions {
    std::string input;
    ExportOptions files;
    int64_t from = std::numeric_limits<int64_t>::min(), to = std::numeric_limits<int64_t>::max();
};

int RunExport(const ExportCommandOptions& options)
{
    if (options.files.c3d.empty() && options.files.bvh.empty() && options.files.csv.empty()) {
        Fail("export: give at least one of --c3d, --bvh, --csv");
        return kExitUsage;
    }
    RecordingFrames recording;
    std::string error;
    if (!recording.Open(options.input, error)) {
        Fail(options.input + ": " + error);
        return kExitFailure;
    }
    if (recording.Descriptions() == nullptr) {
        Fail(options.input + ": the recording holds no descriptions, and C3D, BVH and CSV all need them (names, "
                             "marker sets, plates, skeletons); record again with a server that answers the "
                             "description request");
        return kExitFailure;
    }
    ExportTargets targets = ExportTargetsFor(options.files, recording.Descriptions());
    targets.from = options.from;
    targets.to = options.to;
    targets.source = options.input;
    ExportSession session;
    if (!session.Start(recording.Descriptions(), targets, error)) {
        Fail(options.input + ": " + error);
        return kExitFailure;
    }
    // Progress rewrites one line with carriage returns, which would clutter a redirected log, so
    // it is shown only on a terminal.
    const bool terminal = isatty(STDERR_FILENO) == 1;
    const uint64_t total = recording.Frames();
    auto lastProgress = std::chrono::steady_clock::now();
    uint64_t read = 0;
    bool interrupted = false;
    while (const sFrameOfMocapData* frame = recording.Next()) {
        ++read;
        if (!session.Frame(*frame, recording.BodyFlagsCarried())) {
            break; // Finish says why
        }
        // Signals and the clock are looked at once per 1024 frames to keep the loop cheap. The
        // zero wait polls for a signal without pausing the export.
        if ((read & 1023) == 0) {
            if (WaitForStopSignal(std::chrono::milliseconds(0))) {
                interrupted = true;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (terminal && now - lastProgress > std::chrono::milliseconds(250)) {
                lastProgress = now;
                // The total is raised to at least 1 in the divisor to avoid dividing by zero.
                std::fprintf(stderr, "\rexporting %s: %llu of %llu frames (%.0f %%)   ", options.input.c_str(),
                             static_cast<unsigned long long>(read), static_cast<unsigned long long>(total),
                             100.0 * static_cast<double>(read) / static_cast<double>(std::max<uint64_t>(total, 1)));
                std::fflush(stderr);
            }
        }
    }
    if (terminal && total > 1024) {
        std::fputs("\n", stderr);
    }
    if (interrupted) {
        session.Abandon();
        Fail("interrupted: nothing written (existing files are left as they were)");
        return kExitInterrupted;
    }
    // Next returns null both at the end and on a read error, so the error has to be checked after
    // the loop; otherwise a damaged recording would be exported as if it were complete.
    if (!recording.Error().empty()) {
        session.Abandon();
        Fail(options.input + ": " + recording.Error() + ": nothing written");
        return kExitFailure;
    }
    // Also reached when Frame refused a frame and broke the loop: the reason comes out here
    // through error.
    if (!session.Finish(recording.ReceiveRate(), error)) {
        Fail(options.input + ": " + error + " (existing files are left as they were)");
        return kExitFailure;
    }
    for (const std::string& line : session.Summary()) {
        std::printf("%s\n", line.c_str());
    }
    // A warning only: the files are already finished, and the exit code stays at success.
    if (recording.Undecodable() > 0) {
        Fail(std::to_string(recording.Undecodable()) + " recorded frames did not decode and were left out");
    }
    return kExitOk;
}

} // namespace

Subcommand AddExportSubcommand(CLI::App& app)
{
    auto options = std::make_shared<ExportCommandOptions>();
    CLI::App* command =
        app.add_subcommand("export", "Export a recording as C3D (biomechanics), BVH (animation) or CSV");
    command->add_option("input", options->input, "The recording (a pcap file written by tavlex record)")->required();
    AddExportOptions(command, options->files);
    command->add_option("--from", options->from, "First frame number to export");
    command->add_option("--to", options->to, "Last frame number to export");
    return {command, [options] { return RunExport(*options); }};
}

} // namespace tavlextool
