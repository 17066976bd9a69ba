// TavlexSimCli.cpp - the options of tavlex-sim and what they set.
#include "TavlexSimCli.h"

#include <cstdio>

#include "TavlexSimWorld.h"

namespace tavlexsim {

namespace {

bool ParseVersion(const std::string& text, ProtocolVersion& version)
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

void DefineSimCommandLine(CLI::App& app, SimCommandLine& line)
{
    SimServerOptions& o = line.o;
    SimFaults& f = o.faults;
    SimWorldConfig& s = o.scene;

    app.name("tavlex-sim");
    app.description("tavlex-sim: a simulated tracking server (command port, validation, descriptions, frames "
                    "by multicast or unicast, echo timing, discovery answers, fault switches)");
    app.add_option("--bind", o.bindAddress, "address of the command and data sockets")->capture_default_str();
    app.add_option("--port", o.commandPort, "command port (0: chosen by the system)")->capture_default_str();
    app.add_option("--data-port", o.dataPort, "multicast destination port")->capture_default_str();
    app.add_option("--group", o.multicastGroup, "multicast group")->capture_default_str();
    app.add_option("--multicast-interface", o.multicastInterface, "the only interface multicast leaves through (TTL 1)")
        ->capture_default_str();
    app.add_flag("--unicast", line.unicast, "stream by unicast to clients that send keep-alives");
    app.add_option("--unicast-expiry", o.unicastExpirySeconds, "seconds a unicast client lives without keep-alive")
        ->capture_default_str();
    app.add_option("--rate", o.frameRate, "frames per second")->capture_default_str()->check(
        CLI::Range(0.001, kMaxFrameRate));
    app.add_option("--protocol", line.protocol, "stream protocol version major.minor (1.x to 3.x)")->capture_default_str();
    app.add_option("--app-name", o.appName, "host application name")->capture_default_str();
    app.add_flag("--short-hostinfo", line.shortHostInfo, "answer connects with the 264-byte host info");
    app.add_option("--clock-frequency", o.clockFrequency, "host clock ticks per second")->capture_default_str();
    app.add_flag("--legacy-discovery", o.legacyDiscovery, "refuse discovery requests like an older server");
    app.add_option("--key", line.key, "validation key: four 32-bit hex words, comma-separated (default: the build's)");
    app.add_flag("--paused", o.startPaused, "start with the stream paused (command Resume starts it)");
    app.add_option("--seconds", line.seconds, "run this long, then stop (0: until SIGINT/SIGTERM)")->capture_default_str();
    app.add_option("--status-interval", line.statusInterval, "seconds between status lines (0: none)")->capture_default_str();

    auto* scene = app.add_option_group("Scene");
    scene->add_flag("--reference-scene", line.referenceScene, "the reference scene (about 15 KB per frame at 3.1)");
    scene->add_option("--seed", s.seed, "scene seed")->capture_default_str();
    scene->add_option("--marker-sets", s.markerSets, "marker sets per frame")->capture_default_str();
    scene->add_option("--marker-set-name", s.markerSetStem, "marker sets are named this and their number (any bytes)")
        ->capture_default_str();
    scene->add_option("--markers-per-set", s.markersPerSet, "markers in each marker set")->capture_default_str();
    scene->add_option("--other-markers", s.otherMarkers, "markers outside any marker set")->capture_default_str();
    scene->add_option("--rigid-bodies", s.rigidBodies, "rigid bodies per frame")->capture_default_str();
    scene->add_option("--markers-per-body", s.markersPerRigidBody, "markers of each rigid body")->capture_default_str();
    scene->add_option("--skeletons", s.skeletons, "skeletons per frame")->capture_default_str();
    scene->add_option("--bones", s.bonesPerSkeleton, "bones per skeleton")->capture_default_str();
    scene->add_option("--labeled-markers", s.labeledMarkers, "labeled markers per frame")->capture_default_str();
    scene->add_option("--force-plates", s.forcePlates, "force plates per frame")->capture_default_str();
    scene->add_option("--devices", s.devices, "devices with channels per frame")->capture_default_str();
    scene->add_option("--channels", s.channels, "per force plate and device")->capture_default_str();
    scene->add_option("--values-per-channel", s.valuesPerChannel, "values of each channel per frame")->capture_default_str();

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
    faults->add_option("--malformed", line.malformed, "break frames: none, truncated, bad-count, ndatabytes")
        ->check(CLI::IsMember({"none", "truncated", "bad-count", "ndatabytes"}))->capture_default_str();
    faults->add_option("--malformed-fraction", f.malformedFraction, "fraction of frames broken")
        ->check(CLI::Range(0.0, 1.0))->capture_default_str();
    faults->add_option("--second-source", o.secondSourceAddress, "address of the second frame source")
        ->capture_default_str();
    faults->add_option("--second-source-fraction", f.secondSourceFraction, "fraction of frames sent from it")
        ->check(CLI::Range(0.0, 1.0));
    faults->add_option("--message", line.message, "send this TVX_MESSAGESTRING to command clients now and then");
    faults->add_flag("--message-no-nul", line.messageNoNul, "send the message without its NUL");
    faults->add_option("--message-interval", line.messageInterval, "seconds between messages")->capture_default_str();

}

bool ApplySimCommandLine(SimCommandLine& line, std::string& error)
{
    SimServerOptions& o = line.o;
    SimFaults& f = o.faults;
    SimWorldConfig& s = o.scene;

    if (!ParseVersion(line.protocol, o.protocol)) {
        error = "tavlex-sim: --protocol must be major.minor with major 1, 2 or 3";
        return false;
    }
    if (!line.key.empty()) {
        unsigned w[4];
        char extra = 0;
        if (std::sscanf(line.key.c_str(), "%x,%x,%x,%x%c", &w[0], &w[1], &w[2], &w[3], &extra) != 4) {
            error = "tavlex-sim: --key must be four hex words such as 0x1,0x2,0x3,0x4";
            return false;
        }
        for (int i = 0; i < 4; ++i)
            o.validationKey[static_cast<size_t>(i)] = w[i];
    }
    if (line.referenceScene) {
        const uint64_t seed = s.seed;
        s = ReferenceSceneR();
        s.seed = seed;
    }
    o.multicast = !line.unicast;
    o.longHostInfo = !line.shortHostInfo;
    f.malformed = line.malformed == "truncated"    ? MalformedFrame::Truncated
                  : line.malformed == "bad-count"  ? MalformedFrame::BadCount
                  : line.malformed == "ndatabytes" ? MalformedFrame::NDataBytesTooLarge
                                              : MalformedFrame::None;
    return true;
}

} // namespace tavlexsim
