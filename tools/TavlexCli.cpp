// TavlexCli.cpp - the command line: global flags, the subcommands, parse and dispatch.
#include "TavlexCli.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "ExitStatus.h"
#include "LogDisplay.h"
#include "TavlexCAPI.h"

namespace tavlextool {

namespace {

// Builds the parser from the subcommand list and dispatches one command line. Run looks at the raw
// words first, because a bare call and an unknown subcommand get answers composed here, and only
// then lets CLI11 parse. Logging is installed after the parse, when the number of -v flags is
// known, and before the chosen subcommand runs. That subcommand's return value becomes the exit
// status.
std::string VersionLine()
{
    unsigned char library[4] = {};
    Tavlex_GetVersion(library);
    return std::string("tavlex ") + TAVLEX_TOOL_VERSION + " (library " + std::to_string(library[0]) + "." +
           std::to_string(library[1]) + "." + std::to_string(library[2]) + "." + std::to_string(library[3]) + ")";
}

// Edits (insert, delete, replace, swap of neighbours) from one word to the other.
size_t EditDistance(const std::string& a, const std::string& b)
{
    // d[i][k] is the number of edits between the first i letters of a and the first k letters of
    // b. Row 0 and column 0 are pure insertions or deletions, so they equal the length.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t k = 0; k <= b.size(); ++k) {
        d[0][k] = k;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t k = 1; k <= b.size(); ++k) {
            const size_t cost = a[i - 1] == b[k - 1] ? 0 : 1;
            d[i][k] = std::min({d[i - 1][k] + 1, d[i][k - 1] + 1, d[i - 1][k - 1] + cost});
            // Counts a swap of neighbours as one edit: "strema" to "stream" costs 1 here, where
            // two replacements would cost 2.
            if (i > 1 && k > 1 && a[i - 1] == b[k - 2] && a[i - 2] == b[k - 1]) {
                d[i][k] = std::min(d[i][k], d[i - 2][k - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

} // namespace

TavlexCli::TavlexCli() : mApp("tavlex: stream, inspect and simulate Tavlex motion-capture servers", "tavlex")
{
    // Exactly one subcommand is required.
    mApp.require_subcommand(1);
    // Lets a global flag follow the subcommand, as in "tavlex stream -v". Subcommands inherit this
    // setting when they are created, so it must come before the list below adds them.
    mApp.fallthrough();
    // Every refusal of the command line reads like the tool's other failures.
    mApp.failure_message([](const CLI::App* app, const CLI::Error& error) {
        return "tavlex: " + CLI::FailureMessage::simple(app, error);
    });
    // VersionLine is passed as a function, so the library is asked for its version only when the
    // flag is given.
    mApp.set_version_flag("--version", VersionLine, "Print the versions of the tool and the library, and exit");
    mApp.add_flag("-v,--verbose", mVerbose, "Show library log lines: -v Info, -vv Debug (default: warnings and errors)");
#define TAVLEX_SUBCOMMAND(Name) mSubcommands.push_back(Add##Name##Subcommand(mApp));
#include "SubcommandList.h"
#undef TAVLEX_SUBCOMMAND
}

std::string TavlexCli::UnknownSubcommand(int argc, char** argv) const
{
    // The global options are flags, so the first word that is not an option names the subcommand.
    const char* const* first = std::find_if(argv + 1, argv + argc, [](const char* a) { return a[0] != '-'; });
    if (first == argv + argc) {
        return std::string();
    }
    const std::string word = *first;
    std::string names, closest;
    size_t best = 3; // a suggestion is at most two edits away
    for (const Subcommand& subcommand : mSubcommands) {
        const std::string& name = subcommand.command->get_name();
        if (name == word) {
            return std::string();
        }
        names += (names.empty() ? "" : ", ") + name;
        // A word that begins a name counts as one edit, so "re" can suggest "record" although four
        // letters are missing. The strict comparison below keeps the earlier name on a tie: "s"
        // suggests "stream", which is listed before "serve".
        const size_t distance = name.rfind(word, 0) == 0 ? 1 : EditDistance(word, name);
        if (distance < best) {
            best = distance;
            closest = name;
        }
    }
    if (!closest.empty()) {
        return "unknown subcommand \"" + word + "\"; did you mean \"" + closest + "\"? (tavlex --help lists them)";
    }
    return "unknown subcommand \"" + word + "\"; the subcommands are " + names;
}

std::string TavlexCli::SubcommandList() const
{
    size_t width = 0;
    for (const Subcommand& subcommand : mSubcommands) {
        width = std::max(width, subcommand.command->get_name().size());
    }
    std::string list = "usage: tavlex [-v] SUBCOMMAND [OPTIONS]   (tavlex SUBCOMMAND --help for its options)\n"
                       "subcommands:\n";
    for (const Subcommand& subcommand : mSubcommands) {
        const std::string& name = subcommand.command->get_name();
        // Pads each name to the longest plus two: with a longest name of 8 letters, "demo" gets 6
        // spaces and the descriptions line up.
        list += "  " + name + std::string(width + 2 - name.size(), ' ') + subcommand.command->get_description() + "\n";
    }
    return list;
}

int TavlexCli::Run(int argc, char** argv)
{
    // Without a subcommand (and without --help or --version), say which there are.
    const bool anyWord = std::any_of(argv + 1, argv + argc, [](const char* a) { return a[0] != '-'; });
    const bool helpOrVersion = std::any_of(argv + 1, argv + argc, [](const char* a) {
        return std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0 || std::strcmp(a, "--version") == 0;
    });
    // A flag is not a word, so "tavlex -v" alone prints the list too.
    if (!anyWord && !helpOrVersion) {
        std::fputs(SubcommandList().c_str(), stderr);
        return kExitUsage;
    }
    const std::string unknown = UnknownSubcommand(argc, argv);
    if (!unknown.empty()) {
        Fail(unknown);
        return kExitUsage;
    }
    try {
        mApp.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 also throws for --help and --version; exit prints their text and returns 0. Its
        // various error codes are all folded into kExitUsage.
        return mApp.exit(error) == 0 ? kExitOk : kExitUsage;
    }
    InstallLog(mVerbose);
    for (const Subcommand& subcommand : mSubcommands) {
        if (subcommand.command->parsed()) {
            return subcommand.run();
        }
    }
    // Reached only when no subcommand was parsed, which require_subcommand(1) already turns into a
    // parse error.
    return kExitUsage;
}

} // namespace tavlextool
