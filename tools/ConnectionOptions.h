// ConnectionOptions.h - the options every connecting subcommand takes (server, local interface,
// multicast or unicast, group and ports) and the connect that explains its failure in one line.
#ifndef TAVLEX_TOOL_CONNECTION_OPTIONS_H
#define TAVLEX_TOOL_CONNECTION_OPTIONS_H

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

#include "TavlexClient.h"

namespace tavlextool {

constexpr const char* kDefaultGroup = "239.255.42.99";
constexpr int kDefaultDataPort = 1511;

struct ConnectOptions {
    std::string host = "127.0.0.1";
    std::string local;       // empty: chosen by the library
    std::string group;       // empty: the default multicast group
    bool unicast = false;
    uint16_t commandPort = 0; // 0: TAVLEX_DEFAULT_COMMAND_PORT
    uint16_t dataPort = 0;    // 0: 1511
};

// --host, --local, --unicast, --group, --command-port, --data-port.
void AddConnectOptions(CLI::App* command, ConnectOptions& options);

enum class ConnectFailure { None, BadAddress, LocalAddress, NoAnswer, Validation, Other };

struct ConnectOutcome {
    ConnectFailure failure = ConnectFailure::None;
    std::string reason; // why, in words a user acts on
    std::string line;   // the whole line the tool prints: "cannot connect to HOST:PORT: reason"
    bool wrongAnswer = false; // Validation: the server answered the challenge, wrongly (another key)
};

// Connects `client` and says how it went, printing nothing of its own.
ConnectOutcome ConnectQuietly(TavlexClient& client, const ConnectOptions& options);

// Connects `client`. On failure prints one line with the reason (bad address, no answer,
// validation failed, ...) and returns false; `quiet` leaves that line out (for retries).
bool Connect(TavlexClient& client, const ConnectOptions& options, bool quiet = false);

// After a connect that succeeded: why frames have no channel (the data port is held by another
// program, the group cannot be joined there), in the library's words, and a fix; an empty
// reason when they have one.
struct NoDataChannel {
    std::string reason;
    std::string fix;
};
NoDataChannel FindNoDataChannel(TavlexClient& client, const ConnectOptions& options);
// The same as one line, "connected, but frames have no channel: REASON; FIX" (empty: none).
std::string NoDataChannelReason(TavlexClient& client, const ConnectOptions& options);

// What to try when a connect succeeded but no frame arrives, from what the server's host
// information says of how it streams (multicast or unicast, group and port) and what this
// client listens on.
std::string NoFramesHint(const sServerDescription& server, const ConnectOptions& options);

} // namespace tavlextool

#endif // TAVLEX_TOOL_CONNECTION_OPTIONS_H
