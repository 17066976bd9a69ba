// describe.cpp - `tavlex describe`: the server's host information and its descriptions of its assets.
#include <cstdio>
#include <memory>

#include "AddressText.h"
#include "ConnectionOptions.h"
#include "ExitStatus.h"
#include "LogDisplay.h"
#include "OutputFormats.h"
#include "Subcommand.h"

namespace tavlextool {

namespace {

// Fetches a connected server's host information and asset descriptions and prints both, as text or
// as one JSON object. AddDescribeSubcommand binds the options to the command line and hands back a
// callback that runs RunDescribe on them. RunDescribe connects, takes the server description and
// then the description list, disconnects, and formats from what it still holds. A failed request
// for the list, or an absent list, ends in a failure exit before anything goes to standard output.
struct DescribeOptions {
    ConnectOptions connect;
    bool json = false;
};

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
    // A success code alone does not prove there is a list, and both formatters below dereference
    // the pointer.
    if (descriptions == nullptr) {
        Fail("the server's descriptions could not be read");
        return kExitFailure;
    }
    if (options.json) {
        Json j;
        j["server"] = ServerToJson(server);
        j["descriptions"] = DescriptionsToJson(*descriptions);
        std::printf("%s\n", JsonText(j, 2).c_str());
    } else {
        std::printf("server %s %s at %s, protocol %s\n", FieldText(server.hostApp, sizeof server.hostApp).c_str(),
                    VersionText(server.hostVersion).c_str(), DottedQuad(server.hostIP).c_str(),
                    VersionText(server.protocolVersion, 2).c_str());
        const std::string streaming = StreamingText(server);
        std::printf("streams by %s\n", streaming.empty() ? "a way it does not say (short host information)"
                                                          : streaming.c_str());
        std::printf("%s", DescriptionsToText(*descriptions).c_str());
    }
    TavlexClient::FreeDescriptions(descriptions);
    return kExitOk;
}

} // namespace

Subcommand AddDescribeSubcommand(CLI::App& app)
{
    // Shared ownership: the option fields are bound here by reference and read when the callback
    // runs, after this function has returned, so the callback's copy must keep them alive.
    auto options = std::make_shared<DescribeOptions>();
    CLI::App* command = app.add_subcommand("describe", "Print the server's descriptions of its assets");
    AddConnectOptions(command, options->connect);
    command->add_flag("--json", options->json, "As JSON");
    return {command, [options] { return RunDescribe(*options); }};
}

} // namespace tavlextool
