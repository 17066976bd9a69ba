// tavlex-sim: runs the simulated tracking server until SIGINT or SIGTERM, or for --seconds. Its
// options are those of `tavlex serve`, and its exit statuses follow the tool's rule: 0 it ran,
// 1 it could not start, 2 the command line was refused.
//
// By default it serves on 127.0.0.1 and multicasts through 127.0.0.1 only, with a time-to-live
// of 1. For experiments, run it inside a private network namespace: tests/netns-run tavlex-sim.
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

#include "TavlexSimCli.h"

int main(int argc, char** argv)
{
    tavlexsim::SimCommandLine line;
    CLI::App app;
    tavlexsim::DefineSimCommandLine(app, line);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // --help and --version print and end with 0; a refused command line ends with 2.
        return app.exit(error) == 0 ? 0 : 2;
    }
    std::string error;
    if (!tavlexsim::ApplySimCommandLine(line, error)) {
        std::cerr << "tavlex-sim: " << error << "\n";
        return 2;
    }

    // Signals arrive through a descriptor, so the wait below sees them at once.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // before the server's threads inherit the mask
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    auto stopRequested = [signalFd](std::chrono::milliseconds wait) {
        pollfd p{signalFd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                std::cout << "tavlex-sim: signal " << info.ssi_signo << ", stopping" << std::endl;
            }
            return true;
        }
        return false;
    };
    auto fail = [](const std::string& text) { std::cerr << "tavlex-sim: " << text << "\n"; };
    auto load = [&fail](const std::string& path, tavlexsim::RecordedSession& session) {
        std::string reason;
        if (!tavlexsim::LoadRecordedSession(path, session, reason)) {
            fail(path + ": " + reason);
            return false;
        }
        if (!session.warning.empty()) {
            fail(path + ": warning: " + session.warning);
        }
        return true;
    };
    const int status = tavlexsim::RunSimulator(line, stopRequested, fail, load);
    close(signalFd);
    return status;
}
