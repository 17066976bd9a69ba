// tavlex-sim: runs the simulated tracking server until SIGINT or SIGTERM, or for --seconds.
//
// By default it serves on 127.0.0.1 and multicasts through 127.0.0.1 only, with a time-to-live
// of 1. For experiments, run it inside a private network namespace: tests/netns-run tavlex-sim.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

#include "TavlexSimServer.h"
#include "TavlexSimWorld.h"

namespace {

bool ParseVersion(const std::string& text, tavlexsim::ProtocolVersion& version)
{
    unsigned major = 0, minor = 0;
    char extra = 0;
    if (std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &extra) != 2 || major < 1 || major > 3 || minor > 255)
        return false;
    version.major = static_cast<uint8_t>(major);
    version.minor = static_cast<uint8_t>(minor);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    tavlexsim::SimServerOptions o;
    tavlexsim::SimFaults& f = o.faults;
    tavlexsim::SimWorldConfig& s = o.scene;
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

    CLI::App app{"tavlex-sim: a simulated tracking server (command port, validation, descriptions, frames "
                 "by multicast or unicast, echo timing, discovery answers, fault switches)"};
    app.add_option("--bind", o.bindAddress, "address of the command and data sockets")->capture_default_str();
    app.add_option("--port", o.commandPort, "command port (0: chosen by the system)")->capture_default_str();
    app.add_option("--data-port", o.dataPort, "multicast destination port")->capture_default_str();
    app.add_option("--group", o.multicastGroup, "multicast group")->capture_default_str();
    app.add_option("--multicast-interface", o.multicastInterface, "the only interface multicast leaves through (TTL 1)")
        ->capture_default_str();
    app.add_flag("--unicast", unicast, "stream by unicast to clients that send keep-alives");
    app.add_option("--unicast-expiry", o.unicastExpirySeconds, "seconds a unicast client lives without keep-alive")
        ->capture_default_str();
    app.add_option("--rate", o.frameRate, "frames per second")->capture_default_str()->check(
        CLI::Range(0.001, tavlexsim::kMaxFrameRate));
    app.add_option("--protocol", protocol, "stream protocol version major.minor (1.x to 3.x)")->capture_default_str();
    app.add_option("--app-name", o.appName, "host application name")->capture_default_str();
    app.add_flag("--short-hostinfo", shortHostInfo, "answer connects with the 264-byte host info");
    app.add_option("--clock-frequency", o.clockFrequency, "host clock ticks per second")->capture_default_str();
    app.add_flag("--legacy-discovery", o.legacyDiscovery, "refuse discovery requests like an older server");
    app.add_option("--key", key, "validation key: four 32-bit hex words, comma-separated (default: the build's)");
    app.add_flag("--paused", o.startPaused, "start with the stream paused (command Resume starts it)");
    app.add_option("--seconds", seconds, "run this long, then stop (0: until SIGINT/SIGTERM)")->capture_default_str();
    app.add_option("--status-interval", statusInterval, "seconds between status lines (0: none)")->capture_default_str();

    auto* scene = app.add_option_group("Scene");
    scene->add_flag("--reference-scene", referenceScene, "the reference scene (about 15 KB per frame at 3.1)");
    scene->add_option("--seed", s.seed, "scene seed")->capture_default_str();
    scene->add_option("--marker-sets", s.markerSets)->capture_default_str();
    scene->add_option("--markers-per-set", s.markersPerSet)->capture_default_str();
    scene->add_option("--other-markers", s.otherMarkers)->capture_default_str();
    scene->add_option("--rigid-bodies", s.rigidBodies)->capture_default_str();
    scene->add_option("--markers-per-body", s.markersPerRigidBody)->capture_default_str();
    scene->add_option("--skeletons", s.skeletons)->capture_default_str();
    scene->add_option("--bones", s.bonesPerSkeleton, "bones per skeleton")->capture_default_str();
    scene->add_option("--labeled-markers", s.labeledMarkers)->capture_default_str();
    scene->add_option("--force-plates", s.forcePlates)->capture_default_str();
    scene->add_option("--devices", s.devices)->capture_default_str();
    scene->add_option("--channels", s.channels, "per force plate and device")->capture_default_str();
    scene->add_option("--values-per-channel", s.valuesPerChannel)->capture_default_str();

    auto* faults = app.add_option_group("Faults");
    faults->add_flag("--silent", f.silent, "receive, send nothing");
    faults->add_option("--answer-only-connect", f.answerOnlyConnect, "answer only the n-th connect");
    faults->add_flag("--refuse-validation", f.refuseValidation, "answer the challenge as an unknown command");
    faults->add_option("--validation-wrong-bytes", f.validationWrongBytes, "hash bytes sent wrong (0..8)")
        ->check(CLI::Range(0, 8));
    faults->add_option("--validation-reply-bytes", f.validationReplyBytes, "size of the challenge reply")
        ->check(CLI::Range(0, 64))->capture_default_str();
    faults->add_option("--drop", f.dropFraction, "fraction of frames dropped")->check(CLI::Range(0.0, 1.0));
    faults->add_option("--delay", f.delayFraction, "fraction of frames delayed")->check(CLI::Range(0.0, 1.0));
    faults->add_option("--delay-ms", f.delayMilliseconds, "delay of a delayed frame")->check(CLI::Range(0, 60000));
    faults->add_option("--malformed", malformed, "break frames: none, truncated, bad-count, ndatabytes")
        ->check(CLI::IsMember({"none", "truncated", "bad-count", "ndatabytes"}))->capture_default_str();
    faults->add_option("--malformed-fraction", f.malformedFraction, "fraction of frames broken")
        ->check(CLI::Range(0.0, 1.0))->capture_default_str();
    faults->add_option("--second-source", o.secondSourceAddress, "address of the second frame source")
        ->capture_default_str();
    faults->add_option("--second-source-fraction", f.secondSourceFraction, "fraction of frames sent from it")
        ->check(CLI::Range(0.0, 1.0));
    faults->add_option("--message", message, "send this TVX_MESSAGESTRING to command clients now and then");
    faults->add_flag("--message-no-nul", messageNoNul, "send the message without its NUL");
    faults->add_option("--message-interval", messageInterval, "seconds between messages")->capture_default_str();

    CLI11_PARSE(app, argc, argv);

    if (!ParseVersion(protocol, o.protocol)) {
        std::cerr << "tavlex-sim: --protocol must be major.minor with major 1, 2 or 3\n";
        return 2;
    }
    if (!key.empty()) {
        unsigned w[4];
        char extra = 0;
        if (std::sscanf(key.c_str(), "%x,%x,%x,%x%c", &w[0], &w[1], &w[2], &w[3], &extra) != 4) {
            std::cerr << "tavlex-sim: --key must be four hex words such as 0x1,0x2,0x3,0x4\n";
            return 2;
        }
        for (int i = 0; i < 4; ++i)
            o.validationKey[static_cast<size_t>(i)] = w[i];
    }
    if (referenceScene) {
        const uint64_t seed = s.seed;
        s = tavlexsim::ReferenceSceneR();
        s.seed = seed;
    }
    o.multicast = !unicast;
    o.longHostInfo = !shortHostInfo;
    f.malformed = malformed == "truncated"    ? tavlexsim::MalformedFrame::Truncated
                  : malformed == "bad-count"  ? tavlexsim::MalformedFrame::BadCount
                  : malformed == "ndatabytes" ? tavlexsim::MalformedFrame::NDataBytesTooLarge
                                              : tavlexsim::MalformedFrame::None;
    o.log = [](const std::string& line) { std::cout << line << std::endl; };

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
            server.SendMessageString(message, !messageNoNul);
            nextMessage = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(messageInterval));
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
