// tavlex.cpp - the tavlex command-line tool: the live demo, streaming, descriptions, text
// commands, discovery and a simulated server.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "TavlexCAPI.h"
#include "ToolCommands.h"

namespace tavlextool {

namespace {

void AddConnectOptions(CLI::App* command, ConnectOptions& options)
{
    command->add_option("--host", options.host, "Server address (IPv4 dotted quad)")->capture_default_str();
    command->add_option("--local", options.local, "Local interface address (default: chosen from the route)");
    command->add_flag("--unicast", options.unicast, "Receive frames by unicast (with keep-alives)");
    command->add_option("--group", options.group, "Multicast group (default 239.255.42.99)");
    command->add_option("--command-port", options.commandPort, "Server command port (default 1510)");
    command->add_option("--data-port", options.dataPort, "Data port (default 1511)");
}

// What the stream callback needs; it runs on the library's data thread.
struct StreamState {
    TavlexClient* client = nullptr;
    const StreamOptions* options = nullptr;
    FILE* csv = nullptr;
    std::map<int, std::string> names;
    std::atomic<bool> ready{false};
    std::atomic<int> delivered{0};
    std::atomic<bool> writeFailed{false};
};

void OnStreamFrame(sFrameOfMocapData* frame, void* context)
{
    auto& state = *static_cast<StreamState*>(context);
    if (!state.ready.load(std::memory_order_acquire) || state.writeFailed.load()) {
        return;
    }
    const int wanted = state.options->frames;
    if (wanted > 0 && state.delivered.load() >= wanted) {
        return;
    }
    bool ok = true;
    if (state.options->json) {
        const std::string line = FrameToJson(*frame).dump() + "\n";
        ok = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
    }
    if (state.csv) {
        const std::string rows = CsvRows(*frame, state.names);
        ok = ok && std::fwrite(rows.data(), 1, rows.size(), state.csv) == rows.size() && std::fflush(state.csv) == 0;
    }
    if (!state.options->json && !(state.csv && state.csv == stdout)) {
        const double age = frame->hostTimestamps[0] ? state.client->SecondsSinceHostTimestamp(frame->hostTimestamps[0])
                                                    : -1.0;
        char ageText[32] = "-";
        if (age >= 0.0 && age < 1e6) {
            std::snprintf(ageText, sizeof ageText, "%.2f ms", age * 1000.0);
        }
        char line[256];
        std::snprintf(line, sizeof line, "frame %d  %s  rigid bodies %d  skeletons %d  labeled markers %d  age %s\n",
                      frame->frameNumber, TimecodeText(frame->timecode, frame->timecodeSubframe).c_str(),
                      frame->rigidBodyCount, frame->skeletonCount, frame->labeledMarkerCount, ageText);
        ok = ok && std::fputs(line, stdout) >= 0 && std::fflush(stdout) == 0;
    }
    if (!ok) {
        state.writeFailed.store(true);
        return;
    }
    state.delivered.fetch_add(1);
}

} // namespace

int RunStream(const StreamOptions& options)
{
    StreamState state;
    state.options = &options;
    if (!options.csv.empty()) {
        state.csv = options.csv == "-" ? stdout : std::fopen(options.csv.c_str(), "w");
        if (state.csv == nullptr) {
            Fail("cannot open " + options.csv + ": " + std::strerror(errno));
            return kExitFailure;
        }
    }
    auto closeCsv = [&] {
        if (state.csv && state.csv != stdout) {
            std::fclose(state.csv);
        }
        state.csv = nullptr;
    };

    TavlexClient client;
    state.client = &client;
    client.SetFrameReceivedCallback(OnStreamFrame, &state);
    if (!Connect(client, options.connect)) {
        closeCsv();
        return kExitFailure;
    }
    if (state.csv) {
        sDataDescriptions* descriptions = nullptr;
        if (client.GetDataDescriptionList(&descriptions) == ResultCode_OK) {
            state.names = RigidBodyNames(descriptions);
            TavlexClient::FreeDescriptions(descriptions);
        } else {
            Fail("no descriptions from the server: the CSV has no rigid body names");
        }
        const std::string header = CsvHeader();
        std::fwrite(header.data(), 1, header.size(), state.csv);
        std::fflush(state.csv);
    }
    state.ready.store(true, std::memory_order_release);

    const auto start = std::chrono::steady_clock::now();
    bool interrupted = false;
    bool warned = false;
    while (true) {
        const int delivered = state.delivered.load();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if ((options.frames > 0 && delivered >= options.frames) || (options.seconds > 0.0 && elapsed >= options.seconds) ||
            state.writeFailed.load()) {
            break;
        }
        if (WaitForStopSignal(std::chrono::milliseconds(50))) {
            interrupted = true;
            break;
        }
        if (!warned && delivered == 0 && elapsed > 3.0) {
            Fail("connected, but no frames after 3 s: check the firewall, the multicast route, the --local "
                 "interface, or try --unicast");
            warned = true;
        }
    }
    state.ready.store(false);
    client.Disconnect();
    closeCsv();

    const int delivered = state.delivered.load();
    if (!interrupted && options.frames > 0 && delivered < options.frames && !state.writeFailed.load()) {
        Fail("received " + std::to_string(delivered) + " of " + std::to_string(options.frames) + " frames");
        return kExitFailure;
    }
    return kExitOk;
}

int RunDescribe(const DescribeOptions& options)
{
    TavlexClient client;
    if (!Connect(client, options.connect)) {
        return kExitFailure;
    }
    sServerDescription server{};
    client.GetServerDescription(&server);
    sDataDescriptions* descriptions = nullptr;
    const int result = client.GetDataDescriptionList(&descriptions);
    client.Disconnect();
    if (result != ResultCode_OK) {
        Fail("the server did not send its descriptions");
        return kExitFailure;
    }
    if (descriptions == nullptr) {
        Fail("the server's descriptions could not be read");
        return kExitFailure;
    }
    if (options.json) {
        Json j;
        j["server"] = ServerToJson(server);
        j["descriptions"] = DescriptionsToJson(*descriptions);
        std::printf("%s\n", j.dump(2).c_str());
    } else {
        std::printf("server %s %s at %s, protocol %s\n", server.hostApp, VersionText(server.hostVersion).c_str(),
                    DottedQuad(server.hostIP).c_str(), VersionText(server.protocolVersion, 2).c_str());
        std::printf("%s", DescriptionsToText(*descriptions).c_str());
    }
    TavlexClient::FreeDescriptions(descriptions);
    return kExitOk;
}

namespace {

// Text when there is some and every byte is printable (NULs may end it).
bool IsText(const uint8_t* bytes, int count)
{
    while (count > 0 && bytes[count - 1] == 0) {
        --count;
    }
    return count > 0 && std::all_of(bytes, bytes + count, [](uint8_t c) {
               return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7F);
           });
}

std::string HexDump(const uint8_t* bytes, int count)
{
    std::string out;
    char line[16];
    for (int i = 0; i < count; i += 16) {
        std::snprintf(line, sizeof line, "%04x ", i);
        out += line;
        for (int k = i; k < std::min(count, i + 16); ++k) {
            std::snprintf(line, sizeof line, " %02x", bytes[k]);
            out += line;
        }
        out += "\n";
    }
    return out;
}

} // namespace

int RunCommand(const CommandOptions& options)
{
    TavlexClient client;
    if (!Connect(client, options.connect)) {
        return kExitFailure;
    }
    void* response = nullptr;
    int bytes = 0;
    const int result = client.SendMessageAndWait(options.text.c_str(), options.tries, options.timeoutMilliseconds,
                                                 &response, &bytes);
    int status = kExitOk;
    if (result == ResultCode_OK) {
        const auto* data = static_cast<const uint8_t*>(response);
        if (data == nullptr || bytes <= 0) {
            std::printf("(empty reply)\n");
        } else if (!options.hex && IsText(data, bytes)) {
            std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes));
            text = text.substr(0, text.find('\0'));
            std::printf("%s\n", text.c_str());
        } else {
            std::printf("%s", HexDump(data, bytes).c_str());
            if (bytes == 4) {
                // Servers often answer with one 32-bit value: show it read both ways.
                int32_t asInt = 0;
                float asFloat = 0.0f;
                std::memcpy(&asInt, data, 4);
                std::memcpy(&asFloat, data, 4);
                std::printf("(as int32 %d, as float %g)\n", asInt, static_cast<double>(asFloat));
            }
        }
    } else if (result == ResultCode_Other) {
        Fail("the server did not recognize the command \"" + options.text + "\"");
        status = kExitFailure;
    } else if (result == ResultCode_Network) {
        Fail("no reply to \"" + options.text + "\" after " + std::to_string(options.tries) + " tries of " +
             std::to_string(options.timeoutMilliseconds) + " ms");
        status = kExitFailure;
    } else {
        Fail("unexpected reply to \"" + options.text + "\" (result code " + std::to_string(result) + ")");
        status = kExitFailure;
    }
    client.Disconnect();
    return status;
}

int RunDiscover(const DiscoverOptions& options)
{
    constexpr int kCapacity = 64;
    std::vector<sTavlexDiscoveredServer> servers(kCapacity);
    int count = kCapacity;
    const ResultCode result =
        Tavlex_BroadcastServerDiscovery(servers.data(), &count, static_cast<unsigned>(std::max(0, options.waitMilliseconds)));
    if (result != ResultCode_OK) {
        Fail("discovery failed (result code " + std::to_string(result) + ")");
        return kExitFailure;
    }
    const int shown = std::min(count, kCapacity);
    if (options.json) {
        Json list = Json::array();
        for (int i = 0; i < shown; ++i) {
            const sTavlexDiscoveredServer& s = servers[static_cast<size_t>(i)];
            Json j;
            j["hostAddress"] = std::string(s.hostAddress, strnlen(s.hostAddress, sizeof s.hostAddress));
            j["commandPort"] = s.commandPort;
            j["interfaceAddress"] = std::string(s.interfaceAddress, strnlen(s.interfaceAddress, sizeof s.interfaceAddress));
            j["server"] = ServerToJson(s.hostDescription);
            list.push_back(j);
        }
        std::printf("%s\n", list.dump(2).c_str());
    } else if (shown > 0) {
        std::printf("%-15s %-6s %-15s %-20s %-9s %-8s %s\n", "server", "port", "via", "application", "version",
                    "protocol", "stream");
        for (int i = 0; i < shown; ++i) {
            const sTavlexDiscoveredServer& s = servers[static_cast<size_t>(i)];
            const sServerDescription& d = s.hostDescription;
            std::string stream = "-";
            if (d.hasConnectionInfo) {
                stream = d.isMulticast ? "multicast " + DottedQuad(d.multicastGroup) + ":" + std::to_string(d.dataPort)
                                       : "unicast, data port " + std::to_string(d.dataPort);
            }
            std::printf("%-15.15s %-6u %-15.15s %-20.20s %-9s %-8s %s\n", s.hostAddress, s.commandPort,
                        s.interfaceAddress, d.hostApp, VersionText(d.hostVersion).c_str(),
                        VersionText(d.protocolVersion, 2).c_str(), stream.c_str());
        }
        if (count > kCapacity) {
            std::printf("(%d more not shown)\n", count - kCapacity);
        }
    }
    if (count == 0) {
        Fail("no servers answered within " + std::to_string(options.waitMilliseconds) + " ms");
        return kExitFailure;
    }
    return kExitOk;
}

} // namespace tavlextool

int main(int argc, char** argv)
{
    using namespace tavlextool;
    // Before any thread starts, so that only the main loops see Ctrl-C.
    BlockStopSignals();

    CLI::App app{"tavlex: stream, inspect and simulate Tavlex motion-capture servers"};
    app.require_subcommand(1);
    app.fallthrough();
    int verbose = 0;
    app.add_flag("-v,--verbose", verbose, "Show library log lines: -v Info, -vv Debug (default: warnings and errors)");

    std::function<int()> run;

    StreamOptions stream;
    CLI::App* streamCommand = app.add_subcommand("stream", "Stream frames from a server");
    AddConnectOptions(streamCommand, stream.connect);
    streamCommand->add_flag("--json", stream.json, "One JSON object per frame on stdout, every section");
    streamCommand->add_option("--csv", stream.csv, "Write rigid body poses as CSV to FILE ('-' for stdout)");
    streamCommand->add_option("--frames", stream.frames, "Stop after N frames")->check(CLI::NonNegativeNumber);
    streamCommand->add_option("--seconds", stream.seconds, "Stop after N seconds")->check(CLI::NonNegativeNumber);
    streamCommand->callback([&] { run = [&] { return RunStream(stream); }; });

    DescribeOptions describe;
    CLI::App* describeCommand = app.add_subcommand("describe", "Print the server's descriptions of its assets");
    AddConnectOptions(describeCommand, describe.connect);
    describeCommand->add_flag("--json", describe.json, "As JSON");
    describeCommand->callback([&] { run = [&] { return RunDescribe(describe); }; });

    CommandOptions command;
    CLI::App* commandCommand = app.add_subcommand("command", "Send a text command and print the reply");
    AddConnectOptions(commandCommand, command.connect);
    commandCommand->add_option("text", command.text, "The command text")->required();
    commandCommand->add_option("--tries", command.tries, "Tries")->check(CLI::Range(1, 1000))->capture_default_str();
    commandCommand->add_option("--timeout", command.timeoutMilliseconds, "Milliseconds per try")
        ->check(CLI::Range(1, 60000))
        ->capture_default_str();
    commandCommand->add_flag("--hex", command.hex, "Print the reply in hex even when it is text");
    commandCommand->callback([&] { run = [&] { return RunCommand(command); }; });

    DiscoverOptions discover;
    CLI::App* discoverCommand =
        app.add_subcommand("discover", "List servers that answer a broadcast on every local interface");
    discoverCommand->add_option("--wait", discover.waitMilliseconds, "Milliseconds to wait for answers")
        ->check(CLI::Range(0, 60000))
        ->capture_default_str();
    discoverCommand->add_flag("--json", discover.json, "As JSON");
    discoverCommand->callback([&] { run = [&] { return RunDiscover(discover); }; });

    std::function<int()> serve = AddServe(app);
    std::function<int()> demo = AddDemo(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? kExitOk : kExitUsage;
    }
    InstallLog(verbose);
    if (app.got_subcommand("serve")) {
        return serve();
    }
    if (app.got_subcommand("demo")) {
        return demo();
    }
    return run ? run() : kExitUsage;
}
