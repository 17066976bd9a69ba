// Subcommand.h - what each subcommand file gives the command line: its CLI11 subcommand, with
// the options bound to storage the run function owns, and the function that runs it once parsed.
#ifndef TAVLEX_TOOL_SUBCOMMAND_H
#define TAVLEX_TOOL_SUBCOMMAND_H

#include <functional>

#include <CLI/CLI.hpp>

namespace tavlextool {

struct Subcommand {
    CLI::App* command = nullptr;
    std::function<int()> run; // the exit status
};

#define TAVLEX_SUBCOMMAND(Name) Subcommand Add##Name##Subcommand(CLI::App& app);
#include "SubcommandList.h"
#undef TAVLEX_SUBCOMMAND

} // namespace tavlextool

#endif // TAVLEX_TOOL_SUBCOMMAND_H
