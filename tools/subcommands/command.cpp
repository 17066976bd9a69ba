// command.cpp - `tavlex command`: one text command to the server, and its reply.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ConnectionOptions.h"
#include "ExitStatus.h"
#include "LogDisplay.h"
#include "Subcommand.h"
#include "OptionChecks.h"

namespace tavlextool {

namespace {

struct CommandOptions {
    ConnectOptions connect;
    std::string text;
    int tries = 10;
    int timeoutMilliseconds = 20;
    bool hex = false;
};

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

// Servers answer most commands with one 32-bit value: 0 for done, or a number such as a frame
// rate as a float. A normal float of everyday size is read as a float (an integer read that way
// would be tiny or huge), anything else as a signed integer; --hex shows the bytes.
std::string FourByteReply(const uint8_t* data)
{
    int32_t asInt = 0;
    float asFloat = 0.0f;
    std::memcpy(&asInt, data, 4);
    std::memcpy(&asFloat, data, 4);
    char text[48];
    const double magnitude = std::fabs(static_cast<double>(asFloat));
    if (asInt == 0) {
        std::snprintf(text, sizeof text, "OK (0)\n");
    } else if (std::isnormal(asFloat) && magnitude >= 1e-4 && magnitude < 1e9) {
        std::snprintf(text, sizeof text, "%g\n", static_cast<double>(asFloat));
    } else {
        std::snprintf(text, sizeof text, "%d\n", asInt);
    }
    return text;
}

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
            const std::string shown = options.hex || bytes != 4 ? HexDump(data, bytes) : FourByteReply(data);
            std::printf("%s", shown.c_str());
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

} // namespace

Subcommand AddCommandSubcommand(CLI::App& app)
{
    auto options = std::make_shared<CommandOptions>();
    CLI::App* command = app.add_subcommand("command", "Send a text command and print the reply");
    AddConnectOptions(command, options->connect);
    command->add_option("text", options->text, "The command text")->required();
    command->add_option("--tries", options->tries, "Tries")->check(WholeNumber(1, 1000))->capture_default_str();
    command->add_option("--timeout", options->timeoutMilliseconds, "Milliseconds per try")
        ->check(WholeNumber(1, 60000))
        ->capture_default_str();
    command->add_flag("--hex", options->hex, "Print the reply in hex even when it is text");
    return {command, [options] { return RunCommand(*options); }};
}

} // namespace tavlextool
