// serve.cpp - `tavlex serve`: the simulated tracking server, with its scene and fault switches.
#include <chrono>
#include <cstdio>
#include <memory>

#include "ExitStatus.h"
#include "LogDisplay.h"
#include "SimulatorOptions.h"
#include "StopSignals.h"
#include "Subcommand.h"
#include "OptionChecks.h"

namespace tavlextool {

namespace {

int Serve(SimulatorCli& cli)
{
    if (!FinishSimulatorOptions(cli)) {
        return kExitUsage;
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
    WaitUntilStopped(cli.seconds, nullptr, std::chrono::milliseconds(100));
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
    CLI::App* command = app.add_subcommand("serve", "Run the simulated tracking server");
    AddSceneOptions(command, *cli);
    AddServerOptions(command, *cli);
    command->add_option("--seconds", cli->seconds, "Stop after N seconds (default: at Ctrl-C)")
        ->check(Number(0.0));
    return {command, [cli] { return Serve(*cli); }};
}

} // namespace tavlextool
