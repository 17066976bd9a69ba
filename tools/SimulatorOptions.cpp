// SimulatorOptions.cpp - the simulated server's command-line options.
#include "SimulatorOptions.h"

#include <cstdio>

#include "LogDisplay.h"
#include "TavlexTypes.h"
#include "OptionChecks.h"

namespace tavlextool {

namespace {

// Binds command-line options directly to the fields of one SimulatorCli, then completes what a
// plain binding cannot express. AddSceneOptions and AddServerOptions leave references to that
// object in the parser, so it must outlive the parse and stay at the same address. Range checks
// sit on the options themselves, so a number outside its range is refused during the parse.
// FinishSimulatorOptions has to run after the parse: it converts the protocol text and the fault
// name, swaps in the reference scene and settles the multicast interface.
bool ParseProtocol(const std::string& text, tavlexsim::ProtocolVersion& version)
{
    unsigned major = 0, minor = 0;
    char end = 0;
    // The extra %c catches trailing text: "3.1x" and "3.1.2" convert three items and "3" only one,
    // so all are refused. The minor number is an integer, not a decimal fraction: "2.10" gives
    // minor 10. The bounds also make the narrowing to uint8_t below lossless.
    if (std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &end) != 2 || major < 1 || major > 3 || minor > 255) {
        return false;
    }
    version.major = static_cast<uint8_t>(major);
    version.minor = static_cast<uint8_t>(minor);
    return true;
}

} // namespace

void AddSceneOptions(CLI::App* command, SimulatorCli& cli)
{
    tavlexsim::SimWorldConfig& scene = cli.server.scene;
    // capture_default_str records the value the field holds at this moment for the help text, so a
    // caller with its own defaults must put them into cli before this call.
    command->add_option("--protocol", cli.protocol, "Protocol version to serve, 1.0 to 3.x")->capture_default_str();
    // The lower bound keeps zero and negative rates out.
    command->add_option("--rate", cli.server.frameRate, "Frames per second")
        ->check(Number(0.001, tavlexsim::kMaxFrameRate))
        ->capture_default_str();
    command->add_option("--rigid-bodies", scene.rigidBodies, "Rigid bodies in the scene")
        ->check(WholeNumber(0, TAVLEX_MAX_RIGID_BODIES))
        ->capture_default_str();
    command->add_option("--skeletons", scene.skeletons, "Skeletons")
        ->check(WholeNumber(0, TAVLEX_MAX_SKELETONS))
        ->capture_default_str();
}

void AddServerOptions(CLI::App* command, SimulatorCli& cli)
{
    tavlexsim::SimServerOptions& o = cli.server;
    tavlexsim::SimWorldConfig& scene = o.scene;
    tavlexsim::SimFaults& f = o.faults;
    command->add_option("--bind", o.bindAddress, "Address of the command and data sockets")->capture_default_str();
    // Two names for one option. Left unset, the string stays empty, which FinishSimulatorOptions
    // takes as the cue to fall back to the bind address.
    command->add_option("--multicast-interface,--interface", cli.interface,
                        "Interface that multicast leaves through (default: the --bind address)");
    command->add_option("--command-port,--port", o.commandPort, "Command port (0: any free port)")
        ->check(Port(true))
        ->capture_default_str();
    command->add_option("--data-port", o.dataPort, "Data port of the multicast stream")
        ->check(Port(false))
        ->capture_default_str();
    command->add_option("--group", o.multicastGroup, "Multicast group")->capture_default_str();
    // The field has the opposite sense of the flag, so a callback clears it; without the flag the
    // field keeps its default. Capturing o by reference refers to cli.server itself, so the
    // callback still works after this function has returned.
    command->add_flag("--unicast", [&o](int64_t) { o.multicast = false; },
                      "Stream by unicast to clients that send keep-alives");
    command->add_option("--unicast-expiry", o.unicastExpirySeconds, "Seconds a unicast client lives without keep-alive")
        ->check(Number(0.01, 3600.0))
        ->capture_default_str();
    command->add_option("--app-name", o.appName, "Application name in the host information")->capture_default_str();
    command->add_option("--clock-frequency", o.clockFrequency, "Host clock ticks per second")
        ->check(WholeNumber(1))
        ->capture_default_str();
    // Inverted in the same way as --unicast: giving the flag clears the field.
    command->add_flag("--short-hostinfo", [&o](int64_t) { o.longHostInfo = false; },
                      "Send the short host information (without connection details)");
    command->add_flag("--legacy-discovery", o.legacyDiscovery, "Answer discovery like an older server");
    command->add_flag("--paused", o.startPaused, "Start with the stream paused (\"Resume\" starts it)");
    command->add_option("--seed", scene.seed, "Seed of the scene")->check(WholeNumber(0))->capture_default_str();
    // Only the wish is stored here. The scene is replaced after the parse, so the flag's place
    // among the other options on the command line makes no difference.
    command->add_flag("--reference-scene", cli.referenceScene,
                      "The large reference scene (40 rigid bodies, 4 skeletons, 250 labeled markers, ...)");
    command->add_option("--marker-sets", scene.markerSets, "Marker sets")->check(WholeNumber(0, TAVLEX_MAX_MARKER_SETS));
    command->add_option("--markers-per-set", scene.markersPerSet, "Markers per marker set")->check(WholeNumber(0, 1000));
    command->add_option("--other-markers", scene.otherMarkers, "Unlabeled markers")->check(WholeNumber(0, 10000));
    command->add_option("--markers-per-body", scene.markersPerRigidBody, "Markers of each rigid body")
        ->check(WholeNumber(0, 1000));
    // The minimum is 1 here, while the other scene counts accept 0. To get a scene without bones,
    // set --skeletons to 0.
    command->add_option("--bones", scene.bonesPerSkeleton, "Bones per skeleton")
        ->check(WholeNumber(1, TAVLEX_MAX_SKELETON_RIGID_BODIES));
    command->add_option("--labeled-markers", scene.labeledMarkers, "Labeled markers")
        ->check(WholeNumber(0, TAVLEX_MAX_LABELED_MARKERS));
    command->add_option("--force-plates", scene.forcePlates, "Force plates")->check(WholeNumber(0, TAVLEX_MAX_FORCE_PLATES));
    command->add_option("--devices", scene.devices, "Other devices")->check(WholeNumber(0, TAVLEX_MAX_DEVICES));
    command->add_option("--channels", scene.channels, "Channels per force plate and device")
        ->check(WholeNumber(0, TAVLEX_MAX_CHANNELS));
    command->add_option("--values-per-channel", scene.valuesPerChannel, "Samples of each channel per frame")
        ->check(WholeNumber(0, TAVLEX_MAX_CHANNEL_FRAMES));

    // Faults.
    command->add_flag("--silent", f.silent, "Fault: answer nothing at all");
    command->add_option("--answer-only-connect", f.answerOnlyConnect, "Fault: answer only the n-th connect")
        ->check(WholeNumber(0));
    command->add_flag("--refuse-validation", f.refuseValidation, "Fault: refuse the validation challenge");
    command->add_option("--validation-wrong-bytes", f.validationWrongBytes, "Fault: send this many hash bytes wrong")
        ->check(WholeNumber(0, 8));
    command->add_option("--validation-reply-bytes", f.validationReplyBytes, "Fault: size of the challenge reply")
        ->check(WholeNumber(0, 64));
    command->add_option("--drop", f.dropFraction, "Fault: fraction of frames never sent")->check(Number(0.0, 1.0));
    command->add_option("--delay", f.delayFraction, "Fault: fraction of frames sent late")->check(Number(0.0, 1.0));
    command->add_option("--delay-ms", f.delayMilliseconds, "Fault: how late")->check(WholeNumber(0, 10000));
    // These names must match the comparisons in FinishSimulatorOptions: a name added only here
    // would pass the parse and then leave the fault setting unchanged, as "none" does.
    command->add_option("--malformed", cli.malformed, "Fault: break frames: none, truncated, bad-count, ndatabytes")
        ->check(CLI::IsMember({"none", "truncated", "bad-count", "ndatabytes"}));
    command->add_option("--malformed-fraction", f.malformedFraction, "Fault: fraction of frames broken")
        ->check(Number(0.0, 1.0));
    command->add_option("--second-source", o.secondSourceAddress, "Fault: address of a second frame source")
        ->capture_default_str();
    command->add_flag("--multicast-lost", f.multicastLost,
                      "Fault: multicast frames go nowhere; clients that send keep-alives get them by unicast");
    command->add_option("--second-source-fraction", f.secondSourceFraction, "Fault: fraction of frames sent from it")
        ->check(Number(0.0, 1.0));
}

// When this returns false, nothing in cli.server has changed, because ParseProtocol writes the
// version only on success and the other steps come after it.
bool FinishSimulatorOptions(SimulatorCli& cli)
{
    if (!ParseProtocol(cli.protocol, cli.server.protocol)) {
        Fail("--protocol must be MAJOR.MINOR with a major version of 1, 2 or 3, not \"" + cli.protocol + "\"");
        return false;
    }
    // The reference scene overwrites the whole scene, including counts given on the command line:
    // with --rigid-bodies 5 as well, the 5 is lost. The seed is saved first and put back, so
    // --seed still takes effect.
    if (cli.referenceScene) {
        const uint64_t seed = cli.server.scene.seed;
        cli.server.scene = tavlexsim::ReferenceSceneR();
        cli.server.scene.seed = seed;
    }
    if (cli.malformed == "truncated") {
        cli.server.faults.malformed = tavlexsim::MalformedFrame::Truncated;
    } else if (cli.malformed == "bad-count") {
        cli.server.faults.malformed = tavlexsim::MalformedFrame::BadCount;
    } else if (cli.malformed == "ndatabytes") {
        cli.server.faults.malformed = tavlexsim::MalformedFrame::NDataBytesTooLarge;
    }
    // An explicit interface wins. Otherwise a specific bind address doubles as the multicast
    // interface. The wildcard address names no single interface, so in that case the field keeps
    // the value it already had.
    if (!cli.interface.empty()) {
        cli.server.multicastInterface = cli.interface;
    } else if (cli.server.bindAddress != "0.0.0.0") {
        cli.server.multicastInterface = cli.server.bindAddress;
    }
    return true;
}

} // namespace tavlextool
