// view.cpp - `tavlex view`: the live scene in a web browser. A web server on this machine serves
// a built-in page (three.js) and a feed of the frames, thinned to at most 60 a second, as
// Server-Sent Events; the tool stays connected to the tracking server, and reconnects, for as
// long as it runs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "AddressText.h"
#include "ConnectionOptions.h"
#include "ExitStatus.h"
#include "LogDisplay.h"
#include "OptionChecks.h"
#include "StopSignals.h"
#include "Subcommand.h"
#include "view/FeedThinner.h"
#include "HealthReport.h"
#include "LocalInterfaces.h"
#include "view/ViewFeedHub.h"
#include "view/ViewFrameJson.h"
#include "view/ViewHttpServer.h"
#include "view/ViewStreamStats.h"

extern char** environ;

namespace tavlextool {

namespace {

using tavlexview::Json;
using Clock = std::chrono::steady_clock;

struct ViewOptions {
    ConnectOptions connect;
    int port = 8080;
    std::string bind = "127.0.0.1";
    bool open = false;
    std::string up = "auto";
    double seconds = 0.0;
};

// Shared by the library's data thread (OnViewFrame), the feed thread and the main loop.
struct ViewState {
    TavlexClient* client = nullptr;
    std::atomic<bool> ready{false};
    tavlexview::ViewFrame scratch; // the data thread's own, outside the lock

    std::mutex mutex; // guards what follows
    std::condition_variable wake;
    tavlexview::FeedThinner<tavlexview::ViewFrame> thinner{tavlexview::kBrowserFrameInterval};
    tavlexview::ViewStreamStats stats; // the tool's own figures, while the library's are empty
    bool stopping = false;
};

void OnViewFrame(sFrameOfMocapData* frame, void* context)
{
    auto& state = *static_cast<ViewState*>(context);
    if (!state.ready.load(std::memory_order_acquire)) {
        return;
    }
    const double age =
        frame->hostTimestamps[0] ? state.client->SecondsSinceHostTimestamp(frame->hostTimestamps[0]) : -1.0;
    tavlexview::CopyViewFrame(*frame, state.scratch);
    bool wasEmpty = false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        wasEmpty = !state.thinner.HasWaiting();
        state.thinner.Offer(state.scratch);
        state.stats.Add(frame->frameNumber, age, Clock::now());
    }
    // The feed thread waits for the slot's due time on its own; it needs waking only when the
    // slot fills.
    if (wasEmpty) {
        state.wake.notify_one();
    }
}

// Takes the thinned frames and publishes each as JSON, once, for every browser.
void FeedLoop(ViewState& state, tavlexview::ViewFeedHub& hub)
{
    tavlexview::ViewFrame frame;
    std::unique_lock<std::mutex> lock(state.mutex);
    while (!state.stopping) {
        const Clock::time_point due = state.thinner.DueAt();
        if (due == Clock::time_point::max()) {
            state.wake.wait(lock);
            continue;
        }
        if (Clock::now() < due) {
            state.wake.wait_until(lock, due);
            continue;
        }
        if (!state.thinner.Take(Clock::now(), frame)) {
            continue;
        }
        lock.unlock();
        hub.Publish(tavlexview::ViewFeedHub::Frame,
                    tavlexview::SseEvent("frame", tavlexview::ViewFrameToJson(frame).dump()));
        lock.lock();
    }
}

// The side panel's figures: the library's health statistics where it fills them, else what the
// tool counts itself from the same frames on the same clock.
Json StatusToJson(ViewState& state, const HealthFigures& figures, bool connected, const ConnectOptions& connect,
                  int viewers)
{
    const sTavlexClientStatistics& library = figures.record;
    const uint64_t refused = figures.refused;
    const uint64_t late = figures.lateFrames;
    std::lock_guard<std::mutex> lock(state.mutex);
    tavlexview::ViewStreamStats& own = state.stats;
    const auto now = Clock::now();
    const bool fromLibrary = library.framesDelivered > 0;
    const double since = fromLibrary ? library.secondsSinceLastFrame : own.SecondsSinceFrame(now);
    double p50 = library.frameAgeP50Seconds, p99 = library.frameAgeP99Seconds;
    const bool ages = library.frameAgeSamples > 0 || (own.AgePercentile(50.0, p50) && own.AgePercentile(99.0, p99));
    Json j;
    j["connected"] = connected;
    j["streaming"] = since >= 0.0 && since < 1.0;
    j["host"] = connect.host;
    j["transport"] = connect.unicast ? "unicast" : "multicast";
    j["figuresFrom"] = fromLibrary ? "library" : "tool";
    j["received"] = fromLibrary ? library.framesDelivered : own.Received();
    j["rate"] = fromLibrary ? library.framesPerSecond : own.Rate(now);
    j["dropped"] = fromLibrary ? library.frameGaps : own.Dropped();
    j["kernelDrops"] = library.kernelDrops;
    j["refused"] = refused;
    j["late"] = late;
    j["ageP50Ms"] = ages ? Json(p50 * 1000.0) : Json(nullptr);
    j["ageP99Ms"] = ages ? Json(p99 * 1000.0) : Json(nullptr);
    j["secondsSinceFrame"] = since >= 0.0 ? Json(since) : Json(nullptr);
    j["viewers"] = viewers;
    return j;
}

bool IsLoopback(const std::string& address) { return address.rfind("127.", 0) == 0; }

void OpenBrowser(const std::string& url)
{
    pid_t child = 0;
    char program[] = "xdg-open";
    std::string argument = url;
    char* argv[] = {program, argument.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int error = posix_spawnp(&child, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        Fail("--open: cannot start xdg-open (" + std::string(std::strerror(error)) + "): open " + url + " yourself");
        return;
    }
    // xdg-open hands the page to the desktop's browser and ends; reap it in the background.
    std::thread([child] {
        int status = 0;
        waitpid(child, &status, 0);
    }).detach();
}

class ViewRun {
public:
    explicit ViewRun(const ViewOptions& options) : mOptions(options) {}

    int Run();

private:
    void TryConnect();
    void PublishScene();
    void EveryPass();

    const ViewOptions& mOptions;
    TavlexClient mClient;
    ViewState mState;
    tavlexview::ViewFeedHub mHub{8};
    bool mConnected = false;
    bool mFirstAttempt = true;
    bool mSilent = true; // no frame for a second (or none yet)
    Clock::time_point mLastAttempt{};
    Clock::time_point mLastStatus{};
};

void ViewRun::TryConnect()
{
    mLastAttempt = Clock::now();
    // The reason for a failed connect is told once; the retries every two seconds are quiet.
    if (mFirstAttempt) {
        mFirstAttempt = false;
        mConnected = Connect(mClient, mOptions.connect);
        if (!mConnected) {
            Fail("trying again every 2 s; the page shows \"no data\" until the server answers");
        }
    } else {
        mConnected = Connect(mClient, mOptions.connect, /*quiet=*/true);
    }
    if (mConnected) {
        PublishScene();
    }
}

void ViewRun::PublishScene()
{
    sServerDescription server{};
    mClient.GetServerDescription(&server);
    sDataDescriptions* descriptions = nullptr;
    if (mClient.GetDataDescriptionList(&descriptions) != ResultCode_OK) {
        descriptions = nullptr;
    }
    tavlexview::UpAxis up = tavlexview::UpAxisFromPlates(descriptions);
    if (mOptions.up == "y") {
        up = tavlexview::UpAxis::Y;
    } else if (mOptions.up == "z") {
        up = tavlexview::UpAxis::Z;
    }
    const Json scene = tavlexview::ViewSceneToJson(server, descriptions, up);
    if (descriptions) {
        TavlexClient::FreeDescriptions(descriptions);
    }
    mHub.Publish(tavlexview::ViewFeedHub::Scene, tavlexview::SseEvent("scene", scene.dump()));
}

void ViewRun::EveryPass()
{
    const auto now = Clock::now();
    if (!mConnected && now - mLastAttempt >= std::chrono::seconds(2)) {
        TryConnect();
    }
    if (mConnected) {
        double since = -1.0;
        {
            std::lock_guard<std::mutex> lock(mState.mutex);
            since = mState.stats.SecondsSinceFrame(now);
        }
        if (since < 0.0 || since >= 1.0) {
            mSilent = true;
        } else if (mSilent) {
            // Frames again after a silence: the server may have restarted with other assets.
            mSilent = false;
            PublishScene();
        }
    }
    if (now - mLastStatus >= std::chrono::milliseconds(500)) {
        mLastStatus = now;
        const HealthFigures library = ReadHealth(mClient);
        const Json status = StatusToJson(mState, library, mConnected, mOptions.connect, mHub.Connections());
        mHub.Publish(tavlexview::ViewFeedHub::Status, tavlexview::SseEvent("status", status.dump()));
    }
}

int ViewRun::Run()
{
    if (!IsDottedQuad(mOptions.bind)) {
        Fail("--bind takes an IPv4 address such as 127.0.0.1, not \"" + mOptions.bind + "\"");
        return kExitUsage;
    }
    tavlexview::ViewHttpServer http(mHub);
    const std::string where = mOptions.bind + ":" + std::to_string(mOptions.port);
    if (mOptions.bind != "0.0.0.0" && !LocalAddressProblem(mOptions.bind).empty()) {
        // An address of another machine: no program of this one is to blame.
        Fail("cannot serve on " + where + ": " + mOptions.bind + " is not an address of this machine — see `ip -4 addr`");
        return kExitFailure;
    }
    if (!http.Bind(mOptions.bind, mOptions.port)) {
        const int error = errno;
        Fail("cannot serve on " + where + ": " + std::strerror(error) +
             (error == EACCES ? " (ports below 1024 need privileges: try --port)"
                              : " (another program on that port? try --port)"));
        return kExitFailure;
    }
    if (!IsLoopback(mOptions.bind)) {
        Fail("serving on " + mOptions.bind + ": anyone who can reach this address sees the tracking data");
    }
    // An empty scene until the server answers, so the page has something to say.
    sServerDescription none{};
    mHub.Publish(tavlexview::ViewFeedHub::Scene,
                 tavlexview::SseEvent("scene", tavlexview::ViewSceneToJson(none, nullptr, tavlexview::UpAxis::Y).dump()));
    http.Start();
    const std::string url = "http://" + mOptions.bind + ":" + std::to_string(http.Port()) + "/";
    std::printf("tavlex view: %s   (Ctrl-C to stop)\n", url.c_str());
    std::fflush(stdout);
    if (mOptions.open) {
        OpenBrowser(url);
    }

    mState.client = &mClient;
    mClient.SetFrameReceivedCallback(OnViewFrame, &mState);
    mState.ready.store(true, std::memory_order_release);
    std::thread feed([this] { FeedLoop(mState, mHub); });

    TryConnect();
    WaitUntilStopped(mOptions.seconds, [this] { EveryPass(); }, std::chrono::milliseconds(100));

    mState.ready.store(false);
    {
        std::lock_guard<std::mutex> lock(mState.mutex);
        mState.stopping = true;
    }
    mState.wake.notify_all();
    feed.join();
    http.Stop();
    mClient.Disconnect();
    return kExitOk;
}

} // namespace

Subcommand AddViewSubcommand(CLI::App& app)
{
    auto options = std::make_shared<ViewOptions>();
    CLI::App* command = app.add_subcommand("view", "Show the live scene in a web browser (a page served on this machine)");
    AddConnectOptions(command, options->connect);
    command->add_option("--port", options->port, "Port of the page (0: a free one)")
        ->check(Port(true))
        ->capture_default_str();
    command->add_option("--bind", options->bind,
                        "Address the page is served on; another than 127.0.0.1 lets others on the network see it")
        ->capture_default_str();
    command->add_flag("--open", options->open, "Open the page in the desktop's browser (xdg-open)");
    command->add_option("--up", options->up, "Up axis of the scene: auto (from the force plates, else y), y or z")
        ->check(CLI::IsMember({"auto", "y", "z"}))
        ->capture_default_str();
    command->add_option("--seconds", options->seconds, "Stop after N seconds (0: at Ctrl-C)")->check(Number(0.0));
    return {command, [options] {
                ViewRun run(*options);
                return run.Run();
            }};
}

} // namespace tavlextool
