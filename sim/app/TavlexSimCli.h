// TavlexSimCli.h - the simulated server's command line, defined once: every option (name, range,
// help) of both programs that run the server, `tavlex-sim` and `tavlex serve`, bound to one
// record, defined without running anything (so the manual pages share the definitions too), and
// the run of the server those options describe.
#ifndef TAVLEX_SIM_CLI_H
#define TAVLEX_SIM_CLI_H

#include <chrono>
#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "TavlexSimServer.h"

namespace tavlexsim {

// What the command line sets: the server's options and the run's own.
struct SimCommandLine {
    SimServerOptions server;
    std::string protocol = "3.1";
    std::string malformed = "none";
    std::string interface; // empty: the --bind address
    std::string key;       // empty: the build's
    std::string message;
    bool messageNoNul = false;
    double messageInterval = 1.0;
    bool referenceScene = false;
    double seconds = 0.0;
    double statusInterval = 5.0;
    std::string replayFile; // empty: the scene
    double replaySpeed = 1.0;
    bool replayLoop = false;
};

// The malformed-frame kinds --malformed names, "none" first.
const std::vector<std::string>& MalformedKindNames();

// --protocol, --rate, --rigid-bodies, --skeletons: the scene's shape (what `tavlex demo` offers).
void AddSceneOptions(CLI::App& app, SimCommandLine& line);
// Every option of the server: the scene's shape above, addresses and ports, host information,
// the rest of the scene, the fault switches, the run (--seconds, --status-interval, messages)
// and replay. Both programs call this and nothing else for their options.
void AddSimulatorOptions(CLI::App& app, SimCommandLine& line);

// The whole command line of tavlex-sim: its name and description, --version, and
// AddSimulatorOptions.
void DefineSimCommandLine(CLI::App& app, SimCommandLine& line);

// After a parse: turns the texts and switches into server options. False with the message for
// the user (without a program name) when a value is refused.
bool ApplySimCommandLine(SimCommandLine& line, std::string& error);

// Loads the --replay recording; false when it holds no session (said by the loader itself).
using RecordingLoader = std::function<bool(const std::string& path, RecordedSession& session)>;

// Runs the server the options describe, printing its log and status lines on stdout, until
// stopRequested(wait) says so, --seconds pass, or a replay played once is over. Returns the exit
// status: 0 when it ran, 1 when it could not start or load (said through fail or the loader).
int RunSimulator(SimCommandLine& line, const std::function<bool(std::chrono::milliseconds)>& stopRequested,
                 const std::function<void(const std::string&)>& fail, const RecordingLoader& load);

} // namespace tavlexsim

#endif // TAVLEX_SIM_CLI_H
