// ConnectionOptions.cpp - the connection options and a connect with a reason on failure.
#include "ConnectionOptions.h"

#include <cstring>

#include "AddressText.h"
#include "LocalInterfaces.h"
#include "LogDisplay.h"
#include "OptionChecks.h"
#include "StopSignals.h"

namespace tavlextool {

namespace {

// Each prefix is tried once, in the listed order, and only at the start of what is left: "[Client]
// [HELPER] x" becomes "x", while "[HELPER] [Client] x" becomes "[Client] x".
std::string StripPrefix(std::string text)
{
    for (const char* prefix : {"[Client] ", "[HELPER] "}) {
        if (text.rfind(prefix, 0) == 0) {
            text.erase(0, std::strlen(prefix));
        }
    }
    return text;
}

} // namespace

void AddConnectOptions(CLI::App* command, ConnectOptions& options)
{
    command->add_option("--host", options.host, "Server address (IPv4 dotted quad)")->capture_default_str();
    command->add_option("--local", options.local, "Local interface address (default: chosen from the route)");
    command->add_flag("--unicast", options.unicast, "Receive frames by unicast (with keep-alives)");
    command->add_option("--group", options.group, "Multicast group (default 239.255.42.99)");
    // A port left out stays 0 in the options. The code below puts the default in its place only
    // where it prints or compares a port; the connect parameters carry the 0 on to the library.
    command->add_option("--command-port", options.commandPort, "Server command port (default " + std::to_string(TAVLEX_DEFAULT_COMMAND_PORT) + ")")->check(Port(false));
    command->add_option("--data-port", options.dataPort, "Data port (default " + std::to_string(TAVLEX_DEFAULT_DATA_PORT) + ")")->check(Port(false));
}

// Works in three stages: check the addresses as text, connect with the log being gathered, then
// turn a failure into one reason. A refused address returns before the client is touched, and its
// line has no HOST:PORT, unlike that of a connect that was tried.
ConnectOutcome ConnectQuietly(TavlexClient& client, const ConnectOptions& options)
{
    const std::string where =
        options.host + ":" + std::to_string(options.commandPort ? options.commandPort : TAVLEX_DEFAULT_COMMAND_PORT);
    auto refuse = [](ConnectFailure failure, const std::string& reason) {
        return ConnectOutcome{failure, reason, "cannot connect: " + reason};
    };
    if (!IsDottedQuad(options.host)) {
        return refuse(ConnectFailure::BadAddress,
                      "bad address: server address \"" + options.host + "\" is not an IPv4 dotted quad");
    }
    // Asked before the dotted-quad test, so its more specific words win for a local address; the
    // test below catches only malformed text that it had no complaint about.
    const std::string localProblem = options.local.empty() ? std::string() : LocalAddressProblem(options.local);
    if (!localProblem.empty()) {
        return refuse(ConnectFailure::LocalAddress, localProblem);
    }
    if (!options.local.empty() && !IsDottedQuad(options.local)) {
        return refuse(ConnectFailure::BadAddress,
                      "bad address: local interface \"" + options.local + "\" is not an IPv4 dotted quad");
    }
    if (!options.group.empty() && !IsDottedQuad(options.group)) {
        return refuse(ConnectFailure::BadAddress,
                      "bad address: multicast group \"" + options.group + "\" is not an IPv4 dotted quad");
    }
    // Started only after the address checks, so that none of their early returns leaves the log
    // begun without the matching EndConnectLog.
    BeginConnectLog();
    sTavlexClientConnectParams params;
    params.connectionType = options.unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
    params.commandPort = options.commandPort;
    params.dataPort = options.dataPort;
    // The parameters borrow these character pointers from `options`, so its strings must stay
    // unchanged while Connect runs. An empty local or group address is passed as null, which
    // stands for "not given".
    params.hostAddress = options.host.c_str();
    params.interfaceAddress = options.local.empty() ? nullptr : options.local.c_str();
    params.multicastGroupAddress = options.group.empty() ? nullptr : options.group.c_str();
    // Declared outside the block because the result is needed after the watch is gone; the block
    // keeps the watch to the Connect call alone.
    int result = ResultCode_Internal;
    {
        // A connect to a server that does not answer takes seconds; Ctrl-C ends it at once.
        StopSignalWatch watch(ExitInterrupted);
        result = client.Connect(params);
    }
    // Runs on success as well as failure, ahead of the return below, so every BeginConnectLog gets
    // its end.
    const ConnectClues clues = EndConnectLog(result == ResultCode_OK);
    if (result == ResultCode_OK) {
        return ConnectOutcome{};
    }

    sServerDescription server{};
    // A description counts as an answer only if the call succeeds and it marks the host as
    // present; `server` starts zeroed, so a failed call cannot pass for one.
    const bool answered = client.GetServerDescription(&server) == ResultCode_OK && server.hostPresent;
    const std::string libraryReason = client.GetLastErrorText();
    ConnectOutcome outcome;
    // The first match decides, from the most specific evidence to the least: clues from the log,
    // then a server description, then the library's error text, the last logged error, and at the
    // end the bare result code. Both validation cases report the same failure kind, but only this
    // one sets wrongAnswer, which tells a wrong reply from a challenge that was never completed.
    if (clues.wrongHash) {
        outcome.failure = ConnectFailure::Validation;
        outcome.wrongAnswer = true;
        outcome.reason = "host validation failed: the server's answer to the challenge is wrong (different validation key?)";
    } else if (clues.noAnswer) {
        outcome.failure = ConnectFailure::NoAnswer;
        outcome.reason = "no answer from the server (is it running there? firewall? right address and command port?)";
    } else if (answered) {
        outcome.failure = ConnectFailure::Validation;
        outcome.reason = "host validation failed: the server answered but did not complete the challenge";
    } else if (!libraryReason.empty()) {
        outcome.failure = ConnectFailure::Other;
        outcome.reason = libraryReason;
    } else if (!clues.lastError.empty()) {
        outcome.failure = ConnectFailure::Other;
        outcome.reason = StripPrefix(clues.lastError);
    } else {
        outcome.failure = ConnectFailure::Other;
        outcome.reason = "result code " + std::to_string(result);
    }
    outcome.line = "cannot connect to " + where + ": " + outcome.reason;
    return outcome;
}

// `quiet` changes only the printing; the return value is the same either way.
bool Connect(TavlexClient& client, const ConnectOptions& options, bool quiet)
{
    const ConnectOutcome outcome = ConnectQuietly(client, options);
    if (outcome.failure != ConnectFailure::None && !quiet) {
        Fail(outcome.line);
    }
    return outcome.failure == ConnectFailure::None;
}

// An empty reason covers three cases: the channel is open, the statistics could not be read, or no
// health figures are kept. Callers therefore cannot take it as proof that frames have a channel.
NoDataChannel FindNoDataChannel(TavlexClient& client, const ConnectOptions& options)
{
    sTavlexClientStatistics statistics{};
    // A state below 0 means the library keeps no health figures for this connection.
    if (client.GetStatistics(&statistics) != ResultCode_OK || statistics.state < 0 || statistics.dataChannelOpen) {
        return NoDataChannel{};
    }
    NoDataChannel missing;
    // The reason must not stay empty here, since NoDataChannelReason reads an empty one as
    // "nothing is missing"; hence the fallback text.
    missing.reason = client.GetLastErrorText();
    if (missing.reason.empty()) {
        missing.reason = "the data socket could not be opened";
    }
    const int dataPort = options.dataPort ? options.dataPort : kDefaultDataPort;
    // The advice hangs on the word "join" in the reason: with it the interface is blamed, without
    // it the port. With no --data-port given, the port named is 1511.
    missing.fix = missing.reason.find("join") != std::string::npos
                      ? "give --local the address of the interface facing the server, or try --unicast"
                      : "`ss -ulpn` shows which program holds UDP port " + std::to_string(dataPort) +
                            "; stop that program, or move both the server and this client to another data "
                            "port (--data-port N here and on the server), or try --unicast";
    return missing;
}

std::string NoDataChannelReason(TavlexClient& client, const ConnectOptions& options)
{
    const NoDataChannel missing = FindNoDataChannel(client, options);
    if (missing.reason.empty()) {
        return std::string();
    }
    return "connected, but frames have no channel: " + missing.reason + "; " + missing.fix;
}

// Returns one hint, for the first mismatch found: no connection details from the server, then
// unicast against multicast, then group or port. The general network checks come only when the
// settings agree.
std::string NoFramesHint(const sServerDescription& server, const ConnectOptions& options)
{
    const std::string group = options.group.empty() ? kDefaultGroup : options.group;
    const int dataPort = options.dataPort ? options.dataPort : kDefaultDataPort;
    const std::string via = options.local.empty() ? "the interface the route picks" : options.local;
    // Without the server's details there is nothing to compare, so the hint names the port this
    // client listens on.
    if (!server.hasConnectionInfo) {
        return "check the firewall (UDP port " + std::to_string(dataPort) +
               "), the multicast route, the --local interface, or try --unicast";
    }
    const std::string serverGroup = DottedQuad(server.multicastGroup);
    const int serverPort = server.dataPort;
    if (!server.isMulticast) {
        if (!options.unicast) {
            return "the server streams by unicast: add --unicast";
        }
        return "the server streams by unicast to this client: check that the firewall lets UDP from " +
               options.host + " in (data port " + std::to_string(serverPort) + ")";
    }
    if (options.unicast) {
        return "the server streams by multicast to " + serverGroup + ":" + std::to_string(serverPort) +
               ", not by unicast: leave out --unicast";
    }
    std::string fix;
    if (serverGroup != group) {
        fix += " --group " + serverGroup;
    }
    if (serverPort != dataPort) {
        fix += " --data-port " + std::to_string(serverPort);
    }
    if (!fix.empty()) {
        return "the server streams to " + serverGroup + ":" + std::to_string(serverPort) + ", this client listens on " +
               group + ":" + std::to_string(dataPort) + ": use" + fix;
    }
    return "the server streams by multicast to " + serverGroup + ":" + std::to_string(serverPort) +
           ", joined on " + via + ": check that multicast reaches it there (ip route get " + serverGroup +
           "; --local picks the interface), that the firewall lets UDP port " + std::to_string(serverPort) +
           " in, or try --unicast";
}

} // namespace tavlextool
