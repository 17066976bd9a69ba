// ToolCommands.h - the subcommands of the tavlex tool and their options.
#ifndef TAVLEX_TOOL_COMMANDS_H
#define TAVLEX_TOOL_COMMANDS_H

#include <string>

#include <CLI/CLI.hpp>

#include "ToolCommon.h"

namespace tavlextool {

struct StreamOptions {
    ConnectOptions connect;
    bool json = false;
    std::string csv; // file name, "-" for stdout
    int frames = 0;  // 0: no limit
    double seconds = 0.0;
};

struct DescribeOptions {
    ConnectOptions connect;
    bool json = false;
};

struct CommandOptions {
    ConnectOptions connect;
    std::string text;
    int tries = 10;
    int timeoutMilliseconds = 20;
    bool hex = false;
};

struct DiscoverOptions {
    int waitMilliseconds = 1000;
    bool json = false;
};

int RunStream(const StreamOptions& options);
int RunDescribe(const DescribeOptions& options);
int RunCommand(const CommandOptions& options);
int RunDiscover(const DiscoverOptions& options);

// The subcommands that run the simulated server in-process: `serve` and `demo`. Each adds its
// options to `app` and returns the function that runs it once the command line is parsed.
std::function<int()> AddServe(CLI::App& app);
std::function<int()> AddDemo(CLI::App& app);

} // namespace tavlextool

#endif // TAVLEX_TOOL_COMMANDS_H
