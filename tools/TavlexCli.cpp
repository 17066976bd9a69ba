// TavlexCli.cpp - the command line: global flags, the subcommands, parse and dispatch.
#include "TavlexCli.h"

#include "ExitStatus.h"
#include "LogDisplay.h"

namespace tavlextool {

TavlexCli::TavlexCli() : mApp("tavlex: stream, inspect and simulate Tavlex motion-capture servers", "tavlex")
{
    mApp.require_subcommand(1);
    mApp.fallthrough();
    mApp.add_flag("-v,--verbose", mVerbose, "Show library log lines: -v Info, -vv Debug (default: warnings and errors)");
#define TAVLEX_SUBCOMMAND(Name) mSubcommands.push_back(Add##Name##Subcommand(mApp));
#include "SubcommandList.h"
#undef TAVLEX_SUBCOMMAND
}

int TavlexCli::Run(int argc, char** argv)
{
    try {
        mApp.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return mApp.exit(error) == 0 ? kExitOk : kExitUsage;
    }
    InstallLog(mVerbose);
    for (const Subcommand& subcommand : mSubcommands) {
        if (subcommand.command->parsed()) {
            return subcommand.run();
        }
    }
    return kExitUsage;
}

} // namespace tavlextool
