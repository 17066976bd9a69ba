// serve.cpp - `tavlex serve`: the simulated tracking server, with its scene and fault switches,
// or playing a recorded session (--replay).
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "ExitStatus.h"
#include "LogDisplay.h"
#include "SimulatorOptions.h"
#include "StopSignals.h"
#include "Subcommand.h"
#include "OptionChecks.h"
#include "RecordingLoad.h"

namespace tavlextool {

namespace {

struct ReplayCli {
    std::string file; // empty: the scene
    double speed = 1.0;
    bool loop = false;
};

int Serve(SimulatorCli& cli, const ReplayCli& replay)
{
    if (!FinishSimulatorOptions(cli)) {
        return kExitUsage;
    }
    if (!replay.file.empty()) {
        auto session = std::make_shared<tavlexsim::RecordedSession>();
        if (!LoadRecording(replay.file, *session)) {
            return kExitFailure;
        }
        cli.server.replay = session;
        cli.server.replaySpeed = replay.speed;
        cli.server.replayLoop = replay.loop;
    }
    cli.server.log = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    tavlexsim::SimServer server(cli.server);
    if (!server.Start()) {
        Fail("cannot start the simulated server: " + server.LastError());
        return kExitFailure;
    }
    if (cli.seconds > 0.0) {
        std::printf("serving for %g s (Ctrl-C stops)\n", cli.seconds);
    } else {
        std::printf("serving until Ctrl-C\n");
    }
    std::fflush(stdout);
    // A replay played once ends the server when its last frame is out.
    const auto start = std::chrono::steady_clock::now();
    while (!WaitForStopSignal(std::chrono::milliseconds(100))) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if ((cli.seconds > 0.0 && elapsed >= cli.seconds) || (cli.server.replay && server.ReplayFinished())) {
            break;
        }
    }
    server.Stop();
    const tavlexsim::SimStats stats = server.Stats();
    std::printf("stopped after %llu frames sent, %llu datagrams received\n",
                static_cast<unsigned long long>(stats.framesSent),
                static_cast<unsigned long long>(stats.datagramsReceived));
    return kExitOk;
}

} // namespace

Subcommand AddServeSubcommand(CLI::App& app)
{
    auto cli = std::make_shared<SimulatorCli>();
    auto replay = std::make_shared<ReplayCli>();
    CLI::App* command = app.add_subcommand("serve", "Run the simulated tracking server");
    AddSceneOptions(command, *cli);
    AddServerOptions(command, *cli);
    command->add_option("--seconds", cli->seconds, "Stop after N seconds (default: at Ctrl-C)")
        ->check(Number(0.0));
    CLI::Option* file = command->add_option(
        "--replay", replay->file,
        "Play a recording (tavlex record FILE) instead of the scene: its host information, descriptions and frames, "
        "byte for byte at the recorded pace; ends after the last frame");
    command->add_option("--speed", replay->speed, "Replay pace: 2 twice as fast, 0 as fast as possible")
        ->check(Number(0.0))
        ->needs(file)
        ->capture_default_str();
    command->add_flag("--loop", replay->loop, "Replay again and again until Ctrl-C or --seconds")->needs(file);
    // The recording decides the protocol and the pace.
    for (const char* name : {"--protocol", "--rate"}) {
        if (CLI::Option* scene = command->get_option_no_throw(name)) {
            file->excludes(scene);
        }
    }
    return {command, [cli, replay] { return Serve(*cli, *replay); }};
}

} // namespace tavlextool
