// command.cpp - `tavlex command`: one text command to the server, and its reply.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "CommandReply.h"
#include "ConnectionOptions.h"
#include "ExitStatus.h"
#include "LogDisplay.h"
#include "Subcommand.h"
#include "OptionChecks.h"

namespace tavlextool {

namespace {

// Sends one text command to a server and turns the reply into printed output and an exit status.
// Command-line parsing fills a shared options object, and the callback handed back with the
// subcommand later runs the command from it. The run connects, sends the text with its tries and
// timeout, then either decodes and prints the reply or reports why there was none. The status is
// success only when a reply arrives and is not a refusal.
struct CommandOptions {
    ConnectOptions connect;
    std::string text;
    // As the Python module's command(): 3 tries of 0.1 s each.
    int tries = 3;
    double timeoutSeconds = 0.1;
    bool hex = false;
};

// Builds rows of up to 16 bytes, each led by its offset in hex: 20 bytes give a row 0000 and a row
// 0010 with four bytes. A count of zero or less gives an empty string.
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

int RunCommand(const CommandOptions& options)
{
    TavlexClient client;
    if (!Connect(client, options.connect)) {
        return kExitFailure;
    }
    void* response = nullptr;
    int bytes = 0;
    // The timeout is kept in seconds but passed in whole milliseconds: 0.1 becomes 100, and the
    // smallest accepted value, 0.001, becomes 1 rather than 0.
    const int result = client.SendMessageAndWait(options.text.c_str(), options.tries,
                                                 static_cast<int>(std::lround(options.timeoutSeconds * 1000.0)),
                                                 &response, &bytes);
    int status = kExitOk;
    if (result == ResultCode_OK) {
        const auto* data = static_cast<const uint8_t*>(response);
        // A negative count is passed as 0, since a plain cast to size_t would turn it into a huge
        // length.
        const tavlexreply::CommandReply reply =
            tavlexreply::DecodeCommandReply(data, bytes > 0 ? static_cast<size_t>(bytes) : 0);
        // Tested before the hex option, so an empty reply gets this line even with --hex.
        if (reply.raw.empty()) {
            std::printf("(empty reply)\n");
        } else if (options.hex || reply.kind == tavlexreply::ReplyKind::Bytes) {
            std::printf("%s", HexDump(data, bytes).c_str());
        } else if (reply.kind == tavlexreply::ReplyKind::Ok) {
            std::printf("OK (0)\n");
        } else if (reply.kind == tavlexreply::ReplyKind::Refused) {
            std::printf("refused (%d)\n", static_cast<int>(reply.integer));
        } else if (reply.kind == tavlexreply::ReplyKind::Float) {
            std::printf("%g\n", static_cast<double>(reply.number));
        } else {
            std::printf("%s\n", reply.text.c_str());
        }
        // The server answered, and its answer is no: a refusal is a failure, not a result.
        if (reply.kind == tavlexreply::ReplyKind::Refused) {
            // Kept apart from the printing chain above, so a refusal dumped by --hex still fails.
            Fail("the server refused \"" + options.text + "\" (reply " + std::to_string(reply.integer) + ")");
            status = kExitFailure;
        }
    } else if (result == ResultCode_Other) {
        Fail("the server did not recognize the command \"" + options.text + "\"");
        status = kExitFailure;
    } else if (result == ResultCode_Network) {
        char wait[32];
        std::snprintf(wait, sizeof wait, "%g s", options.timeoutSeconds);
        Fail("no reply to \"" + options.text + "\" after " + std::to_string(options.tries) + " tries of " + wait);
        status = kExitFailure;
    } else {
        Fail("unexpected reply to \"" + options.text + "\" (result code " + std::to_string(result) + ")");
        status = kExitFailure;
    }
    // Failures above set the status instead of returning, so each outcome after a successful
    // connection passes through this disconnect.
    client.Disconnect();
    return status;
}

} // namespace

Subcommand AddCommandSubcommand(CLI::App& app)
{
    // The parser writes into this object after this function has returned, so it is held by
    // shared_ptr; the callback's captured copy keeps it alive until the command runs.
    auto options = std::make_shared<CommandOptions>();
    CLI::App* command = app.add_subcommand("command", "Send a text command and print the reply (a refusal exits 1)");
    AddConnectOptions(command, options->connect);
    command->add_option("text", options->text, "The command text")->required();
    command->add_option("--tries", options->tries, "Tries")->check(WholeNumber(1, 1000))->capture_default_str();
    command->add_option("--timeout", options->timeoutSeconds, "Seconds to wait for the reply to each try")
        ->check(Number(0.001, 60.0))
        ->capture_default_str();
    command->add_flag("--hex", options->hex, "Print the reply in hex even when it is text");
    return {command, [options] { return RunCommand(*options); }};
}

} // namespace tavlextool
