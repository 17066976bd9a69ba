// ros2.cpp - `tavlex ros2`: the stream as ROS 2 topics over DDS: a pose per rigid body, /tf,
// /tf_static for the force plates, mocap4r2 rigid bodies and markers, and the connection's
// health on /diagnostics. The DDS side is the bridge module (bridge/ros2), loaded at run time.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ConnectionOptions.h"
#include "ExitStatus.h"
#include "HealthReport.h"
#include "LogDisplay.h"
#include "OptionChecks.h"
#include "Ros2Publisher.h"
#include "StopSignals.h"
#include "Subcommand.h"
#include "view/ViewFrameJson.h"

namespace tavlextool {

namespace {

using namespace tavlexros2;

// The defaults stand for options not given on the command line. seconds at 0 means no time limit.
// up and stamp stay strings: the option checks admit only the listed words, ChooseUpAxis takes
// anything but "y" and "z" as auto, and anything but "capture" means time of receipt.
struct Ros2Options {
    ConnectOptions connect;
    int domain = -1; // -1: ROS_DOMAIN_ID, else 0
    std::vector<std::string> peers;
    std::string ns = "tavlex";
    std::string frameId = "world";
    bool bestEffort = false;
    bool noTf = false;
    std::string up = "auto";
    std::string stamp = "capture";
    double seconds = 0.0;
};

// Wall-clock time as one count of nanoseconds since the epoch. The seconds are widened before the
// multiplication, so the product is formed in 64 bits even where time_t is narrower: 2 s and 5 ns
// give 2000000005.
int64_t RealtimeNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Why a --peer cannot be used, "" when it can. Cyclone only warns about a peer it cannot
// resolve and carries on without it, so a mistyped host would leave a run that looks healthy
// and reaches no one; and the peer goes into an XML fragment, where a quote or bracket would
// break the configuration with a parser message about XML the user never wrote.
std::string PeerProblem(const std::string& peer)
{
    if (peer.empty()) {
        return "is empty";
    }
    for (const char c : peer) {
        // The cast matters where char is signed: a byte from 0x80 up would otherwise be negative,
        // compare below the space and be refused. As written, the last test catches the space and
        // the control characters only.
        if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) <= ' ') {
            return "is no address or host name";
        }
    }
    // HOST, HOST:PORT or [IPV6]:PORT, as Cyclone reads a peer.
    std::string host = peer;
    // A bracketed host is cut at its closing bracket, and one without a closing bracket becomes
    // empty and is refused below.
    if (host[0] == '[') {
        const size_t close = host.find(']');
        host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
    } else {
        const size_t colon = host.rfind(':');
        // Only a single colon marks a port: "robot:7411" becomes "robot", while a bare IPv6
        // address has several colons and stays whole. ":7411" leaves an empty host, which is
        // refused.
        if (colon != std::string::npos && host.find(':') == colon) {
            host = host.substr(0, colon);
        }
    }
    if (host.empty()) {
        return "is no address or host name";
    }
    // The lookup serves only as a test, for IPv4 and IPv6 alike: its result is freed at once and
    // the peer goes into the configuration as typed. It can block on a name server, so it belongs
    // before the connect, not in the running loop.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        return std::string("cannot be resolved: ") + gai_strerror(status);
    }
    freeaddrinfo(found);
    return std::string();
}

// ---- The module ---------------------------------------------------------------------------------
using CreatePublisherFunction = Publisher* (*)(const PublisherConfig*, std::string*);

// The directory of the running tool.
std::string ToolDirectory()
{
    char path[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure or an empty result gives "", and LoadModule then leaves out the installed location.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return std::string();
    }
    std::string text(path, static_cast<size_t>(length));
    const size_t slash = text.rfind('/');
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

// Loads the bridge module: where the install puts it beside this tool (PREFIX/bin/tavlex and
// PREFIX/LIBDIR/tavlex/tavlex-ros2.so), else where the build made it. The handle stays open
// for the life of the process: the publisher's code lives in it.
CreatePublisherFunction LoadModule(std::string& error)
{
    std::vector<std::string> candidates;
    const std::string directory = ToolDirectory();
    if (!directory.empty()) {
        candidates.push_back(directory + "/../" TAVLEX_ROS2_MODULE_DIR "/tavlex-ros2.so");
    }
    candidates.push_back(TAVLEX_ROS2_MODULE_BUILD_PATH);
    for (const std::string& candidate : candidates) {
        // A candidate that is absent or unreadable is passed over. The first readable one decides:
        // if it does not load or lacks the entry point, the search ends with that error, so a
        // broken install is reported and not hidden behind the build's module.
        if (access(candidate.c_str(), R_OK) != 0) {
            continue;
        }
        // RTLD_NOW resolves the module's symbols here, so a missing DDS library or function shows
        // as a load error before the connect and not in the middle of a run. RTLD_LOCAL keeps its
        // symbols out of the lookup for libraries loaded later.
        void* module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* why = dlerror();
            // dlerror may return null, and appending a null pointer to a std::string is undefined,
            // hence the substitute text.
            error = "cannot load the ROS 2 bridge " + candidate + ": " + (why != nullptr ? why : "unknown");
            return nullptr;
        }
        void* symbol = dlsym(module, "TavlexRos2_CreatePublisher");
        if (symbol == nullptr) {
            error = candidate + " is not the ROS 2 bridge of this tool";
            return nullptr;
        }
        return reinterpret_cast<CreatePublisherFunction>(symbol);
    }
    error = "the ROS 2 bridge is not installed (the tavlex-ros2 package holds it)";
    return nullptr;
}

// ---- The run --------------------------------------------------------------------------------------
// What the frame and state functions share with the main loop; they run on library threads.
struct Ros2State {
    // The fields down to captureStamps carry no lock. The frame callback reads them only after it
    // has seen ready set, so they must be final before that store and stay unchanged while the
    // loop runs.
    TavlexClient* client = nullptr;
    const Ros2Options* options = nullptr;
    UpAxis up = UpAxis::Y;
    bool flagsCarried = true;
    bool captureStamps = true;

    std::mutex publishMutex; // the publisher and the scene; the tool's own, never the library's
    // Borrowed: RunRos2 owns the publisher and destroys it only after the client has disconnected.
    Publisher* publisher = nullptr;
    Scene scene;
    // Kept between frames and handed to ConvertFrame anew for each one. It belongs to the frame
    // being published, so it is used only under publishMutex.
    FrameSamples samples;

    // The gate for OnRos2Frame. The release store in RunRos2 pairs with the acquire load there, so
    // a thread that sees true also sees the publisher, scene and up axis written before it. Frames
    // that arrive earlier are dropped and not counted.
    std::atomic<bool> ready{false};
    std::atomic<uint64_t> published{0};
    std::atomic<uint64_t> skippedUntracked{0};
    std::atomic<uint64_t> skippedUndescribed{0};
    std::atomic<bool> receiveStampNoted{false};
    // Requests from the library's threads to the main loop, which takes them with exchange(false).
    // Several requests before the loop comes round merge into one.
    std::atomic<bool> describeAgain{false};
    std::atomic<bool> stateChanged{false};
    std::mutex stateMutex; // the last state and its reason
    // -1 until the first state callback; HealthDiagnostics reports that as an error through its
    // default case.
    int lastState = -1;
    std::string lastReason;
};

// Converts one frame and hands it to the publisher. The clock is read first, before any wait for
// the mutex, so a scene change in progress does not shift the stamp.
void PublishOneFrame(Ros2State& state, const sFrameOfMocapData* frame)
{
    const int64_t now = RealtimeNanoseconds();
    int64_t stampNanoseconds = now;
    if (state.captureStamps) {
        // A frame without a host timestamp gets an absurd age instead of a separate branch, so
        // UsableAge decides for it as for an age the client estimated. When the age is refused,
        // the stamp stays the time of receipt set above.
        const double age =
            frame->hostTimestamps[0] != 0 ? state.client->SecondsSinceHostTimestamp(frame->hostTimestamps[0]) : -1e300;
        if (UsableAge(age)) {
            // The frame's age is taken off this machine's clock, so stamps are in local time and
            // the server's clock need not agree with it: a frame received at 100.000 s with an age
            // of 0.004 s is stamped 99.996 s.
            stampNanoseconds = CaptureTimeNanoseconds(now, age);
        } else if (!state.receiveStampNoted.exchange(true)) {
            // The exchange lets this message out once per run, not once per frame.
            Fail("ros2: no clock estimate of the server yet: stamps are the time of receipt until there is one");
        }
    }
    // Held across conversion and publishing, so the main loop cannot swap the scene between the
    // two and a frame goes out under the scene it was converted with.
    std::lock_guard<std::mutex> lock(state.publishMutex);
    ConvertFrame(*frame, state.scene, state.up, state.flagsCarried, StampFromNanoseconds(stampNanoseconds),
                 state.samples);
    state.publisher->PublishFrame(state.samples);
    state.published.fetch_add(1);
    state.skippedUntracked.fetch_add(state.samples.untracked);
    state.skippedUndescribed.fetch_add(state.samples.undescribed);
    // The data thread only raises the flag. The main loop does the fetching, since a request to
    // the server here would hold up the frames behind it.
    if (state.samples.undescribed > 0) {
        state.describeAgain.store(true);
    }
}

// Runs on the library's data thread: nothing may escape it.
void OnRos2Frame(sFrameOfMocapData* frame, void* context)
{
    auto& state = *static_cast<Ros2State*>(context);
    if (!state.ready.load(std::memory_order_acquire)) {
        return;
    }
    try {
        PublishOneFrame(state, frame);
    } catch (const std::exception& error) {
        Fail(std::string("ros2: cannot publish a frame: ") + error.what());
    }
}

// Runs on a library thread; says the change as `tavlex stream` does and has the main loop
// tell /diagnostics at once.
void OnRos2State(ConnectionState connectionState, const char* reason, void* context)
{
    auto& state = *static_cast<Ros2State*>(context);
    const std::string why = reason != nullptr ? reason : "";
    Fail(std::string(ConnectionStateName(connectionState)) + (why.empty() ? "" : ": " + why));
    {
        // State and reason are stored under one lock so that a reader never pairs a new state with
        // an old reason.
        std::lock_guard<std::mutex> lock(state.stateMutex);
        state.lastState = connectionState;
        state.lastReason = why;
    }
    if (connectionState == ConnectionState_Resumed || connectionState == ConnectionState_ServerChanged) {
        state.describeAgain.store(true); // a restarted or other server may describe other assets
    }
    // Set after the state is stored: once the main loop takes this flag, the diagnostics it builds
    // contain the change.
    state.stateChanged.store(true);
}

std::string Figure(double value, const char* format)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Builds the /diagnostics entry from the client's statistics, the last reported state and the
// tool's own counters. The counters are read one by one while frames keep arriving, so they may
// differ by a frame or so.
Diagnostics HealthDiagnostics(Ros2State& state, const std::string& server)
{
    const HealthFigures figures = ReadHealth(*state.client);
    const sTavlexClientStatistics& s = figures.record;
    int connectionState;
    std::string reason;
    {
        // The lock covers just the copy, so a state callback does not wait while the text below is
        // put together.
        std::lock_guard<std::mutex> lock(state.stateMutex);
        connectionState = state.lastState;
        reason = state.lastReason;
    }
    Diagnostics d;
    d.stamp = StampFromNanoseconds(RealtimeNanoseconds());
    d.name = "tavlex: stream";
    d.hardwareId = server;
    switch (connectionState) {
    case ConnectionState_Streaming:
    case ConnectionState_Resumed: d.level = kDiagnosticOk; break;
    case ConnectionState_Connected:
    case ConnectionState_ServerChanged: d.level = kDiagnosticWarn; break;
    default: d.level = kDiagnosticError; break;
    }
    // Overrides the level from the state: a connection counted as streaming is still an error when
    // no data channel is open. The message keeps the state's name, and "data channel" among the
    // values shows the cause.
    if (s.dataChannelOpen == 0) {
        d.level = kDiagnosticError;
    }
    d.message = std::string(ConnectionStateName(connectionState)) + (reason.empty() ? "" : ": " + reason);
    d.values = {
        {"state", ConnectionStateName(connectionState)},
        {"frames per second", Figure(s.framesPerSecond, "%.1f")},
        {"frames published", std::to_string(state.published.load())},
        {"frame gaps", std::to_string(s.frameGaps)},
        {"refused", std::to_string(RefusedFrames(figures))},
        {"kernel drops", std::to_string(s.kernelDrops)},
        {"age p50 ms", s.frameAgeSamples > 0 ? Figure(s.frameAgeP50Seconds * 1000.0, "%.3f") : "unknown"},
        {"age p99 ms", s.frameAgeSamples > 0 ? Figure(s.frameAgeP99Seconds * 1000.0, "%.3f") : "unknown"},
        {"data channel", s.dataChannelOpen != 0 ? "open" : "none"},
        {"seconds since last frame", Figure(s.secondsSinceLastFrame, "%.3f")},
        {"poses skipped (not tracked)", std::to_string(state.skippedUntracked.load())},
        {"poses skipped (not described)", std::to_string(state.skippedUndescribed.load())},
    };
    return d;
}

std::string MatchesLine(const std::vector<TopicMatches>& matches)
{
    std::string line = "ros2: subscribers:";
    for (const TopicMatches& match : matches) {
        line += " " + match.topic + " " + std::to_string(match.subscribers) + ",";
    }
    // Drops the comma after the last topic: topics a and b with 1 and 0 subscribers give "ros2:
    // subscribers: a 1, b 0".
    line.pop_back();
    return line;
}

// The names as published, said once per scene.
void SayScene(const Scene& scene, const std::string& ns)
{
    for (const SceneBody& body : scene.bodies) {
        Fail("ros2: rigid body " + std::to_string(body.id) + " \"" + body.description + "\" -> " +
             PoseTopic(ns, body.name) + ", tf frame " + body.name);
    }
    for (const ScenePlate& plate : scene.plates) {
        Fail("ros2: force plate " + std::to_string(plate.id) + " \"" + plate.description + "\" -> /tf_static frame " +
             plate.name + (plate.frame.valid ? "" : " (its corners span no area: placed at their centre, unturned)"));
    }
}

// The server's descriptions, null when it gives none; released with FreeDescriptions.
sDataDescriptions* FetchDescriptions(TavlexClient& client)
{
    sDataDescriptions* descriptions = nullptr;
    if (client.GetDataDescriptionList(&descriptions) != ResultCode_OK) {
        return nullptr;
    }
    return descriptions;
}

// An explicit choice wins over the force plates. The view code has an UpAxis type of its own, so
// its answer is translated by comparison and not cast, and anything but Z becomes Y.
UpAxis ChooseUpAxis(const std::string& option, const sDataDescriptions* descriptions)
{
    if (option == "z") {
        return UpAxis::Z;
    }
    if (option == "y") {
        return UpAxis::Y;
    }
    return tavlexview::UpAxisFromPlates(descriptions) == tavlexview::UpAxis::Z ? UpAxis::Z : UpAxis::Y;
}

// Runs the bridge from start to exit status. What can fail without a server is checked first: the
// module, the domain and the peers. Then come the connect, the publisher and the scene, and only
// then are frames let through. The loop afterwards does the slow work, diagnostics, descriptions
// and subscriber counts, while frames are published from the library's thread.
int RunRos2(const Ros2Options& options)
{
    std::string error;
    const CreatePublisherFunction createPublisher = LoadModule(error);
    if (createPublisher == nullptr) {
        Fail(error);
        return kExitFailure;
    }
    PublisherConfig config;
    config.domain = options.domain;
    if (config.domain < 0) {
        const char* fromEnvironment = std::getenv("ROS_DOMAIN_ID");
        // An unset or empty ROS_DOMAIN_ID gives domain 0. --domain takes precedence, and the
        // variable is then not even read.
        config.domain = 0;
        if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
            char* end = nullptr;
            // strtol reports overflow through errno but does not clear it on success, so an old
            // value would look like a failure.
            errno = 0;
            const long value = std::strtol(fromEnvironment, &end, 10);
            // The whole text must be a number: "12a" stops at the "a" and is refused, and so is
            // 233, one past the range --domain accepts.
            if (errno != 0 || *end != '\0' || value < 0 || value > 232) {
                Fail(std::string("ROS_DOMAIN_ID=") + fromEnvironment + " is no domain (0 to 232)");
                return kExitUsage;
            }
            config.domain = static_cast<int>(value);
        }
    }
    for (const std::string& peer : options.peers) {
        const std::string problem = PeerProblem(peer);
        if (!problem.empty()) {
            Fail("ros2: --peer \"" + peer + "\" " + problem);
            return kExitFailure;
        }
    }
    config.peers = options.peers;
    config.ns = LegalNamespace(options.ns);
    config.frameId = options.frameId;
    config.bestEffort = options.bestEffort;
    config.tf = !options.noTf;
    // Tells the user when the topics will not carry the name they typed, since a subscriber
    // looking under the typed name would find nothing.
    if (config.ns != options.ns && !options.ns.empty()) {
        Fail("ros2: namespace \"" + options.ns + "\" published as \"" + config.ns + "\"");
    }

    // Declared before the client, so it is destroyed after it: the callbacks hold its address for
    // as long as the client lives.
    Ros2State state;
    state.options = &options;
    state.captureStamps = options.stamp == "capture";
    TavlexClient client;
    state.client = &client;
    // Set before the connect, so state changes during it are reported. Frames that arrive before
    // the setup below is complete are stopped by the ready flag.
    client.SetFrameReceivedCallback(OnRos2Frame, &state);
    client.SetConnectionStateCallback(OnRos2State, &state);
    if (!Connect(client, options.connect)) {
        client.SetConnectionStateCallback(nullptr, nullptr);
        return kExitFailure;
    }
    const std::string noDataChannel = NoDataChannelReason(client, options.connect);
    if (!noDataChannel.empty()) {
        Fail(noDataChannel);
        client.Disconnect();
        // Cleared after the disconnect, so that a state reported while disconnecting still reaches
        // the user.
        client.SetConnectionStateCallback(nullptr, nullptr);
        return kExitFailure;
    }
    sServerDescription server{};
    client.GetServerDescription(&server);
    const uint8_t* version = server.protocolVersion;
    // True from protocol 2.6 on: 2.5 gives false, 2.10 and 3.0 give true. The major number is
    // compared first, so 3.0 does not fail on its minor 0. `tavlex record` draws the same line.
    state.flagsCarried = version[0] > 2 || (version[0] == 2 && version[1] >= 6);
    // Names the server in the diagnostics. A command port left at 0 is shown as 1510.
    const std::string serverName = options.connect.host + ":" +
                                   std::to_string(options.connect.commandPort != 0 ? options.connect.commandPort : 1510);

    std::unique_ptr<Publisher> publisher(createPublisher(&config, &error));
    if (!publisher) {
        Fail(error);
        client.Disconnect();
        client.SetConnectionStateCallback(nullptr, nullptr);
        return kExitFailure;
    }
    state.publisher = publisher.get();
    sDataDescriptions* descriptions = FetchDescriptions(client);
    if (descriptions == nullptr) {
        Fail("ros2: no descriptions from the server yet: bodies are published once it describes them");
        // Missing descriptions do not end the run. The flag makes the loop ask again, for the
        // first time 2 s after it starts.
        state.describeAgain.store(true);
    }
    state.up = ChooseUpAxis(options.up, descriptions);
    // Written without publishMutex, which holds only because ready is still false and the frame
    // callback turns back before it touches the scene. The descriptions are freed on the next
    // line, so a Scene must hold its own copies and no pointers into them.
    state.scene = SceneFromDescriptions(descriptions, state.up, config.frameId);
    TavlexClient::FreeDescriptions(descriptions);
    Fail(std::string("ros2: domain ") + std::to_string(config.domain) + ", up axis " +
         (state.up == UpAxis::Z ? "z (published as received)" : "y (turned to ROS's z-up)") + ", stamps " +
         (state.captureStamps ? "at capture" : "at receipt") + ", frame id " + config.frameId);
    SayScene(state.scene, config.ns);
    publisher->SetScene(state.scene, StampFromNanoseconds(RealtimeNanoseconds()));
    // Must stay after SetScene: from here on the library's thread may publish at any moment, and
    // from here on the scene needs the mutex.
    state.ready.store(true, std::memory_order_release);

    const auto start = std::chrono::steady_clock::now();
    // Set one second back so that the first pass publishes diagnostics at once and does not wait
    // out the interval.
    auto lastDiagnostics = start - std::chrono::seconds(1);
    auto lastDescribe = start;
    std::vector<TopicMatches> lastMatches;
    bool interrupted = false;
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (options.seconds > 0.0 && std::chrono::duration<double>(now - start).count() >= options.seconds) {
            break;
        }
        // The exchange stands first so that it runs on each pass: a state change that falls
        // together with the one-second interval is answered by a single message, not by a second
        // one on the next pass.
        if (state.stateChanged.exchange(false) || now - lastDiagnostics >= std::chrono::seconds(1)) {
            lastDiagnostics = now;
            publisher->PublishDiagnostics(HealthDiagnostics(state, serverName));
        }
        // At most every 2 s: a body the server never describes must not keep it asking.
        if (now - lastDescribe >= std::chrono::seconds(2) && state.describeAgain.exchange(false)) {
            // The time test comes before the exchange, so an early request stays pending: after a
            // fetch at 10.0 s, one raised at 10.3 s is served on the first pass from 12.0 s on. A
            // failed fetch uses up its request too; the next frame with an undescribed body raises
            // another.
            lastDescribe = now;
            // The up axis stays the one chosen at the start: turning the world mid-stream would
            // move every body for every consumer.
            sDataDescriptions* again = FetchDescriptions(client);
            if (again != nullptr) {
                // Fetched and converted before the lock is taken, so frames wait only for the
                // comparison and the swap, not for the server's answer.
                Scene scene = SceneFromDescriptions(again, state.up, config.frameId);
                TavlexClient::FreeDescriptions(again);
                std::lock_guard<std::mutex> lock(state.publishMutex);
                // Unchanged descriptions are dropped here, so a resumed connection to the same
                // server neither repeats the list of names nor resets the publisher's scene.
                if (!SameScene(scene, state.scene)) {
                    Fail("ros2: the descriptions changed");
                    SayScene(scene, config.ns);
                    state.scene = std::move(scene);
                    // Still under the lock: state.scene and the publisher's scene have to change
                    // together, or a frame could be converted with one and published with the
                    // other.
                    publisher->SetScene(state.scene, StampFromNanoseconds(RealtimeNanoseconds()));
                }
            }
        }
        const std::vector<TopicMatches> matches = publisher->Matches();
        // The sizes are compared first; the loop runs only when they are equal, which keeps the
        // index valid in both lists.
        bool changed = matches.size() != lastMatches.size();
        for (size_t i = 0; !changed && i < matches.size(); ++i) {
            changed = matches[i].subscribers != lastMatches[i].subscribers || matches[i].topic != lastMatches[i].topic;
        }
        if (changed) {
            Fail(MatchesLine(matches));
            lastMatches = matches;
        }
        // Also sets the pace of the loop: the time limit, state changes and subscriber counts are
        // looked at about every 50 ms.
        if (WaitForStopSignal(std::chrono::milliseconds(50))) {
            interrupted = true;
            break;
        }
    }
    // The shutdown order matters. This stops further frames from being published, but a callback
    // already past the check may still be using the publisher. Disconnect waits for the library's
    // threads, and only after it may the publisher be destroyed.
    state.ready.store(false);
    HealthFigures statistics = ReadHealth(client);
    client.Disconnect();
    client.SetConnectionStateCallback(nullptr, nullptr);
    publisher.reset();

    // The summary is to count the frames handed to the publisher, so the client's own figure,
    // which can include frames dropped before ready was set, is replaced.
    statistics.record.framesDelivered = state.published.load();
    Fail("summary: " + SummaryLine(statistics) + ", poses skipped: " + std::to_string(state.skippedUntracked.load()) +
         " not tracked, " + std::to_string(state.skippedUndescribed.load()) + " not described");
    // A run that reaches its time limit without a frame fails, so a script can notice it. One
    // stopped by a signal does not, even when nothing was published.
    if (state.published.load() == 0 && !interrupted) {
        Fail("no frames received");
        return kExitFailure;
    }
    return kExitOk;
}

} // namespace

Subcommand AddRos2Subcommand(CLI::App& app)
{
    // Shared because the options outlive this function: the parser writes into the fields later,
    // and the returned function holds its own reference until the run.
    auto options = std::make_shared<Ros2Options>();
    CLI::App* command = app.add_subcommand(
        "ros2", "Publish the stream to ROS 2 over DDS: poses, /tf, /tf_static, rigid bodies, markers, /diagnostics");
    AddConnectOptions(command, options->connect);
    command->add_option("--domain", options->domain, "DDS domain (default: ROS_DOMAIN_ID, else 0)")
        ->check(WholeNumber(0, 232));
    command->add_option("--peer", options->peers,
                        "A unicast discovery peer (address or host name), for networks without multicast and for "
                        "subscribers behind routers; repeatable");
    command->add_option("--namespace", options->ns, "ROS namespace of the pose, rigid body and marker topics");
    command->add_option("--frame-id", options->frameId, "Frame of every pose and transform (the world)");
    command->add_flag("--best-effort", options->bestEffort,
                      "Poses, rigid bodies and markers BEST_EFFORT (default RELIABLE: what rviz and tf2 ask for)");
    command->add_flag("--no-tf", options->noTf, "Leave out /tf");
    command->add_option("--up", options->up,
                        "Up axis of the server: auto (from the force plates, else y), y (turned to ROS's z-up) or z")
        ->check(CLI::IsMember({"auto", "y", "z"}));
    command->add_option("--stamp", options->stamp,
                        "Stamps: capture (this machine's clock less the frame's age) or receive (time of receipt)")
        ->check(CLI::IsMember({"capture", "receive"}));
    command->add_option("--seconds", options->seconds, "Stop after N seconds (default: until Ctrl-C)")->check(Number(0.0));
    return {command, [options] { return RunRos2(*options); }};
}

} // namespace tavlextool
