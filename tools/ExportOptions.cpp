// ExportOptions.cpp - the shared export options.
#include "ExportOptions.h"

#include "OptionChecks.h"
#include "view/ViewFrameJson.h"

namespace tavlextool {

// Connects the command line to an export run. AddExportOptions binds each option to a field of
// ExportOptions by reference, so that object has to outlive the parse; ExportTargetsFor is called
// afterwards, once the descriptions are at hand, and copies the fields into the targets an
// ExportSession takes.
void AddExportOptions(CLI::App* command, ExportOptions& options)
{
    command->add_option("--c3d", options.c3d, "Write a C3D file: marker set markers and rigid body origins (mm, z up), "
                                                "force plates and device channels");
    command->add_option("--bvh", options.bvh, "Write a BVH file of each skeleton (OUT-<name>.bvh when there are several)");
    command->add_option("--csv", options.csv, "Write a CSV file: one row per frame, one column per value");
    command->add_option("--up", options.up, "The recording's up axis: auto (as tavlex view decides: from the force "
                                            "plates, else y), y or z; C3D and CSV are written z up, BVH y up")
        ->check(CLI::IsMember({"auto", "y", "z"}))
        ->capture_default_str();
    command->add_option("--rate", options.rate, "Frames per second (default: from the frames' time stamps)")
        ->check(Number(0.001));
}

ExportTargets ExportTargetsFor(const ExportOptions& options, const sDataDescriptions* descriptions)
{
    // The frame range and the source path aren't set here and keep the defaults of ExportTargets:
    // no limits, no recording to guard against.
    ExportTargets targets;
    targets.c3d = options.c3d;
    targets.bvh = options.bvh;
    targets.csv = options.csv;
    targets.rate = options.rate;
    if (options.up == "y") {
        targets.up = tavlexexport::UpAxis::Y;
    } else if (options.up == "z") {
        targets.up = tavlexexport::UpAxis::Z;
    } else {
        // View and export each have an UpAxis type of their own, so the answer is mapped, and
        // whatever isn't Z becomes Y.
        targets.up = tavlexview::UpAxisFromPlates(descriptions) == tavlexview::UpAxis::Z ? tavlexexport::UpAxis::Z
                                                                                          : tavlexexport::UpAxis::Y;
    }
    return targets;
}

} // namespace tavlextool
