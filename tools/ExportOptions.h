// ExportOptions.h - the export options that `tavlex export` and `tavlex record` share (--c3d,
// --bvh, --csv, --up, --rate), and the targets they make once the descriptions are known.
#ifndef TAVLEX_TOOL_EXPORT_OPTIONS_H
#define TAVLEX_TOOL_EXPORT_OPTIONS_H

#include <string>

#include <CLI/CLI.hpp>

#include "ExportSession.h"

namespace tavlextool {

struct ExportOptions {
    std::string c3d, bvh, csv;
    std::string up = "auto";
    double rate = 0;
};

void AddExportOptions(CLI::App* command, ExportOptions& options);
// The targets; --up auto decides the recording's up axis as `tavlex view` does (from the force
// plates' corners, else y).
ExportTargets ExportTargetsFor(const ExportOptions& options, const sDataDescriptions* descriptions);

} // namespace tavlextool

#endif // TAVLEX_TOOL_EXPORT_OPTIONS_H
