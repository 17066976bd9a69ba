// TavlexSimCli.h - the command line of tavlex-sim: every option, bound to one record, defined
// without running anything, so that the program and its generated manual page share them.
#ifndef TAVLEX_SIM_CLI_H
#define TAVLEX_SIM_CLI_H

#include <string>

#include <CLI/CLI.hpp>

#include "TavlexSimServer.h"

namespace tavlexsim {

// What the command line sets: the server's options and the program's own.
struct SimCommandLine {
    SimServerOptions o;
    std::string protocol = "3.1";
    std::string malformed = "none";
    std::string key;
    std::string message;
    bool messageNoNul = false;
    double messageInterval = 1.0;
    bool unicast = false;
    bool shortHostInfo = false;
    bool referenceScene = false;
    double seconds = 0.0;
    double statusInterval = 5.0;
};

// Names app "tavlex-sim" and defines its options, bound to the fields of line.
void DefineSimCommandLine(CLI::App& app, SimCommandLine& line);

// After a parse: turns the texts and switches into server options. False with the message for
// the user when a value is refused.
bool ApplySimCommandLine(SimCommandLine& line, std::string& error);

} // namespace tavlexsim

#endif // TAVLEX_SIM_CLI_H
