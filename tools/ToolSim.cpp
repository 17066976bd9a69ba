// ToolSim.cpp - the subcommands that run the simulated server in-process: `serve`, which only
// serves, and `demo`, which also connects a client to it and shows a live view of the frames.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "TavlexSimServer.h"
#include "ToolCommands.h"

namespace tavlextool {

namespace {

// Runs a simulated tracking server inside the tool, either alone or with a client that draws its
// frames as text. AddServe and AddDemo bind command line options to a shared options object and
// return a function that runs after parsing. Both paths pass through FinishOptions, which converts
// the options kept as text, then start the server and wait in WaitUntilStopped. In the demo,
// OnDemoFrame copies each frame into a DemoState under a mutex on the library's data thread, while
// the main thread copies it out again and renders it.
bool ParseProtocol(const std::string& text, tavlexsim::ProtocolVersion& version)
{
    unsigned major = 0, minor = 0;
    char end = 0;
    // The extra %c catches trailing text: "3.1" fills two fields and passes, "3.1x" fills three
    // and "3" only one, so both fail. The range checks make the casts to uint8_t below lossless.
    if (std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &end) != 2 || major < 1 || major > 3 || minor > 255) {
        return false;
    }
    version.major = static_cast<uint8_t>(major);
    version.minor = static_cast<uint8_t>(minor);
    return true;
}

// Options of the simulated server as the command line gives them.
struct SimCli {
    // Most options write straight into this struct, so its own defaults apply to whatever the
    // command line leaves out.
    tavlexsim::SimServerOptions server;
    // This text and the other members below that are not plain server fields wait for
    // FinishOptions to check or translate them after parsing.
    std::string protocol = "3.1";
    std::string interface;
    std::string malformed = "none";
    bool referenceScene = false;
    // 0 means no time limit.
    double seconds = 0.0;
};

// The options that serve and demo have in common. CLI11 keeps references to the fields of cli and
// writes them during parsing, so cli must stay alive and in place until then.
void AddSceneOptions(CLI::App* command, SimCli& cli)
{
    tavlexsim::SimWorldConfig& scene = cli.server.scene;
    command->add_option("--protocol", cli.protocol, "Protocol version to serve, 1.0 to 3.x")->capture_default_str();
    command->add_option("--rate", cli.server.frameRate, "Frames per second")
        ->check(CLI::Range(0.001, tavlexsim::kMaxFrameRate))
        ->capture_default_str();
    // The upper limits for bodies and skeletons are the library's own maximum counts, so a larger
    // scene is refused while parsing.
    command->add_option("--rigid-bodies", scene.rigidBodies, "Rigid bodies in the scene")
        ->check(CLI::Range(0, TAVLEX_MAX_RIGID_BODIES))
        ->capture_default_str();
    command->add_option("--skeletons", scene.skeletons, "Skeletons")
        ->check(CLI::Range(0, TAVLEX_MAX_SKELETONS))
        ->capture_default_str();
}

// Options for serve alone; demo does not call this and so keeps the server defaults for them. As
// in AddSceneOptions, fields are bound by reference and cli must outlive the parsing.
void AddServeOptions(CLI::App* command, SimCli& cli)
{
    tavlexsim::SimServerOptions& o = cli.server;
    tavlexsim::SimWorldConfig& scene = o.scene;
    tavlexsim::SimFaults& f = o.faults;
    command->add_option("--bind", o.bindAddress, "Address of the command and data sockets")->capture_default_str();
    command->add_option("--multicast-interface,--interface", cli.interface,
                        "Interface that multicast leaves through (default: the --bind address)");
    command->add_option("--command-port,--port", o.commandPort, "Command port (0: any free port)")->capture_default_str();
    command->add_option("--data-port", o.dataPort, "Data port of the multicast stream")->capture_default_str();
    command->add_option("--group", o.multicastGroup, "Multicast group")->capture_default_str();
    // The flag has to turn a field off, which a plain bound bool cannot do, so a callback clears
    // it. The captured reference points into cli.
    command->add_flag("--unicast", [&o](int64_t) { o.multicast = false; },
                      "Stream by unicast to clients that send keep-alives");
    command->add_option("--unicast-expiry", o.unicastExpirySeconds, "Seconds a unicast client lives without keep-alive")
        ->check(CLI::Range(0.01, 3600.0))
        ->capture_default_str();
    command->add_option("--app-name", o.appName, "Application name in the host information")->capture_default_str();
    command->add_option("--clock-frequency", o.clockFrequency, "Host clock ticks per second")->capture_default_str();
    // Inverted in the same way as --unicast: giving the flag clears the field for the long form.
    command->add_flag("--short-hostinfo", [&o](int64_t) { o.longHostInfo = false; },
                      "Send the short host information (without connection details)");
    command->add_flag("--legacy-discovery", o.legacyDiscovery, "Answer discovery like an older server");
    command->add_flag("--paused", o.startPaused, "Start with the stream paused (\"Resume\" starts it)");
    command->add_option("--seed", scene.seed, "Seed of the scene")->capture_default_str();
    command->add_flag("--reference-scene", cli.referenceScene,
                      "The large reference scene (40 rigid bodies, 4 skeletons, 250 labeled markers, ...)");
    command->add_option("--marker-sets", scene.markerSets, "Marker sets")->check(CLI::Range(0, TAVLEX_MAX_MARKER_SETS));
    command->add_option("--markers-per-set", scene.markersPerSet, "Markers per marker set")->check(CLI::Range(0, 1000));
    command->add_option("--other-markers", scene.otherMarkers, "Unlabeled markers")->check(CLI::Range(0, 10000));
    command->add_option("--markers-per-body", scene.markersPerRigidBody, "Markers of each rigid body")
        ->check(CLI::Range(0, 1000));
    command->add_option("--bones", scene.bonesPerSkeleton, "Bones per skeleton")
        ->check(CLI::Range(1, TAVLEX_MAX_SKELETON_RIGID_BODIES));
    command->add_option("--labeled-markers", scene.labeledMarkers, "Labeled markers")
        ->check(CLI::Range(0, TAVLEX_MAX_LABELED_MARKERS));
    command->add_option("--force-plates", scene.forcePlates, "Force plates")->check(CLI::Range(0, TAVLEX_MAX_FORCE_PLATES));
    command->add_option("--devices", scene.devices, "Other devices")->check(CLI::Range(0, TAVLEX_MAX_DEVICES));
    command->add_option("--channels", scene.channels, "Channels per force plate and device")
        ->check(CLI::Range(0, TAVLEX_MAX_CHANNELS));
    command->add_option("--values-per-channel", scene.valuesPerChannel, "Samples of each channel per frame")
        ->check(CLI::Range(0, TAVLEX_MAX_CHANNEL_FRAMES));

    // Faults.
    command->add_flag("--silent", f.silent, "Fault: answer nothing at all");
    command->add_option("--answer-only-connect", f.answerOnlyConnect, "Fault: answer only the n-th connect")
        ->check(CLI::NonNegativeNumber);
    command->add_flag("--refuse-validation", f.refuseValidation, "Fault: refuse the validation challenge");
    command->add_option("--validation-wrong-bytes", f.validationWrongBytes, "Fault: send this many hash bytes wrong")
        ->check(CLI::Range(0, 8));
    command->add_option("--validation-reply-bytes", f.validationReplyBytes, "Fault: size of the challenge reply")
        ->check(CLI::Range(0, 64));
    command->add_option("--drop", f.dropFraction, "Fault: fraction of frames never sent")->check(CLI::Range(0.0, 1.0));
    command->add_option("--delay", f.delayFraction, "Fault: fraction of frames sent late")->check(CLI::Range(0.0, 1.0));
    command->add_option("--delay-ms", f.delayMilliseconds, "Fault: how late")->check(CLI::Range(0, 10000));
    // The accepted words must agree with the comparisons in FinishOptions; a word added only here
    // would parse and then change nothing.
    command->add_option("--malformed", cli.malformed, "Fault: break frames: none, truncated, bad-count, ndatabytes")
        ->check(CLI::IsMember({"none", "truncated", "bad-count", "ndatabytes"}));
    command->add_option("--malformed-fraction", f.malformedFraction, "Fault: fraction of frames broken")
        ->check(CLI::Range(0.0, 1.0));
    command->add_option("--second-source", o.secondSourceAddress, "Fault: address of a second frame source")
        ->capture_default_str();
    command->add_option("--second-source-fraction", f.secondSourceFraction, "Fault: fraction of frames sent from it")
        ->check(CLI::Range(0.0, 1.0));
}

// Turns the parsed command line into server options; false (reported) when it does not fit.
bool FinishOptions(SimCli& cli)
{
    // Checked first, so a bad version is reported before any other option is applied.
    if (!ParseProtocol(cli.protocol, cli.server.protocol)) {
        Fail("--protocol must be MAJOR.MINOR with a major version of 1, 2 or 3, not \"" + cli.protocol + "\"");
        return false;
    }
    if (cli.referenceScene) {
        // The reference scene replaces the whole scene configuration, so counts such as
        // --rigid-bodies have no effect beside it. The seed is saved and put back so that --seed
        // still counts.
        const uint64_t seed = cli.server.scene.seed;
        cli.server.scene = tavlexsim::ReferenceSceneR();
        cli.server.scene.seed = seed;
    }
    // "none" matches no branch and leaves the server's default in place.
    if (cli.malformed == "truncated") {
        cli.server.faults.malformed = tavlexsim::MalformedFrame::Truncated;
    } else if (cli.malformed == "bad-count") {
        cli.server.faults.malformed = tavlexsim::MalformedFrame::BadCount;
    } else if (cli.malformed == "ndatabytes") {
        cli.server.faults.malformed = tavlexsim::MalformedFrame::NDataBytesTooLarge;
    }
    // An interface given by the user comes first. Otherwise the bind address is used, unless it is
    // the wildcard, which names no particular interface; then the server's default stays.
    if (!cli.interface.empty()) {
        cli.server.multicastInterface = cli.interface;
    } else if (cli.server.bindAddress != "0.0.0.0") {
        cli.server.multicastInterface = cli.server.bindAddress;
    }
    return true;
}

// Runs until Ctrl-C, SIGTERM or the given number of seconds.
bool WaitUntilStopped(double seconds, const std::function<void()>& everyPass, std::chrono::milliseconds pass)
{
    // A steady clock keeps the run length right even if the system time is changed meanwhile.
    const auto start = std::chrono::steady_clock::now();
    while (seconds <= 0.0 ||
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
        // The wait doubles as the pause between passes, so a stop signal ends the loop without
        // waiting for the pass to finish. Time is checked only between passes: with 0.25 s and
        // passes of 100 ms the loop ends after about 0.3 s.
        if (WaitForStopSignal(pass)) {
            return true;
        }
        // An empty function is allowed; Serve passes none. The first call comes after one full
        // wait, which is why Demo draws its first view itself.
        if (everyPass) {
            everyPass();
        }
    }
    return false;
}

// Returns the exit status of the subcommand: a usage error for options that do not fit, a failure
// if the server cannot start, success after either kind of stop.
int Serve(SimCli& cli)
{
    if (!FinishOptions(cli)) {
        return kExitUsage;
    }
    // The log function must be in the options before the server is built from them. Each line is
    // flushed so it shows at once even when stdout is a pipe or a file.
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
    // The server is stopped before its counters are read, so the totals describe the finished run.
    server.Stop();
    const tavlexsim::SimStats stats = server.Stats();
    std::printf("stopped after %llu frames sent, %llu datagrams received\n",
                static_cast<unsigned long long>(stats.framesSent),
                static_cast<unsigned long long>(stats.datagramsReceived));
    return kExitOk;
}

// ---- The live demo ------------------------------------------------------------------------------------

struct DemoCli {
    // Reuses the options of serve, so FinishOptions works for both. Demo later overrides the
    // addresses and the command port.
    SimCli sim;
    // Heading, pitch and roll for the Y-up scenes that tracking servers send.
    std::string euler = "YXZr";
    double refresh = 4.0;
};

// What the view shows of the latest frame; written on the library's data thread.
struct DemoSnapshot {
    int32_t frameNumber = 0;
    uint32_t timecode = 0, timecodeSubframe = 0;
    // Negative means the age is not known, and the view shows "-".
    double ageSeconds = -1.0;
    // A copy of the bodies, so the view can be drawn after the callback has returned.
    std::vector<sRigidBodyData> bodies;
    int skeletons = 0, labeledMarkers = 0, markerSets = 0, otherMarkers = 0, forcePlates = 0, devices = 0;
};

// Links the data thread to the main thread. The mutex guards latest and the frame number tracking;
// the two counters are atomic so the main thread can read them without the lock.
struct DemoState {
    // Not owned. It must be set before the callback is registered, because OnDemoFrame uses it
    // without a null check.
    TavlexClient* client = nullptr;
    std::mutex mutex;
    DemoSnapshot latest;
    int32_t lastFrameNumber = 0;
    bool any = false;
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> dropped{0};
};

// Called by the library for each frame, with the DemoState given at registration as context. It
// does little more than copy, which keeps the data thread free for the next frame.
void OnDemoFrame(sFrameOfMocapData* frame, void* context)
{
    auto& state = *static_cast<DemoState*>(context);
    // Asking for the age here, on the data thread, is allowed and measures it closest to arrival.
    const double age =
        frame->hostTimestamps[0] ? state.client->SecondsSinceHostTimestamp(frame->hostTimestamps[0]) : -1.0;
    // Taken after the age was computed, so waiting for the lock does not add to the measured age.
    std::lock_guard<std::mutex> lock(state.mutex);
    // Counts the numbers skipped: after frame 10, frame 14 adds 3. The first frame has no
    // predecessor and adds nothing, and neither does a repeated or lower number.
    if (state.any && frame->frameNumber > state.lastFrameNumber + 1) {
        state.dropped.fetch_add(static_cast<uint64_t>(frame->frameNumber - state.lastFrameNumber - 1));
    }
    state.any = true;
    state.lastFrameNumber = frame->frameNumber;
    DemoSnapshot& s = state.latest;
    s.frameNumber = frame->frameNumber;
    s.timecode = frame->timecode;
    s.timecodeSubframe = frame->timecodeSubframe;
    s.ageSeconds = age;
    // The count is limited to the size of the array in the frame before it is used to form the end
    // of the range to copy.
    const int count = std::max(0, std::min<int>(frame->rigidBodyCount, TAVLEX_MAX_RIGID_BODIES));
    s.bodies.assign(frame->rigidBodies, frame->rigidBodies + count);
    s.skeletons = frame->skeletonCount;
    s.labeledMarkers = frame->labeledMarkerCount;
    s.markerSets = frame->markerSetCount;
    s.otherMarkers = frame->otherMarkerCount;
    s.forcePlates = frame->forcePlateCount;
    s.devices = frame->deviceCount;
    // Raised after the snapshot is filled, so a reader that sees a nonzero count also finds a
    // filled snapshot behind the mutex.
    state.frames.fetch_add(1);
}

// Builds the whole view as one string and touches neither the shared state nor the terminal, so it
// needs no lock. The caller passes values already copied.
std::string RenderView(const std::string& title, const sServerDescription& server, const DemoSnapshot& s,
                       uint64_t frames, uint64_t dropped, double fps, const std::map<int, std::string>& names,
                       TavlexEulerOrder order)
{
    std::ostringstream out;
    char line[256];
    out << title << "\n\n";
    out << "Server     " << std::string(server.hostApp, strnlen(server.hostApp, sizeof server.hostApp)) << " "
        << VersionText(server.hostVersion) << ", protocol " << VersionText(server.protocolVersion, 2) << "\n";
    // Until the first frame arrives the snapshot holds only defaults, so the rest of the view is
    // left out.
    if (frames == 0) {
        out << "Frame      waiting for the first frame...\n";
        return out.str();
    }
    char age[32] = "-";
    // Shows the age in milliseconds, so 0.0032 s becomes "3.20 ms". Unknown ages and values of a
    // million seconds or more leave the "-".
    if (s.ageSeconds >= 0.0 && s.ageSeconds < 1e6) {
        std::snprintf(age, sizeof age, "%.2f ms", s.ageSeconds * 1000.0);
    }
    std::snprintf(line, sizeof line, "Frame      %-10d %7.1f fps   received %llu   dropped %llu   age %s\n",
                  s.frameNumber, fps, static_cast<unsigned long long>(frames),
                  static_cast<unsigned long long>(dropped), age);
    out << line;
    out << "Timecode   " << TimecodeText(s.timecode, s.timecodeSubframe) << "\n";
    std::snprintf(line, sizeof line,
                  "Also       %d skeletons, %d labeled markers, %d marker sets, %d other markers, %d force plates, "
                  "%d devices\n\n",
                  s.skeletons, s.labeledMarkers, s.markerSets, s.otherMarkers, s.forcePlates, s.devices);
    out << line;
    // The first three letters of the name label the angle columns: "YXZr" gives rY, rX and rZ, the
    // order in which EulerDegrees fills the angles. The order must be one from the name table;
    // Demo ensures that through ParseEulerOrder.
    const char* axes = EulerOrderName(order);
    std::snprintf(line, sizeof line, "%5s  %-16s %9s %9s %9s   %8s %8s %8s  (Euler %s, degrees)\n", "id", "rigid body",
                  "x", "y", "z", (std::string("r") + axes[0]).c_str(), (std::string("r") + axes[1]).c_str(),
                  (std::string("r") + axes[2]).c_str(), axes);
    out << line;
    // At most 20 bodies are listed to keep the view short; the line after the loop tells how many
    // are left, so 26 bodies end with "6 more".
    const size_t shown = std::min<size_t>(s.bodies.size(), 20);
    for (size_t i = 0; i < shown; ++i) {
        const sRigidBodyData& b = s.bodies[i];
        double angles[3];
        EulerDegrees(b, order, angles);
        for (double& angle : angles) {
            // A zero that rounding left slightly negative would read as "-0.00".
            if (std::fabs(angle) < 0.005) {
                angle = 0.0;
            }
        }
        // A body without a known name is still shown, with a blank name. The format pads or cuts
        // names to 16 characters so the columns stay aligned.
        const auto name = names.find(b.id);
        std::snprintf(line, sizeof line, "%5d  %-16.16s %9.4f %9.4f %9.4f   %8.2f %8.2f %8.2f\n", b.id,
                      name == names.end() ? "" : name->second.c_str(), b.x, b.y, b.z, angles[0], angles[1], angles[2]);
        out << line;
    }
    if (s.bodies.size() > shown) {
        out << "  ... " << s.bodies.size() - shown << " more\n";
    }
    return out.str();
}

// Starts the server, connects a client to it over loopback, redraws the view until stopped, then
// shuts down in reverse order. Options are checked before anything is started.
int Demo(DemoCli& cli)
{
    TavlexEulerOrder order = TavlexEulerOrder_XYZs;
    if (!ParseEulerOrder(cli.euler, order)) {
        Fail("unknown Euler order \"" + cli.euler + "\" (use e.g. XYZs, ZYXr)");
        return kExitUsage;
    }
    if (!FinishOptions(cli.sim)) {
        return kExitUsage;
    }
    // These settings come after FinishOptions, which derives the multicast interface itself, and
    // before the server is built from the options.
    tavlexsim::SimServerOptions& o = cli.sim.server;
    o.bindAddress = "127.0.0.1";
    o.multicastInterface = "127.0.0.1";
    o.commandPort = 0; // any free port: the demo never collides with a server already running
    tavlexsim::SimServer server(o);
    if (!server.Start()) {
        Fail("cannot start the simulated server: " + server.LastError());
        return kExitFailure;
    }

    // Declared before the client on purpose: locals are destroyed in reverse order, so the client
    // is gone before the state its callback writes to.
    DemoState state;
    TavlexClient client;
    state.client = &client;
    // Registered before connecting, so the first frames that arrive are already counted.
    client.SetFrameReceivedCallback(OnDemoFrame, &state);
    ConnectOptions connect;
    connect.host = "127.0.0.1";
    connect.local = "127.0.0.1";
    // The client has to use the same way of streaming as the server, so both follow the one
    // --unicast setting.
    connect.unicast = !o.multicast;
    // The port was requested as 0, so the real number has to be asked of the server once it has
    // started.
    connect.commandPort = server.CommandPort();
    connect.dataPort = o.dataPort;
    if (!Connect(client, connect)) {
        return kExitFailure;
    }
    sServerDescription description{};
    client.GetServerDescription(&description);
    std::map<int, std::string> names;
    sDataDescriptions* descriptions = nullptr;
    // The names are copied into the map, so the list can be freed straight away. If the request
    // fails the demo goes on with blank names.
    if (client.GetDataDescriptionList(&descriptions) == ResultCode_OK) {
        names = RigidBodyNames(descriptions);
        TavlexClient::FreeDescriptions(descriptions);
    }

    // Escape sequences are written only to a real terminal; output to a pipe or file gets plain
    // text.
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    const std::string title = "tavlex demo: simulated server on 127.0.0.1:" + std::to_string(server.CommandPort()) +
                              (o.multicast ? ", multicast " + o.multicastGroup + ":" + std::to_string(o.dataPort)
                                           : std::string(", unicast")) +
                              "   (Ctrl-C to stop)";
    // Frames per second over the last second of views.
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples;
    // Turns views per second into the wait between them, held between 0.5 and 30: 4 gives 250 ms,
    // 30 gives 33 ms and 0.5 gives 2000 ms.
    const auto pass = std::chrono::milliseconds(static_cast<int>(1000.0 / std::max(0.5, std::min(cli.refresh, 30.0))));
    auto lastPrinted = std::chrono::steady_clock::time_point{};
    // Runs on the main thread, once before the wait loop and then after each pass.
    auto show = [&] {
        const auto now = std::chrono::steady_clock::now();
        const uint64_t frames = state.frames.load();
        samples.emplace_back(now, frames);
        // Drops samples older than a second but keeps at least two, since a rate needs two points.
        // At 0.5 views per second the two are about 2 s apart.
        while (samples.size() > 2 && now - samples.front().first > std::chrono::seconds(1)) {
            samples.pop_front();
        }
        // The first view has a single sample and so a span of zero; the rate is then shown as 0
        // instead of dividing by it. From 100 to 220 frames in 1 s gives 120 fps.
        const double span = std::chrono::duration<double>(now - samples.front().first).count();
        const double fps = span > 0.0 ? static_cast<double>(frames - samples.front().second) / span : 0.0;
        // Without a terminal each view is appended, so at most one per second is printed. The
        // sample above is still taken on every pass, which keeps the rate current.
        if (!terminal && now - lastPrinted < std::chrono::seconds(1)) {
            return;
        }
        lastPrinted = now;
        DemoSnapshot snapshot;
        {
            // The lock covers just the copy; rendering and printing happen outside it so they
            // cannot hold up the data thread.
            std::lock_guard<std::mutex> lock(state.mutex);
            snapshot = state.latest;
        }
        const std::string view =
            RenderView(title, description, snapshot, frames, state.dropped.load(), fps, names, order);
        if (terminal) {
            // Moves the cursor to the top left and clears from there, so the new view replaces the
            // old one in place.
            std::printf("\x1b[H\x1b[J%s", view.c_str());
        } else {
            std::printf("%s\n", view.c_str());
        }
        std::fflush(stdout);
    };
    if (terminal) {
        std::printf("\x1b[?25l"); // hide the cursor while the view redraws
    }
    // Draws at once instead of after the first pass.
    show();
    WaitUntilStopped(cli.sim.seconds, show, pass);
    // The client leaves while the server still runs, and the final counts are read after both have
    // ended.
    client.Disconnect();
    server.Stop();
    if (terminal) {
        // Shows the cursor again. This is reached on Ctrl-C too, provided the stop signals are
        // blocked, because the signal then ends the wait loop and not the process.
        std::printf("\x1b[?25h");
    }
    const uint64_t frames = state.frames.load();
    std::printf("\n%llu frames received, %llu dropped\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(state.dropped.load()));
    // A run without a single frame counts as a failure, so scripts can use the exit status as a
    // check.
    if (frames == 0) {
        Fail("no frames arrived from the simulated server");
        return kExitFailure;
    }
    return kExitOk;
}

} // namespace

std::function<int()> AddServe(CLI::App& app)
{
    // The options are bound to fields of this object, and the returned function shares its
    // ownership. The caller must therefore keep that function until parsing is over, not just
    // until it is called.
    auto cli = std::make_shared<SimCli>();
    CLI::App* command = app.add_subcommand("serve", "Run the simulated tracking server");
    AddSceneOptions(command, *cli);
    AddServeOptions(command, *cli);
    command->add_option("--seconds", cli->seconds, "Stop after N seconds (default: at Ctrl-C)")
        ->check(CLI::NonNegativeNumber);
    return [cli] { return Serve(*cli); };
}

// Offers the scene options and a few of its own, but none of the address, port or fault options of
// serve. The lifetime rule is the same as in AddServe: the returned function keeps the bound
// fields alive.
std::function<int()> AddDemo(CLI::App& app)
{
    auto cli = std::make_shared<DemoCli>();
    CLI::App* command =
        app.add_subcommand("demo", "Run the simulated server in-process and show a live view of its frames");
    AddSceneOptions(command, cli->sim);
    // Clears the same server field as the --unicast flag of serve; Demo reads it to choose the
    // client's connection type as well.
    command->add_flag("--unicast", [cli](int64_t) { cli->sim.server.multicast = false; },
                      "Connect by unicast instead of multicast");
    // Taken as plain text here; an unknown name is reported by Demo, before the server starts.
    command->add_option("--euler", cli->euler, "Euler order of the angles shown (XYZs, ZYXr, ...)")
        ->capture_default_str();
    command->add_option("--refresh", cli->refresh, "Views per second")->check(CLI::Range(0.5, 30.0))->capture_default_str();
    command->add_option("--seconds", cli->sim.seconds, "Stop after N seconds (default: at Ctrl-C)")
        ->check(CLI::NonNegativeNumber);
    return [cli] { return Demo(*cli); };
}

} // namespace tavlextool
