// TavlexCli.h - the whole tavlex command line. Building it runs nothing, so the same definitions
// serve the tool and the generated manual pages.
#ifndef TAVLEX_TOOL_TAVLEX_CLI_H
#define TAVLEX_TOOL_TAVLEX_CLI_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Subcommand.h"

namespace tavlextool {

class TavlexCli {
public:
    // Every subcommand and option, as SubcommandList.h lists them.
    TavlexCli();
    TavlexCli(const TavlexCli&) = delete;
    TavlexCli& operator=(const TavlexCli&) = delete;

    CLI::App& App() { return mApp; }
    const std::vector<Subcommand>& Subcommands() const { return mSubcommands; }

    // Parses the command line and runs the chosen subcommand; returns the exit status.
    int Run(int argc, char** argv);

private:
    // The line that refuses a first word that names no subcommand, with the nearest name; empty
    // when the word is a subcommand (or there is none, which the parser reports).
    std::string UnknownSubcommand(int argc, char** argv) const;
    // What a bare `tavlex` says: the usage and each subcommand with its one-line description.
    std::string SubcommandList() const;

    CLI::App mApp;
    int mVerbose = 0;
    std::vector<Subcommand> mSubcommands;
};

} // namespace tavlextool

#endif // TAVLEX_TOOL_TAVLEX_CLI_H
