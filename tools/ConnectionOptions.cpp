// ConnectionOptions.cpp - the connection options and a connect with a reason on failure.
#include "ConnectionOptions.h"

#include <cstring>

#include "AddressText.h"
#include "LogDisplay.h"

namespace tavlextool {

namespace {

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
    command->add_option("--command-port", options.commandPort, "Server command port (default 1510)");
    command->add_option("--data-port", options.dataPort, "Data port (default 1511)");
}

bool Connect(TavlexClient& client, const ConnectOptions& options)
{
    const std::string where =
        options.host + ":" + std::to_string(options.commandPort ? options.commandPort : 1510);
    if (!IsDottedQuad(options.host)) {
        Fail("cannot connect: bad address: server address \"" + options.host + "\" is not an IPv4 dotted quad");
        return false;
    }
    if (!options.local.empty() && !IsDottedQuad(options.local)) {
        Fail("cannot connect: bad address: local interface \"" + options.local + "\" is not an IPv4 dotted quad");
        return false;
    }
    if (!options.group.empty() && !IsDottedQuad(options.group)) {
        Fail("cannot connect: bad address: multicast group \"" + options.group + "\" is not an IPv4 dotted quad");
        return false;
    }
    BeginConnectLog();
    sTavlexClientConnectParams params;
    params.connectionType = options.unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
    params.commandPort = options.commandPort;
    params.dataPort = options.dataPort;
    params.hostAddress = options.host.c_str();
    params.interfaceAddress = options.local.empty() ? nullptr : options.local.c_str();
    params.multicastGroupAddress = options.group.empty() ? nullptr : options.group.c_str();
    const int result = client.Connect(params);
    const ConnectClues clues = EndConnectLog(result == ResultCode_OK);
    if (result == ResultCode_OK) {
        return true;
    }

    sServerDescription server{};
    const bool answered = client.GetServerDescription(&server) == ResultCode_OK && server.hostPresent;
    std::string reason;
    if (clues.wrongHash) {
        reason = "host validation failed: the server's answer to the challenge is wrong (different validation key?)";
    } else if (clues.noAnswer) {
        reason = "no answer from the server (is it running there? firewall? right address and command port?)";
    } else if (answered) {
        reason = "host validation failed: the server answered but did not complete the challenge";
    } else if (!clues.lastError.empty()) {
        reason = StripPrefix(clues.lastError);
    } else {
        reason = "result code " + std::to_string(result);
    }
    Fail("cannot connect to " + where + ": " + reason);
    return false;
}

} // namespace tavlextool
