// serve.cpp - `tavlex serve`: the simulated tracking server, with its scene and fault switches,
// or playing a recorded session (--replay). Its options and its run are tavlex-sim's, defined
// once in sim/app/TavlexSimCli; the recording is loaded as `stream --file` loads one.
#include <memory>
#include <string>

#include "ExitStatus.h"
#include "LogDisplay.h"
#include "RecordingLoad.h"
#include "StopSignals.h"
#include "Subcommand.h"
#include "TavlexSimCli.h"

namespace tavlextool {

Subcommand AddServeSubcommand(CLI::App& app)
{
    auto line = std::make_shared<tavlexsim::SimCommandLine>();
    CLI::App* command = app.add_subcommand("serve", "Run the simulated tracking server");
    tavlexsim::AddSimulatorOptions(*command, *line);
    return {command, [line] {
                std::string error;
                if (!tavlexsim::ApplySimCommandLine(*line, error)) {
                    Fail(error);
                    return kExitUsage;
                }
                return tavlexsim::RunSimulator(
                    *line, WaitForStopSignal, [](const std::string& text) { Fail(text); }, LoadRecording);
            }};
}

} // namespace tavlextool
