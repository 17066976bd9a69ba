// discover.cpp - `tavlex discover`: the servers that answer a broadcast on every local interface.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AddressText.h"
#include "ExitStatus.h"
#include "LogDisplay.h"
#include "OutputFormats.h"
#include "Subcommand.h"
#include "TavlexCAPI.h"
#include "OptionChecks.h"

namespace tavlextool {

namespace {

// Broadcasts a discovery request, gathers the answers in a fixed array of 64 entries, and lists
// them as a table or a JSON array. AddDiscoverSubcommand binds the options and returns a callback
// that passes them to RunDiscover. A failed broadcast and a broadcast that nobody answers both
// give a failure exit, with different messages.
struct DiscoverOptions {
    int waitMilliseconds = 1000;
    bool json = false;
};

int RunDiscover(const DiscoverOptions& options)
{
    constexpr int kCapacity = 64;
    std::vector<sTavlexDiscoveredServer> servers(kCapacity);
    // Goes in as the room in the array and comes back as the number of servers found, which may
    // exceed that room. With 70 answers, shown is 64 and the table ends with "(6 more not shown)".
    int count = kCapacity;
    // The clamp to zero comes before the cast, since a negative wait would turn into a huge
    // unsigned one.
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
            j["hostAddress"] = WireText(s.hostAddress, sizeof s.hostAddress);
            j["commandPort"] = s.commandPort;
            j["interfaceAddress"] = WireText(s.interfaceAddress, sizeof s.interfaceAddress);
            j["server"] = ServerToJson(s.hostDescription);
            list.push_back(j);
        }
        std::printf("%s\n", JsonText(list, 2).c_str());
    } else if (shown > 0) {
        std::printf("%-15s %-6s %-15s %-20s %-9s %-8s %s\n", "server", "port", "via", "application", "version",
                    "protocol", "stream");
        for (int i = 0; i < shown; ++i) {
            const sTavlexDiscoveredServer& s = servers[static_cast<size_t>(i)];
            const sServerDescription& d = s.hostDescription;
            std::string stream = StreamingText(d);
            if (stream.empty()) {
                stream = "-";
            }
            // The precisions cut long text so the columns stay aligned; 15 characters hold the
            // longest dotted quad, 255.255.255.255.
            std::printf("%-15.15s %-6u %-15.15s %-20.20s %-9s %-8s %s\n", s.hostAddress, s.commandPort,
                        s.interfaceAddress, d.hostApp, VersionText(d.hostVersion).c_str(),
                        VersionText(d.protocolVersion, 2).c_str(), stream.c_str());
        }
        if (count > kCapacity) {
            std::printf("(%d more not shown)\n", count - kCapacity);
        }
    }
    // Tested after the output, so with --json an empty array is still printed before the failure
    // message and exit code.
    if (count == 0) {
        Fail("no servers answered within " + std::to_string(options.waitMilliseconds) + " ms");
        return kExitFailure;
    }
    return kExitOk;
}

} // namespace

Subcommand AddDiscoverSubcommand(CLI::App& app)
{
    auto options = std::make_shared<DiscoverOptions>();
    CLI::App* command = app.add_subcommand("discover", "List servers that answer a broadcast on every local interface");
    command->add_option("--wait", options->waitMilliseconds, "Milliseconds to wait for answers")
        ->check(WholeNumber(0, 60000))
        ->capture_default_str();
    command->add_flag("--json", options->json, "As JSON");
    return {command, [options] { return RunDiscover(*options); }};
}

} // namespace tavlextool
