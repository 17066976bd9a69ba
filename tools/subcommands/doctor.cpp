// doctor.cpp - `tavlex doctor`: walks the way from this machine to frames arriving, step by step,
// and gives each step a verdict and, when it fails, a fix.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AddressText.h"
#include "ConnectionOptions.h"
#include "ExitStatus.h"
#include "LocalInterfaces.h"
#include "LogDisplay.h"
#include "OutputFormats.h"
#include "StopSignals.h"
#include "Subcommand.h"

namespace tavlextool {

namespace {

// Diagnoses a connection by running checks in the order in which a client depends on them, and
// collects a Step for each. Doctor::Run checks the local address, then Listen connects and gathers
// frames in an Attempt, whose FrameWatch is filled from the library's data thread. CheckConnect
// judges that outcome; CheckServer stores the server description that the later checks read;
// CheckFrames tries the other way of streaming when nothing arrived, and passes an attempt that
// got frames to CheckStream. A failed address or connect check skips the rest, but Report still
// prints the steps so far.
struct DoctorOptions {
    ConnectOptions connect;
    bool json = false;
};

// One line of the report. A step starts out as passed, and Doctor::Failed is what turns it into a
// failure and fills in the hint.
struct Step {
    std::string name;
    bool ok = true;
    std::string detail;
    std::string hint; // what to do; empty when the step passed
};

// How long frames have to arrive, by each way of streaming.
constexpr std::chrono::milliseconds kFrameWait{2000};
// Frame ages beyond this read as late: the median, and the 99th percentile.
constexpr double kLateSeconds = 0.1;
// The tail gets a looser limit than the median, so a few slow frames do not fail the step. A
// median of 20 ms with a 99th percentile of 300 ms does fail, and is worded as "some frames arrive
// late".
constexpr double kLateP99Seconds = 0.25;
// Lost frames beyond this share of the stream fail the gaps step.
constexpr double kLostShare = 0.01;

// What the doctor's frame callback saw; written on the library's data thread.
struct FrameWatch {
    // Set by Attempt's constructor before the callback is registered, because OnFrame uses it
    // without a null check.
    TavlexClient* client = nullptr;
    std::mutex mutex;
    uint64_t frames = 0;
    std::chrono::steady_clock::time_point first{}, last{};
    std::vector<double> ages; // seconds, of frames with a host timestamp and a clock estimate

    static void OnFrame(sFrameOfMocapData* frame, void* context)
    {
        auto& watch = *static_cast<FrameWatch*>(context);
        const auto now = std::chrono::steady_clock::now();
        // Frames without a host timestamp get -1, which the range test below drops. The age is
        // worked out before the lock is taken, so the mutex is held just for the bookkeeping.
        const double age =
            frame->hostTimestamps[0] ? watch.client->SecondsSinceHostTimestamp(frame->hostTimestamps[0]) : -1.0;
        std::lock_guard<std::mutex> lock(watch.mutex);
        if (watch.frames == 0) {
            watch.first = now;
        }
        watch.last = now;
        ++watch.frames;
        // Rejects the -1 marker, negative ages and absurdly large ones; a NaN fails the
        // comparisons too. The cap bounds the memory, while frames beyond it are still counted.
        if (age >= 0.0 && age < 1e6 && watch.ages.size() < 100000) {
            watch.ages.push_back(age);
        }
    }

    uint64_t Frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
};

// A connected client and what it saw while frames were awaited.
struct Attempt {
    FrameWatch watch; // declared first, so the client (and its data thread) ends before it
    TavlexClient client;
    ConnectOutcome outcome;
    bool unicast = false;

    // The watch keeps a pointer to the sibling client, so an Attempt has to stay where it was
    // built. The mutex inside already rules out copies and moves, and callers hold it by
    // unique_ptr.
    Attempt() { watch.client = &client; }
};

// Connects and waits up to kFrameWait for the first frames, then a little longer for a rate.
void Listen(Attempt& attempt, const ConnectOptions& options)
{
    attempt.unicast = options.unicast;
    // Registered before connecting, so that frames arriving right after the connection are
    // counted.
    attempt.client.SetFrameReceivedCallback(FrameWatch::OnFrame, &attempt.watch);
    attempt.outcome = ConnectQuietly(attempt.client, options);
    if (attempt.outcome.failure != ConnectFailure::None) {
        // CheckConnect reads the failure from the outcome later; there is no point in waiting for
        // frames without a connection.
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    // Runs for the whole of kFrameWait even when frames come early, so the count and the rate
    // cover a comparable window. The wait is cut into slices of 20 ms so that a stop signal ends
    // the program promptly.
    while (std::chrono::steady_clock::now() - start < kFrameWait) {
        if (WaitForStopSignal(std::chrono::milliseconds(20))) {
            ExitInterrupted();
        }
    }
}

std::string Way(bool unicast) { return unicast ? "unicast" : "multicast"; }

// The format must consume exactly one double. Output longer than 47 characters is cut, not
// overrun.
std::string Number(double value, const char* format)
{
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

class Doctor {
public:
    explicit Doctor(const DoctorOptions& options) : mOptions(options) {}

    int Run();

private:
    // The returned reference points into mSteps, and the next Add may reallocate the vector.
    // Finish writing to a step before adding another, or before calling a check that adds its own.
    Step& Add(const std::string& name)
    {
        mSteps.push_back(Step{name, true, "", ""});
        return mSteps.back();
    }
    static void Failed(Step& step, const std::string& detail, const std::string& hint)
    {
        step.ok = false;
        step.detail = detail;
        step.hint = hint;
    }

    bool CheckLocalAddress();
    bool CheckConnect(Attempt& attempt);
    void CheckServer(TavlexClient& client);
    void CheckFrames(Attempt& first);
    void CheckStream(Attempt& attempt);
    int Report() const;

    // Held by reference: the options must outlive the Doctor.
    const DoctorOptions& mOptions;
    std::vector<Step> mSteps;
    // Filled by CheckServer, and read by CheckFrames and CheckStream, which therefore have to run
    // after it.
    sServerDescription mServer{};
    bool mModeMismatch = false; // the streaming mode step found the client listening elsewhere
};

// Passes when --local names a usable address, or, without --local, when a route toward the server
// exists. Returns false when connecting would be pointless, and Run then stops.
bool Doctor::CheckLocalAddress()
{
    const ConnectOptions& o = mOptions.connect;
    Step& step = Add("local address");
    if (!IsDottedQuad(o.host)) {
        Failed(step, "the server address \"" + o.host + "\" is not an IPv4 dotted quad",
               "give --host the server's IPv4 address (names are not looked up)");
        return false;
    }
    // A port of 0 means that none was given, and the library's default is used.
    const int port = o.commandPort ? o.commandPort : TAVLEX_DEFAULT_COMMAND_PORT;
    const std::string route = RouteSourceToward(o.host, port);
    if (!o.local.empty()) {
        const std::string problem = LocalAddressProblem(o.local);
        if (!problem.empty() || !IsDottedQuad(o.local)) {
            Failed(step, problem.empty() ? "\"" + o.local + "\" is not an IPv4 dotted quad" : problem,
                   "give --local the address of the interface that faces the server (`ip -4 addr`)");
            return false;
        }
        step.detail = o.local + " is an address of this machine";
        if (!route.empty() && route != o.local && o.local != "0.0.0.0") {
            step.detail += "; the route toward " + o.host + " leaves from " + route;
        }
        return true;
    }
    if (route.empty()) {
        Failed(step, "no route toward " + o.host,
               "check the address and `ip route get " + o.host + "`, or give --local");
        return false;
    }
    step.detail = "the route toward " + o.host + " leaves from " + route;
    return true;
}

// Splits one connect outcome into two steps: whether the command port answered, and whether the
// answer passed the challenge. The second step is added only if the first one passed.
bool Doctor::CheckConnect(Attempt& attempt)
{
    const ConnectOptions& o = mOptions.connect;
    const std::string where = o.host + ":" + std::to_string(o.commandPort ? o.commandPort : TAVLEX_DEFAULT_COMMAND_PORT);
    Step& port = Add("command port");
    const ConnectOutcome& outcome = attempt.outcome;
    switch (outcome.failure) {
    case ConnectFailure::None:
    // A validation failure still means that something replied, so the port step passes and the
    // fault is reported under host validation.
    case ConnectFailure::Validation:
        port.detail = where + " answered";
        break;
    case ConnectFailure::NoAnswer:
        Failed(port, "no answer from " + where,
               "check that the server runs there and streams, the address (--host) and command port "
               "(--command-port), and that the firewall lets UDP from it in");
        return false;
    default:
        Failed(port, outcome.reason, "check --host, --local and --command-port");
        return false;
    }
    Step& validation = Add("host validation");
    // A wrong answer to the challenge points to differing keys; other validation failures fall
    // through to the next test, where advice about keys would mislead.
    if (outcome.failure == ConnectFailure::Validation && outcome.wrongAnswer) {
        Failed(validation, outcome.reason,
               "the server and this library were built with different validation keys: use a library "
               "built with the server's key (TAVLEX_VALIDATION_KEY)");
        return false;
    }
    if (outcome.failure == ConnectFailure::Validation) {
        // Refused, or answered with a reply of the wrong size: not a matter of keys.
        Failed(validation, outcome.reason + " (refused, or a reply of the wrong size)",
               "the server does not take part in the challenge as this library expects: it is an older or "
               "another kind of server, or its validation is broken; update the server");
        return false;
    }
    validation.detail = "the server answered the challenge";
    return true;
}

// Adds three steps and never stops the run: even a protocol that is too new or missing
// descriptions leave the frames worth checking.
void Doctor::CheckServer(TavlexClient& client)
{
    client.GetServerDescription(&mServer);
    Step& version = Add("protocol version");
    const std::string app = FieldText(mServer.hostApp, sizeof mServer.hostApp) + " " + VersionText(mServer.hostVersion);
    const int major = mServer.protocolVersion[0];
    version.detail = VersionText(mServer.protocolVersion, 2) + " (" + app + ")";
    if (major > 3) {
        Failed(version, version.detail + " is newer than this library reads (1.x to 3.x)",
               "use a newer library, or set the server to stream an older protocol version");
    }

    Step& descriptions = Add("descriptions");
    sDataDescriptions* list = nullptr;
    if (client.GetDataDescriptionList(&list) == ResultCode_OK && list != nullptr) {
        descriptions.detail = std::to_string(list->count) + (list->count == 1 ? " description" : " descriptions");
        TavlexClient::FreeDescriptions(list);
    } else {
        Failed(descriptions, "the server did not send its descriptions",
               "frames may still arrive; a server that is still loading its assets answers later");
    }

    Step& mode = Add("streaming mode");
    const ConnectOptions& o = mOptions.connect;
    // An empty group or a zero data port stands for the default, so the comparison with the
    // server's values below needs the resolved ones.
    const std::string group = o.group.empty() ? kDefaultGroup : o.group;
    const int dataPort = o.dataPort ? o.dataPort : kDefaultDataPort;
    const std::string listening = o.unicast ? std::string("unicast") : "multicast " + group + ":" + std::to_string(dataPort);
    const std::string streaming = StreamingText(mServer);
    // Without connection details there is nothing to compare, so the step passes and mModeMismatch
    // stays false.
    if (streaming.empty()) {
        mode.detail = "the server does not say how it streams (short host information); listening by " + listening;
        return;
    }
    // For a multicast server, group and data port must both agree as well: listening on the right
    // group with another port is a mismatch. For a unicast server it is enough that this client
    // asks for unicast.
    const bool matches = mServer.isMulticast
                             ? !o.unicast && DottedQuad(mServer.multicastGroup) == group && mServer.dataPort == dataPort
                             : o.unicast;
    if (matches) {
        mode.detail = "the server streams by " + streaming + "; this client listens the same way";
        return;
    }
    if (o.unicast && mServer.isMulticast) {
        // A client that sends keep-alives may be served by unicast too; the frames step tells.
        mode.detail = "the server streams by " + streaming + "; this client asks for unicast (keep-alives): " +
                      "the frames step shows whether the server serves it";
        return;
    }
    // Reached only by a client listening for multicast: either the server streams by unicast, or
    // it uses another group or port. CheckFrames uses the flag to explain why nothing arrived.
    mModeMismatch = true;
    Failed(mode, "the server streams by " + streaming + "; this client listens by " + listening,
           NoFramesHint(mServer, o));
}

// Adds the data channel and frames steps. If the first attempt saw frames, its stream is examined;
// otherwise a second attempt with unicast and multicast swapped tells a wrong setting from a
// silent server. The frames step stays failed even if the second attempt succeeds, because the
// requested way did not work.
void Doctor::CheckFrames(Attempt& first)
{
    const ConnectOptions& o = mOptions.connect;
    Step& channel = Add("data channel");
    const NoDataChannel noChannel = FindNoDataChannel(first.client, o);
    const std::string group = o.group.empty() ? kDefaultGroup : o.group;
    const int dataPort = o.dataPort ? o.dataPort : kDefaultDataPort;
    // Used in messages only: the given address, or else the one from which the route toward the
    // server leaves. It may be empty, and the texts below have a fallback for that.
    const std::string local = !o.local.empty() ? o.local : RouteSourceToward(o.host, o.commandPort ? o.commandPort : TAVLEX_DEFAULT_COMMAND_PORT);
    if (!noChannel.reason.empty()) {
        Failed(channel, noChannel.reason, noChannel.fix);
    } else if (o.unicast) {
        channel.detail = "frames come by unicast to this client's command socket";
    } else {
        channel.detail = "joined " + group + " on " + (local.empty() ? std::string("the default interface") : local) +
                         ", data port " + std::to_string(dataPort);
    }

    Step& frames = Add("frames");
    const uint64_t count = first.watch.Frames();
    if (count > 0) {
        frames.detail = std::to_string(count) + " frames by " + Way(o.unicast) + " within " +
                        std::to_string(kFrameWait.count() / 1000) + " s";
        CheckStream(first);
        return;
    }
    // None arrived: does the other way work?
    first.client.Disconnect();
    ConnectOptions other = o;
    other.unicast = !o.unicast;
    auto second = std::make_unique<Attempt>();
    Listen(*second, other);
    // A second connection that failed counts as no frames, which leads to the branches below for
    // silence both ways.
    const uint64_t otherCount = second->outcome.failure == ConnectFailure::None ? second->watch.Frames() : 0;
    const std::string none = "no frames by " + Way(o.unicast) + " within " + std::to_string(kFrameWait.count() / 1000) + " s";
    // Here the server itself says it streams by unicast, so the advice can be definite. The next
    // branch covers a server that claims multicast or gives no details, where the network path is
    // the suspect.
    if (otherCount > 0 && !o.unicast && mServer.hasConnectionInfo && !mServer.isMulticast) {
        Failed(frames, none + "; by unicast " + std::to_string(otherCount) + " arrived",
               "the server streams by unicast: add --unicast");
        CheckStream(*second);
    } else if (otherCount > 0 && !o.unicast) {
        Failed(frames, none + "; by unicast " + std::to_string(otherCount) + " arrived",
               "multicast from the server does not reach this machine on " +
                   (local.empty() ? std::string("its interface") : local) + ": check `ip route get " + group +
                   "`, that the interface is the one facing the server (--local), the switch's IGMP snooping "
                   "and the firewall (UDP port " + std::to_string(dataPort) + "), or stream with --unicast");
        CheckStream(*second);
    } else if (otherCount > 0) {
        Failed(frames, none + "; by multicast " + std::to_string(otherCount) + " arrived",
               "the server streams by multicast: leave out --unicast");
        CheckStream(*second);
    } else if (!noChannel.reason.empty()) {
        // The last three branches go from the most specific cause to the least: no channel to
        // receive on, then listening in the wrong place, then a server that sends nothing or a
        // firewall.
        Failed(frames, none + ", nor by " + Way(!o.unicast), "frames have no channel here: see the data channel step");
    } else if (mModeMismatch) {
        Failed(frames, none + ", nor by " + Way(!o.unicast),
               "this client listens where the server does not stream: see the streaming mode step");
    } else {
        Failed(frames, none + ", nor by " + Way(!o.unicast),
               "the server sends no frames: is it live (not paused or stopped)? does the firewall let UDP from " +
                   o.host + " in?");
    }
    second->client.Disconnect();
}

// The figure of `key`, 0 when this library does not have it.
uint64_t Figure(TavlexClient& client, TavlexStatistic key)
{
    double value = 0.0;
    return client.GetStatistic(key, &value) == ResultCode_OK && value > 0.0 ? static_cast<uint64_t>(value) : 0;
}

// Adds the rate, gaps, age and other sources steps for an attempt that received frames. It
// combines what the callback saw with the library's own counters, and works for the second attempt
// as well as the first.
void Doctor::CheckStream(Attempt& attempt)
{
    FrameWatch& w = attempt.watch;
    uint64_t watched = 0;
    double span = 0.0;
    std::vector<double> ages;
    {
        // Copies under the lock, because the data thread may still be adding frames while the
        // figures are worked out.
        std::lock_guard<std::mutex> lock(w.mutex);
        watched = w.frames;
        span = std::chrono::duration<double>(w.last - w.first).count();
        ages = w.ages;
    }
    const std::string way = attempt.unicast ? " (by unicast)" : "";
    // Gaps, late frames, restarts and refusals are the library's figures, named as it names them.
    sTavlexClientStatistics statistics{};
    attempt.client.GetStatistics(&statistics);
    // A negative state marks the library's statistics as unavailable. The frame total then falls
    // back to the callback's own count, and the other sources step reports that it was not
    // measured.
    const bool measured = statistics.state >= 0;
    const bool otherSource = measured && statistics.refusedOtherSource > 0;
    const uint64_t frames = measured ? statistics.framesDelivered : watched;
    const uint64_t gaps = statistics.frameGaps;
    const uint64_t late = Figure(attempt.client, TavlexStatistic_LateFrames);
    const uint64_t restarts = Figure(attempt.client, TavlexStatistic_ServerRestarts);
    const uint64_t backward = statistics.backwardSteps;
    const uint64_t refused = statistics.refusedUndecodable + statistics.refusedMalformed;

    Step& rate = Add("rate");
    // Counts intervals, not frames: 201 frames with 2 seconds between the first and the last give
    // 200 / 2 = 100 per second. A single frame has no interval and gives 0.
    const double perSecond = watched > 1 && span > 0.0 ? static_cast<double>(watched - 1) / span : 0.0;
    rate.detail = Number(perSecond, "%.1f") + " frames per second" + way;
    void* reply = nullptr;
    int bytes = 0;
    float serverRate = 0.0f;
    if (attempt.client.SendMessageAndWait("FrameRate", 2, 100, &reply, &bytes) == ResultCode_OK && bytes == 4 &&
        reply != nullptr) {
        // The reply is an untyped buffer, so the four bytes are copied into the float instead of
        // being read through a cast pointer. Any other size leaves the rate at 0, which skips the
        // comparison below.
        std::memcpy(&serverRate, reply, 4);
    }
    // Share of the expected frames, delivered plus missing: 6 gaps with 494 delivered give 6 / 500
    // = 1.2 % and fail, while 5 with 495 give exactly 1 % and pass.
    const double lostShare = frames + gaps > 0 ? static_cast<double>(gaps) / static_cast<double>(frames + gaps) : 0.0;
    // Worked out ahead of the gaps step because the advice for a low rate depends on it. One
    // restart or one refused frame is enough to fail, whereas late frames have an allowance of 1 %
    // plus one: of 200 frames, 3 may be late and the fourth fails.
    const bool gapsFail = lostShare > kLostShare || restarts > 0 || refused > 0 ||
                          late > static_cast<uint64_t>(kLostShare * static_cast<double>(frames)) + 1;
    if (std::isfinite(serverRate) && serverRate > 0.0f) {
        rate.detail += "; the server says " + Number(serverRate, "%.1f");
        // The band is wide on purpose of a short sample: against a stated 100 frames per second,
        // more than 150 or fewer than 90 fails.
        if (perSecond > 1.5 * serverRate) {
            Failed(rate, rate.detail,
                   "more frames than the server sends: another server streams to the same group and data port "
                   "from the same address; give one of them a group and data port of its own");
        } else if (perSecond < 0.9 * serverRate) {
            Failed(rate, rate.detail,
                   gapsFail ? "frames are lost on the way: see the gaps step"
                            : "no frame is missing: the server sends fewer frames than it says (its FrameRate "
                              "answer is not its pace)");
        }
    }

    Step& gapsStep = Add("gaps");
    gapsStep.detail = std::to_string(gaps) + " frames missing in gaps, " + std::to_string(late) +
                      " late frames that filled a gap (reordered), " + std::to_string(backward) +
                      " backward steps, " + std::to_string(restarts) + " restarts, " + std::to_string(refused) +
                      " frames refused as malformed or undecodable, " + std::to_string(statistics.kernelDrops) +
                      " kernel drops, in " + std::to_string(frames) + " frames" + way;
    if (gapsFail) {
        // One cause, the one the figures name first.
        std::string hint;
        // The order of these tests matters, since several figures can be non-zero at once and just
        // one hint is given. Foreign frames and refusals come first because they explain missing
        // frames by themselves.
        if (otherSource) {
            hint = "the frames missing here came from another source and were refused: see the other sources step";
        } else if (refused > 0) {
            hint = "the server sends frames this library cannot read (refused as malformed or undecodable): check "
                   "the server's protocol version and its streaming settings";
        } else if (late > 0 && late >= restarts) {
            hint = "frames arrive out of order (reordered): " + std::to_string(late) +
                   " came after a higher number and filled their gap; the network delays some datagrams more "
                   "than others (several paths, a busy link, Wi-Fi)";
        } else if (restarts > 0) {
            hint = "frame numbers began anew: the server restarted, or another server streams to the same group "
                   "and port";
        } else if (statistics.kernelDrops > 0) {
            hint = "this machine dropped frames (its receive queue was full): raise net.core.rmem_max "
                   "(sysctl -w net.core.rmem_max=1048576) and keep the frame callback short";
        } else if (lostShare > kLostShare) {
            hint = "frames were lost before they reached this machine (none was dropped here): check the "
                   "network's load and links, avoid Wi-Fi, or try the other way of streaming";
        } else {
            hint = "frames arrive out of order (reordered, none lost): the network delays some datagrams more than "
                   "others (several paths, a busy link, Wi-Fi)";
        }
        Failed(gapsStep, gapsStep.detail, hint);
    }

    Step& age = Add("age");
    if (mServer.protocolVersion[0] < 3) {
        age.detail = "not measured: servers before protocol 3.0 send no host timestamp";
    } else if (ages.empty() && measured && statistics.echoReplies == 0) {
        age.detail = "not measured: the server answered no clock request (a replay, or a server that keeps its "
                     "clock to itself)";
    } else if (ages.empty()) {
        age.detail = "not measured: the clock estimate is not ready yet";
    } else {
        std::sort(ages.begin(), ages.end());
        const double median = ages[ages.size() / 2];
        // Both percentiles are picked by index from the sorted ages: with 200 of them, the median
        // is at index 100 and the 99th percentile at index 198.
        const double p99 = ages[std::min(ages.size() - 1, ages.size() * 99 / 100)];
        age.detail = "p50 " + Number(median * 1000.0, "%.2f") + " ms, p99 " + Number(p99 * 1000.0, "%.2f") + " ms";
        if (median > kLateSeconds || p99 > kLateP99Seconds) {
            Failed(age, age.detail + (median > kLateSeconds ? ": frames arrive late" : ": some frames arrive late"),
                   "the network or this machine holds frames back: check the load, and keep the frame callback short");
        }
    }

    Step& sources = Add("other sources");
    if (!measured) {
        sources.detail = "not measured by this library";
    } else if (statistics.refusedOtherSource > 0) {
        Failed(sources, std::to_string(statistics.refusedOtherSource) + " frames from another source refused",
               "another program streams to the same group and data port: give this server (or the other) a "
               "group and data port of its own");
    } else {
        sources.detail = "no frames from other sources";
    }
}

// One failed step makes the whole verdict "fail" and sets the failure exit code, so scripts can
// rely on the code without parsing the text. In JSON, passed steps carry an empty hint; the text
// form leaves that line out.
int Doctor::Report() const
{
    const bool allOk = std::all_of(mSteps.begin(), mSteps.end(), [](const Step& s) { return s.ok; });
    if (mOptions.json) {
        Json steps = Json::array();
        for (const Step& s : mSteps) {
            steps.push_back(Json{{"name", s.name}, {"ok", s.ok}, {"detail", s.detail}, {"hint", s.hint}});
        }
        const Json report{{"verdict", allOk ? "ok" : "fail"}, {"steps", steps}};
        std::printf("%s\n", JsonText(report, 2).c_str());
    } else {
        for (const Step& s : mSteps) {
            std::printf("%-4s  %-16s  %s\n", s.ok ? "ok" : "FAIL", s.name.c_str(), s.detail.c_str());
            if (!s.hint.empty()) {
                std::printf("%-4s  %-16s  fix: %s\n", "", "", s.hint.c_str());
            }
        }
        std::printf("verdict: %s\n", allOk ? "ok" : "fail");
    }
    std::fflush(stdout);
    return allOk ? kExitOk : kExitFailure;
}

int Doctor::Run()
{
    // The report is the output: the library's own lines only with -v.
    ShowLibraryLinesOnlyWhenVerbose();
    if (!CheckLocalAddress()) {
        return Report();
    }
    // On the heap so that the address given to the frame callback stays fixed for as long as the
    // client lives.
    auto first = std::make_unique<Attempt>();
    Listen(*first, mOptions.connect);
    if (!CheckConnect(*first)) {
        return Report();
    }
    CheckServer(first->client);
    CheckFrames(*first);
    first->client.Disconnect();
    return Report();
}

} // namespace

Subcommand AddDoctorSubcommand(CLI::App& app)
{
    auto options = std::make_shared<DoctorOptions>();
    CLI::App* command =
        app.add_subcommand("doctor", "Check each step from this machine to frames arriving, with a fix for each failure");
    AddConnectOptions(command, options->connect);
    command->add_flag("--json", options->json, "As JSON: {\"verdict\", \"steps\": [{\"name\", \"ok\", \"detail\", \"hint\"}]}");
    // The callback's copy of the shared pointer keeps the options alive for the Doctor, which
    // holds just a reference to them.
    return {command, [options] { return Doctor(*options).Run(); }};
}

} // namespace tavlextool
