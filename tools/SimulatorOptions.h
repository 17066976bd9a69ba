// SimulatorOptions.h - the options of the in-process simulated server, shared by `serve` (all of
// them) and `demo` (the scene), and their translation into the server's options.
#ifndef TAVLEX_TOOL_SIMULATOR_OPTIONS_H
#define TAVLEX_TOOL_SIMULATOR_OPTIONS_H

#include <string>

#include <CLI/CLI.hpp>

#include "TavlexSimServer.h"

namespace tavlextool {

// Options of the simulated server as the command line gives them.
struct SimulatorCli {
    tavlexsim::SimServerOptions server;
    std::string protocol = "3.1";
    std::string interface;
    std::string malformed = "none";
    bool referenceScene = false;
    double seconds = 0.0;
};

// --protocol, --rate, --rigid-bodies, --skeletons.
void AddSceneOptions(CLI::App* command, SimulatorCli& cli);
// Addresses, ports, host information, the rest of the scene, and the fault switches.
void AddServerOptions(CLI::App* command, SimulatorCli& cli);
// Turns the parsed command line into server options; false (reported) when it does not fit.
bool FinishSimulatorOptions(SimulatorCli& cli);

} // namespace tavlextool

#endif // TAVLEX_TOOL_SIMULATOR_OPTIONS_H
