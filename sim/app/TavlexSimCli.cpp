// TavlexSimCli.cpp - the options of the simulated server, what they set, and its run.
#include "TavlexSimCli.h"

#include <climits>
#include <cstdio>

#include "OptionChecks.h"
#include "TavlexSimWorld.h"
#include "TavlexTypes.h"

namespace tavlexsim {

namespace {

using tavlexcli::Number;
using tavlexcli::Port;
using tavlexcli::WholeNumber;

// Accepts only the whole text MAJOR.MINOR and writes to version only when every check has passed,
// so a refused text leaves the caller's value as it was.
bool ParseVersion(const std::string& text, ProtocolVersion& version)
{
    unsigned major = 0, minor = 0;
    char extra = 0;
    // The trailing %c catches leftovers: "3.1" converts two items and passes, "3" converts one,
    // and "3.1x" converts three, so both of those are refused. The parts are separate whole
    // numbers, so "3.10" means minor 10, not 1. The upper limits also make the casts to uint8_t
    // below lossless.
    if (std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &extra) != 2 || major < 1 || major > 3 || minor > 255) {
        return false;
    }
    version.major = static_cast<uint8_t>(major);
    version.minor = static_cast<uint8_t>(minor);
    return true;
}

// Maps a --malformed name to its enum value by position: "bad-count" is at index 2 in the names,
// so it gives kinds[2], BadCount.
MalformedFrame MalformedKind(const std::string& name)
{
    // Must stay in the order and length of MalformedKindNames(). A name added there without its
    // value here would make the loop below read past this array.
    static const MalformedFrame kinds[] = {MalformedFrame::None, MalformedFrame::Truncated, MalformedFrame::BadCount,
                                           MalformedFrame::NDataBytesTooLarge};
    const std::vector<std::string>& names = MalformedKindNames();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return kinds[i];
        }
    }
    return MalformedFrame::None; // the option's own check refuses any other name
}

// Turns seconds with a fraction into the clock's own ticks, so results can be added to time points
// and compared with differences. The cast is explicit because going from a floating count to a
// whole one drops whatever is smaller than a tick.
template <typename Duration>
std::chrono::steady_clock::duration Seconds(Duration seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

} // namespace

// One list serves the help text, the check of --malformed and the lookup in MalformedKind, so the
// three cannot disagree on spelling. The static is built at the first call and lives until the
// program ends, so the reference stays valid.
const std::vector<std::string>& MalformedKindNames()
{
    static const std::vector<std::string> names = {"none", "truncated", "bad-count", "ndatabytes"};
    return names;
}

// Binds each option to a field of line by reference, so line has to outlive the parse.
// capture_default_str takes the value the field holds at this moment for the help, so a caller
// that wants other defaults must set them before calling.
void AddSceneOptions(CLI::App& app, SimCommandLine& line)
{
    SimWorldConfig& scene = line.server.scene;
    // Kept as text without a check here; ApplySimCommandLine splits it and refuses a bad one after
    // the parse.
    app.add_option("--protocol", line.protocol, "Protocol version to serve, MAJOR.MINOR from 1.0 to 3.x")
        ->capture_default_str();
    // The lower limit keeps zero out: 0.001 is one frame in 1000 seconds.
    app.add_option("--rate", line.server.frameRate, "Frames per second")
        ->check(Number(0.001, kMaxFrameRate))
        ->capture_default_str();
    // The limit is the same constant that bounds the rigid body array of a frame, so the scene
    // cannot ask for more than a frame record holds.
    app.add_option("--rigid-bodies", scene.rigidBodies, "Rigid bodies in the scene")
        ->check(WholeNumber(0, TAVLEX_MAX_RIGID_BODIES))
        ->capture_default_str();
    app.add_option("--skeletons", scene.skeletons, "Skeletons")
        ->check(WholeNumber(0, TAVLEX_MAX_SKELETONS))
        ->capture_default_str();
}

// Options go straight into line.server where the text converts directly. Those that need more work
// (protocol, key, interface, malformed kind, reference scene) go into line's own fields, and
// ApplySimCommandLine carries them over. AddSceneOptions has to run before the replay part at the
// end, which looks up two of its options by name.
void AddSimulatorOptions(CLI::App& app, SimCommandLine& line)
{
    SimServerOptions& o = line.server;
    SimWorldConfig& scene = o.scene;
    SimFaults& f = o.faults;
    AddSceneOptions(app, line);
    app.add_option("--bind", o.bindAddress, "Address of the command and data sockets")->capture_default_str();
    // Left empty when not given, so that ApplySimCommandLine can tell "not given" from a chosen
    // interface and fall back to the bind address.
    app.add_option("--multicast-interface,--interface", line.interface,
                   "The only interface multicast leaves through, with a time-to-live of 1 (default: the --bind "
                   "address)");
    app.add_option("--command-port,--port", o.commandPort, "Command port (0: any free port)")
        ->check(Port(true))
        ->capture_default_str();
    app.add_option("--data-port", o.dataPort, "Data port of the multicast stream")
        ->check(Port(false))
        ->capture_default_str();
    app.add_option("--group", o.multicastGroup, "Multicast group")->capture_default_str();
    // A callback rather than a bound bool, because giving the flag has to clear the field. The
    // capture refers to line.server itself, not to the local name o, so it stays valid after this
    // function returns for as long as line lives.
    app.add_flag("--unicast", [&o](int64_t) { o.multicast = false; },
                 "Stream by unicast to clients that send keep-alives");
    app.add_option("--unicast-expiry", o.unicastExpirySeconds, "Seconds a unicast client lives without keep-alive")
        ->check(Number(0.01, 3600.0))
        ->capture_default_str();
    app.add_option("--app-name", o.appName, "Application name in the host information")->capture_default_str();
    app.add_option("--clock-frequency", o.clockFrequency, "Host clock ticks per second")
        ->check(WholeNumber(1))
        ->capture_default_str();
    app.add_flag("--short-hostinfo", [&o](int64_t) { o.longHostInfo = false; },
                 "Send the short host information (264 bytes, without connection details)");
    app.add_flag("--legacy-discovery", o.legacyDiscovery, "Refuse discovery requests like an older server");
    app.add_option("--key", line.key, "Validation key: four 32-bit hex words, comma-separated (default: the build's)");
    app.add_flag("--paused", o.startPaused, "Start with the stream paused (the command Resume starts it)");
    // Number's own default leaves the top open. Zero passes the check and means the same as
    // leaving the option out: RunSimulator tests for more than 0 before it applies a time limit.
    app.add_option("--seconds", line.seconds, "Stop after N seconds (default: at Ctrl-C, SIGINT or SIGTERM)")
        ->check(Number(0.0));
    app.add_option("--status-interval", line.statusInterval, "Seconds between status lines (0: none)")
        ->check(Number(0.0))
        ->capture_default_str();

    // A group gathers its options under a heading of the help; on the command line they are given
    // like the others.
    auto* s = app.add_option_group("Scene");
    s->add_option("--seed", scene.seed, "Seed of the scene")->check(WholeNumber(0))->capture_default_str();
    s->add_flag("--reference-scene", line.referenceScene,
                "The large reference scene (40 rigid bodies, 4 skeletons, 250 labeled markers, ...)");
    s->add_option("--marker-sets", scene.markerSets, "Marker sets")->check(WholeNumber(0, TAVLEX_MAX_MARKER_SETS));
    s->add_option("--marker-set-name", scene.markerSetStem, "Marker sets are named this and their number (any bytes)")
        ->capture_default_str();
    s->add_option("--markers-per-set", scene.markersPerSet, "Markers per marker set")->check(WholeNumber(0, 1000));
    s->add_option("--other-markers", scene.otherMarkers, "Markers outside any marker set")->check(WholeNumber(0, 10000));
    s->add_option("--markers-per-body", scene.markersPerRigidBody, "Markers of each rigid body")
        ->check(WholeNumber(0, 1000));
    // Starts at 1, unlike the other counts of the scene; a scene without skeletons is asked for
    // with --skeletons 0.
    s->add_option("--bones", scene.bonesPerSkeleton, "Bones per skeleton")
        ->check(WholeNumber(1, TAVLEX_MAX_SKELETON_RIGID_BODIES));
    s->add_option("--labeled-markers", scene.labeledMarkers, "Labeled markers")
        ->check(WholeNumber(0, TAVLEX_MAX_LABELED_MARKERS));
    s->add_option("--force-plates", scene.forcePlates, "Force plates")->check(WholeNumber(0, TAVLEX_MAX_FORCE_PLATES));
    s->add_option("--devices", scene.devices, "Devices with channels")->check(WholeNumber(0, TAVLEX_MAX_DEVICES));
    s->add_option("--channels", scene.channels, "Channels per force plate and device")
        ->check(WholeNumber(0, TAVLEX_MAX_CHANNELS));
    s->add_option("--values-per-channel", scene.valuesPerChannel, "Values of each channel per frame")
        ->check(WholeNumber(0, TAVLEX_MAX_CHANNEL_FRAMES));

    auto* faults = app.add_option_group("Faults");
    faults->add_flag("--silent", f.silent, "Receive, answer nothing at all");
    faults->add_option("--answer-only-connect", f.answerOnlyConnect, "Answer only the n-th connect")
        ->check(WholeNumber(0, INT_MAX));
    faults->add_flag("--refuse-validation", f.refuseValidation, "Answer the challenge as an unknown command");
    faults->add_option("--validation-wrong-bytes", f.validationWrongBytes, "Send this many hash bytes wrong")
        ->check(WholeNumber(0, 8));
    faults->add_option("--validation-reply-bytes", f.validationReplyBytes, "Size of the challenge reply")
        ->check(WholeNumber(0, 64))
        ->capture_default_str();
    // Fractions run from 0 for no frame to 1 for every frame; 0.25 asks for a quarter of them.
    faults->add_option("--drop", f.dropFraction, "Fraction of frames never sent")->check(Number(0.0, 1.0));
    faults->add_option("--delay", f.delayFraction, "Fraction of frames sent late")->check(Number(0.0, 1.0));
    // Ten seconds at most: a late frame is held in memory until it is sent.
    faults->add_option("--delay-ms", f.delayMilliseconds, "How late, in milliseconds")->check(WholeNumber(0, 10000));
    // Joins the names for the help as "none, truncated, bad-count, ndatabytes"; the separator is
    // left out only while the text is still empty.
    std::string kinds;
    for (const std::string& name : MalformedKindNames()) {
        kinds += (kinds.empty() ? "" : ", ") + name;
    }
    // IsMember refuses any name outside the list during the parse, which is what lets
    // MalformedKind do without an error result.
    faults->add_option("--malformed", line.malformed, "Break frames: " + kinds)
        ->check(CLI::IsMember(MalformedKindNames()))
        ->capture_default_str();
    faults->add_option("--malformed-fraction", f.malformedFraction, "Fraction of frames broken")
        ->check(Number(0.0, 1.0))
        ->capture_default_str();
    faults->add_option("--second-source", o.secondSourceAddress, "Address of a second frame source")
        ->capture_default_str();
    faults->add_option("--second-source-fraction", f.secondSourceFraction, "Fraction of frames sent from it")
        ->check(Number(0.0, 1.0));
    faults->add_flag("--multicast-lost", f.multicastLost,
                     "Multicast frames go nowhere; clients that send keep-alives get them by unicast");
    // An empty message, the default, sends nothing; the other two message options then have no
    // effect.
    faults->add_option("--message", line.message, "Send this TVX_MESSAGESTRING to command clients now and then");
    faults->add_flag("--message-no-nul", line.messageNoNul, "Send the message without its NUL");
    // RunSimulator looks at the time once per pass and sends at most one message in it, so with
    // its wait of 100 ms an interval of 0.01 gives roughly ten messages a second, not a hundred.
    faults->add_option("--message-interval", line.messageInterval, "Seconds between messages")
        ->check(Number(0.01))
        ->capture_default_str();

    auto* replay = app.add_option_group("Replay");
    // The option is kept in a variable because --speed and --loop are tied to it with needs, so
    // either one without --replay is refused, and the loop below sets its exclusions.
    CLI::Option* file = replay->add_option(
        "--replay", line.replayFile,
        "Play a recording (tavlex record FILE) instead of the scene: its host information, descriptions and frames, "
        "byte for byte at the recorded pace; ends after the last frame");
    replay->add_option("--speed", line.replaySpeed, "Replay pace: 2 twice as fast, 0 as fast as possible")
        ->check(Number(0.0))
        ->needs(file)
        ->capture_default_str();
    replay->add_flag("--loop", line.replayLoop, "Replay again and again until stopped or --seconds")->needs(file);
    // The recording decides the protocol and the pace.
    for (const char* name : {"--protocol", "--rate"}) {
        // The lookup gives null instead of throwing when the app has no such option. An exclusion
        // counts only options actually given, so the defaults of --protocol and --rate do not
        // clash with --replay.
        if (CLI::Option* shape = app.get_option_no_throw(name)) {
            file->excludes(shape);
        }
    }
}

void DefineSimCommandLine(CLI::App& app, SimCommandLine& line)
{
    app.name("tavlex-sim");
    app.description("tavlex-sim: a simulated tracking server (command port, validation, descriptions, frames by "
                    "multicast or unicast, echo timing, discovery answers, fault switches)");
    app.set_version_flag("--version", std::string("tavlex-sim ") + TAVLEX_SIM_VERSION, "Print the version and exit");
    // Refusals read like the tool's: the program, the option and what is wrong with it.
    app.failure_message([](const CLI::App* a, const CLI::Error& e) {
        return "tavlex-sim: " + CLI::FailureMessage::simple(a, e);
    });
    AddSimulatorOptions(app, line);
}

// Call it once the parse has succeeded and before RunSimulator, which reads only the results
// stored in line.server for these settings. Values are stored as they are accepted, so after a
// refusal line may be partly changed and should not be run.
bool ApplySimCommandLine(SimCommandLine& line, std::string& error)
{
    SimServerOptions& o = line.server;
    if (!ParseVersion(line.protocol, o.protocol)) {
        error = "--protocol must be MAJOR.MINOR with a major version of 1, 2 or 3, not \"" + line.protocol + "\"";
        return false;
    }
    // No key given leaves the validation key that the options started with.
    if (!line.key.empty()) {
        unsigned w[4];
        char extra = 0;
        // Exactly four conversions are wanted. "1,2,3" gives three, and in "1,2,3,4,5" the fourth
        // comma lands in extra and makes five, so both are refused. %x takes each word with or
        // without 0x.
        if (std::sscanf(line.key.c_str(), "%x,%x,%x,%x%c", &w[0], &w[1], &w[2], &w[3], &extra) != 4) {
            error = "--key must be four hex words such as 0x1,0x2,0x3,0x4, not \"" + line.key + "\"";
            return false;
        }
        for (size_t i = 0; i < 4; ++i) {
            o.validationKey[i] = w[i];
        }
    }
    if (line.referenceScene) {
        // The assignment below replaces the whole scene, so the seed is saved first and put back.
        // Other scene values, such as a --bones given beside the flag, are replaced by those of
        // the reference scene.
        const uint64_t seed = o.scene.seed;
        o.scene = ReferenceSceneR();
        o.scene.seed = seed;
    }
    o.faults.malformed = MalformedKind(line.malformed);
    // An interface given by name wins, then a specific bind address. The wildcard address names no
    // single interface, so with it the options' own default stays.
    if (!line.interface.empty()) {
        o.multicastInterface = line.interface;
    } else if (o.bindAddress != "0.0.0.0") {
        o.multicastInterface = o.bindAddress;
    }
    return true;
}

// The calling thread only keeps time here: it loads a recording if there is one, starts the
// server, then wakes about ten times a second to test the end conditions and to send messages and
// status lines that are due. Every way out of the loop passes through Stop and the closing totals.
int RunSimulator(SimCommandLine& line, const std::function<bool(std::chrono::milliseconds)>& stopRequested,
                 const std::function<void(const std::string&)>& fail, const RecordingLoader& load)
{
    SimServerOptions& o = line.server;
    if (!line.replayFile.empty()) {
        // Loaded before the server exists, so a bad file ends the run with nothing started.
        // Storing the pointer in o.replay keeps the recording alive after this block and is also
        // how the loop below knows that a replay is running.
        auto session = std::make_shared<RecordedSession>();
        if (!load(line.replayFile, *session)) {
            return 1;
        }
        o.replay = session;
        o.replaySpeed = line.replaySpeed;
        o.replayLoop = line.replayLoop;
    }
    // Set before the server is made from these options. The flush makes each line appear at once
    // when stdout is a pipe or a file, where it would otherwise wait in the buffer.
    o.log = [](const std::string& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    };
    SimServer server(o);
    if (!server.Start()) {
        fail("cannot start the simulated server: " + server.LastError());
        return 1;
    }
    if (line.seconds > 0.0) {
        std::printf("serving for %g s (Ctrl-C stops)\n", line.seconds);
    } else {
        std::printf("serving until Ctrl-C\n");
    }
    std::fflush(stdout);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // The first status line comes one full interval after the start, while the first message is
    // due on the first pass.
    Clock::time_point nextStatus = start + Seconds(line.statusInterval);
    Clock::time_point nextMessage = start;
    // The call is both the test and the loop's only pause, so a stopRequested that returned at
    // once without waiting would keep a processor busy. Everything timed below can be late by
    // about one wait.
    while (!stopRequested(std::chrono::milliseconds(100))) {
        // Read once per pass, so that the time limit, the message and the status line are all
        // judged at the same moment.
        const Clock::time_point now = Clock::now();
        // A replay played once ends the server when its last frame is out.
        if ((line.seconds > 0.0 && now - start >= Seconds(line.seconds)) || (o.replay && server.ReplayFinished())) {
            break;
        }
        if (!line.message.empty() && now >= nextMessage) {
            server.SendMessageString(line.message, !line.messageNoNul);
            // Counted from now and not from the time it was due, so a late pass never causes a
            // burst: with an interval of 1 s, a message due at 5.00 and sent at 5.08 is followed
            // by one at 6.08.
            nextMessage = now + Seconds(line.messageInterval);
        }
        // The interval is tested first because with 0 nextStatus equals the start and would be due
        // on every pass.
        if (line.statusInterval > 0.0 && now >= nextStatus) {
            const SimStats st = server.Stats();
            std::printf("status: frame %d, %llu frames sent, %zu connects, %zu requests, %zu unicast clients\n",
                        static_cast<int>(server.NextFrameNumber()), static_cast<unsigned long long>(st.framesSent),
                        static_cast<size_t>(server.Count(SimEvent::Connect)),
                        static_cast<size_t>(server.Count(SimEvent::Request) + server.Count(SimEvent::Validation)),
                        static_cast<size_t>(server.LiveUnicastClients()));
            std::fflush(stdout);
            nextStatus = now + Seconds(line.statusInterval);
        }
    }
    server.Stop();
    // Read after Stop, so the totals include what was sent between the last status line and the
    // end.
    const SimStats stats = server.Stats();
    std::printf("stopped after %llu frames sent, %llu datagrams received\n",
                static_cast<unsigned long long>(stats.framesSent),
                static_cast<unsigned long long>(stats.datagramsReceived));
    std::fflush(stdout);
    return 0;
}

} // namespace tavlexsim
