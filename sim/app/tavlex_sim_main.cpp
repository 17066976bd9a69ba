// tavlex-sim: runs the simulated tracking server until SIGINT or SIGTERM, or for --seconds.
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
#include "TavlexSimServer.h"

int main(int argc, char** argv)
{
    tavlexsim::SimCommandLine line;
    CLI::App app;
    tavlexsim::DefineSimCommandLine(app, line);
    CLI11_PARSE(app, argc, argv);
    std::string error;
    if (!tavlexsim::ApplySimCommandLine(line, error)) {
        std::cerr << error << "\n";
        return 2;
    }
    tavlexsim::SimServerOptions& o = line.o;
    const std::string& message = line.message;
    const double seconds = line.seconds;
    const double statusInterval = line.statusInterval;
    o.log = [](const std::string& text) { std::cout << text << std::endl; };

    // Signals arrive through a descriptor, so the wait below sees them at once.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // before the server's threads inherit the mask
    const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    tavlexsim::SimServer server(o);
    if (!server.Start()) {
        std::cerr << "tavlex-sim: " << server.LastError() << "\n";
        return 1;
    }

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point nextStatus = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(statusInterval));
    Clock::time_point nextMessage = start;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (seconds > 0.0 && now - start >= std::chrono::duration<double>(seconds))
            break;
        if (!message.empty() && now >= nextMessage) {
            server.SendMessageString(message, !line.messageNoNul);
            nextMessage = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(line.messageInterval));
        }
        if (statusInterval > 0.0 && now >= nextStatus) {
            const tavlexsim::SimStats st = server.Stats();
            std::cout << "tavlex-sim: frame " << server.NextFrameNumber() << ", " << st.framesSent << " frames sent, "
                      << server.Count(tavlexsim::SimEvent::Connect) << " connects, "
                      << server.Count(tavlexsim::SimEvent::Request) + server.Count(tavlexsim::SimEvent::Validation)
                      << " requests, " << server.LiveUnicastClients() << " unicast clients" << std::endl;
            nextStatus = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(statusInterval));
        }
        pollfd p{signalFd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            signalfd_siginfo info{};
            if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                std::cout << "tavlex-sim: signal " << info.ssi_signo << ", stopping" << std::endl;
            break;
        }
    }
    server.Stop();
    close(signalFd);
    return 0;
}
