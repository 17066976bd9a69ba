// demo.cpp - `tavlex demo`: the simulated server in-process, a client connected to it, and a
// live view of its frames.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ConnectionOptions.h"
#include "EulerOrders.h"
#include "ExitStatus.h"
#include "HealthReport.h"
#include "LiveView.h"
#include "LogDisplay.h"
#include "OutputFormats.h"
#include "TavlexSimCli.h"
#include "StopSignals.h"
#include "Subcommand.h"
#include "OptionChecks.h"

namespace tavlextool {

namespace {

struct DemoCli {
    tavlexsim::SimCommandLine sim;
    // Heading, pitch and roll for the Y-up scenes that tracking servers send.
    std::string euler = "YXZr";
    double refresh = 4.0;
};

struct DemoState {
    TavlexClient* client = nullptr;
    std::mutex mutex;
    LiveSnapshot latest;
    std::atomic<uint64_t> frames{0};
};

void OnDemoFrame(sFrameOfMocapData* frame, void* context)
{
    auto& state = *static_cast<DemoState*>(context);
    // Asking for the age here, on the data thread, is allowed and measures it closest to arrival.
    const double age =
        frame->hostTimestamps[0] ? state.client->SecondsSinceHostTimestamp(frame->hostTimestamps[0]) : -1.0;
    std::lock_guard<std::mutex> lock(state.mutex);
    TakeSnapshot(*frame, age, state.latest);
    state.frames.fetch_add(1);
}

// A UDP port that no socket holds now (0 when none could be found).
int FreeUdpPort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// The server's options for the demo: loopback only, with ports and a group of its own.
void ConfineDemoServer(tavlexsim::SimServerOptions& o)
{
    o.bindAddress = "127.0.0.1";
    o.multicastInterface = "127.0.0.1";
    // Ports and a group of its own, so that a server already running here never mixes in: any
    // free command port, a data port that is free now, and a group made from that port.
    o.commandPort = 0;
    const int dataPort = FreeUdpPort();
    if (dataPort > 0) {
        o.dataPort = static_cast<uint16_t>(dataPort);
        o.multicastGroup = "239.255." + std::to_string(dataPort >> 8) + "." + std::to_string(dataPort & 0xFF);
    }
}

// Connects `client` to the running server; false (told already) when no frames can come.
bool ConnectDemoClient(TavlexClient& client, const tavlexsim::SimServer& server,
                       const tavlexsim::SimServerOptions& o)
{
    ConnectOptions connect;
    connect.host = "127.0.0.1";
    connect.local = "127.0.0.1";
    connect.unicast = !o.multicast;
    connect.commandPort = server.CommandPort();
    connect.dataPort = o.dataPort;
    connect.group = o.multicastGroup;
    if (!Connect(client, connect)) {
        return false;
    }
    const std::string noDataChannel = NoDataChannelReason(client, connect);
    if (!noDataChannel.empty()) {
        Fail(noDataChannel);
        return false;
    }
    return true;
}

// The live view: redrawn in place on a terminal, a line a second otherwise.
class DemoView {
public:
    DemoView(TavlexClient& client, DemoState& state, std::string title, TavlexEulerOrder order)
        : mClient(client), mState(state), mTitle(std::move(title)), mOrder(order),
          mTerminal(isatty(STDOUT_FILENO) == 1)
    {
        mClient.GetServerDescription(&mDescription);
        sDataDescriptions* descriptions = nullptr;
        if (mClient.GetDataDescriptionList(&descriptions) == ResultCode_OK) {
            mNames = RigidBodyNames(descriptions);
            TavlexClient::FreeDescriptions(descriptions);
        }
    }

    bool Terminal() const { return mTerminal; }

    void Show()
    {
        const auto now = std::chrono::steady_clock::now();
        const uint64_t frames = mState.frames.load();
        const double fps = mRate.Sample(now, frames);
        if (!mTerminal && now - mLastPrinted < std::chrono::seconds(1)) {
            return;
        }
        mLastPrinted = now;
        LiveSnapshot snapshot;
        {
            std::lock_guard<std::mutex> lock(mState.mutex);
            snapshot = mState.latest;
        }
        // Gaps and the other health figures are the library's.
        const HealthFigures health = ReadHealth(mClient);
        const std::string view = RenderLiveView(mTitle, mDescription, snapshot, frames, health.record.frameGaps, fps,
                                                mNames, mOrder, &health);
        if (mTerminal) {
            std::printf("\x1b[H\x1b[J%s", view.c_str());
        } else {
            std::printf("%s\n", view.c_str());
        }
        std::fflush(stdout);
    }

private:
    TavlexClient& mClient;
    DemoState& mState;
    const std::string mTitle;
    const TavlexEulerOrder mOrder;
    const bool mTerminal;
    sServerDescription mDescription{};
    std::map<int, std::string> mNames;
    FrameRateMeter mRate;
    std::chrono::steady_clock::time_point mLastPrinted{};
};

// The closing lines, from the library's figures; the exit status.
int ReportDemoEnd(HealthFigures& health, uint64_t frames)
{
    std::printf("\n%llu frames received, %llu missing in gaps\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(health.record.frameGaps));
    std::fflush(stdout);
    health.record.framesDelivered = frames;
    Fail("summary: " + SummaryLine(health));
    if (frames == 0) {
        Fail("no frames arrived from the simulated server");
        return kExitFailure;
    }
    return kExitOk;
}

int Demo(DemoCli& cli)
{
    TavlexEulerOrder order = TavlexEulerOrder_XYZs;
    if (!ParseEulerOrder(cli.euler, order)) {
        Fail("unknown Euler order \"" + cli.euler + "\" (use e.g. XYZs, ZYXr)");
        return kExitUsage;
    }
    std::string error;
    if (!tavlexsim::ApplySimCommandLine(cli.sim, error)) {
        Fail(error);
        return kExitUsage;
    }
    tavlexsim::SimServerOptions& o = cli.sim.server;
    ConfineDemoServer(o);
    tavlexsim::SimServer server(o);
    if (!server.Start()) {
        Fail("cannot start the simulated server: " + server.LastError());
        return kExitFailure;
    }

    DemoState state;
    TavlexClient client;
    state.client = &client;
    client.SetFrameReceivedCallback(OnDemoFrame, &state);
    const StateChangeLog stateLog(client);
    if (!ConnectDemoClient(client, server, o)) {
        return kExitFailure;
    }

    const std::string title = "tavlex demo: simulated server on 127.0.0.1:" + std::to_string(server.CommandPort()) +
                              (o.multicast ? ", multicast " + o.multicastGroup + ":" + std::to_string(o.dataPort)
                                           : std::string(", unicast")) +
                              "   (Ctrl-C to stop)";
    DemoView view(client, state, title, order);
    const auto pass = std::chrono::milliseconds(static_cast<int>(1000.0 / std::max(0.5, std::min(cli.refresh, 30.0))));
    if (view.Terminal()) {
        std::printf("\x1b[?25l"); // hide the cursor while the view redraws
    }
    view.Show();
    WaitUntilStopped(cli.sim.seconds, [&view] { view.Show(); }, pass);
    HealthFigures health = ReadHealth(client);
    client.Disconnect();
    server.Stop();
    if (view.Terminal()) {
        std::printf("\x1b[?25h");
    }
    return ReportDemoEnd(health, state.frames.load());
}

} // namespace

Subcommand AddDemoSubcommand(CLI::App& app)
{
    auto cli = std::make_shared<DemoCli>();
    CLI::App* command =
        app.add_subcommand("demo", "Run the simulated server in-process and show a live view of its frames");
    tavlexsim::AddSceneOptions(*command, cli->sim);
    command->add_flag("--unicast", [cli](int64_t) { cli->sim.server.multicast = false; },
                      "Connect by unicast instead of multicast");
    command->add_option("--euler", cli->euler, "Euler order of the angles shown (XYZs, ZYXr, ...)")
        ->capture_default_str();
    command->add_option("--refresh", cli->refresh, "Views per second")->check(Number(0.5, 30.0))->capture_default_str();
    command->add_option("--seconds", cli->sim.seconds, "Stop after N seconds (default: at Ctrl-C)")
        ->check(Number(0.0));
    return {command, [cli] { return Demo(*cli); }};
}

} // namespace tavlextool
