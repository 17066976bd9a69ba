// generate_man_pages.cpp - writes tavlex.1 and tavlex-sim.1 from the two programs' own command
// line definitions (TavlexCli and DefineSimCommandLine), so the pages list exactly the options
// that --help lists. A new subcommand or option appears in the page at the next build.
//   tavlex-man-pages OUTDIR VERSION DATE
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "ExitStatus.h"
#include "ManPageWriter.h"
#include "TavlexCli.h"
#include "TavlexSimCli.h"

namespace {

// Builds the three exit status entries both pages share, each a .TP request, the number as its
// tag, then the text. WriteManPage copies section bodies unescaped, so failure goes in as roff
// source. The result ends in a newline, which lets a caller append a further .TP entry, as the
// tavlex page does.
std::string ExitStatusSection(const std::string& failure)
{
    return ".TP\n" + std::to_string(tavlextool::kExitOk) + "\nSuccess.\n.TP\n" +
           std::to_string(tavlextool::kExitFailure) + "\n" + failure + "\n.TP\n" +
           std::to_string(tavlextool::kExitUsage) + "\nThe command line was refused (an unknown option or a bad value).\n";
}

// Plain text, not roff: both uses pass it through RoffEscape, which turns "-rn" into "\-rn".
// Escaping it here as well would print stray backslashes.
const char* const kNetworkSafety =
    "Whatever opens sockets to try things out (serve, demo, tavlex-sim, and a client against them) is best run "
    "inside a private network namespace, so that no datagram reaches a real interface, for example: "
    "unshare -rn sh -c 'ip link set lo up && exec tavlex demo'. Multicast leaves only through the chosen "
    "interface, with a time-to-live of 1.";

bool Write(const std::string& path, const std::string& page)
{
    // Binary mode keeps the newlines as written on every platform, and trunc replaces an older
    // page. The directory must already exist, since opening a stream does not create it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << page;
    // Closing flushes the buffer, so an error that shows only then, such as a full disk, still
    // sets the stream's fail state. The one test below thus covers open, write and close.
    out.close();
    if (!out) {
        std::cerr << "tavlex-man-pages: cannot write " << path << "\n";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The program name plus three arguments. A wrong count returns 2, a page that cannot be
    // written returns 1.
    if (argc != 4) {
        std::cerr << "usage: tavlex-man-pages OUTDIR VERSION DATE\n";
        return 2;
    }
    const std::string dir = argv[1];
    const std::string version = std::string("Tavlex ") + argv[2];
    const std::string date = argv[3];

    tavlextool::TavlexCli tool;
    tavlexman::ManPageText toolText;
    // Also the root of the subcommand headings ("tavlex serve"), and the prefix "tavlex: " that
    // WriteManPage strips from the app's description.
    toolText.name = "tavlex";
    toolText.summary = "stream, inspect and simulate Tavlex motion-capture servers";
    toolText.version = version;
    toolText.date = date;
    // These paragraphs are escaped by WriteManPage, so they are written as plain text.
    toolText.description = {
        "Each subcommand below has options of its own; they follow the subcommand's name. "
        "\"tavlex SUBCOMMAND --help\" lists them too.",
        "The tool is a client of the shared library libTavlexLibShared.so.3; the simulated server of serve "
        "and demo is linked into it, and is also the program tavlex-sim(1).",
    };
    // Section bodies are raw roff, unlike the description: hyphens are written as \- here and
    // requests such as .nf take effect.
    toolText.sections = {
        {"EXIT STATUS",
         ExitStatusSection("The server could not be reached, did not answer, refused the command, or nothing was "
                           "found; or a stream received no frame.") +
             ".TP\n" + std::to_string(tavlextool::kExitInterrupted) +
             "\nInterrupted: Ctrl\\-C or SIGTERM during a connect, which ends it at once (Ctrl\\-C while frames "
             "stream ends the command cleanly, with the status of what it did).\n"},
        {"NETWORK SAFETY", tavlexman::RoffEscape(kNetworkSafety) + "\n"},
        {"EXAMPLES",
         ".nf\n"
         "tavlex serve \\-\\-seconds 60 &\n"
         "tavlex stream \\-\\-host 127.0.0.1 \\-\\-local 127.0.0.1 \\-\\-frames 5\n"
         "tavlex stream \\-\\-json \\-\\-frames 1\n"
         "tavlex describe \\-\\-host 127.0.0.1\n"
         "tavlex demo \\-\\-seconds 20\n"
         ".fi\n"},
        {"SEE ALSO",
         "tavlex\\-sim(1). Examples of applications of the library, with a README on building them: "
         "/usr/share/doc/tavlex/examples/ (package libtavlex\\-dev).\n"},
    };

    // Only defined, never parsed: WriteManPage reads the option definitions from it.
    CLI::App simApp;
    tavlexsim::SimCommandLine simLine;
    tavlexsim::DefineSimCommandLine(simApp, simLine);
    tavlexman::ManPageText simText;
    simText.name = "tavlex-sim";
    simText.summary = "a simulated Tavlex motion-capture tracking server";
    simText.version = version;
    simText.date = date;
    simText.description = {
        "It runs until SIGINT or SIGTERM, or for --seconds, and prints a status line now and then. By default "
        "it serves on 127.0.0.1 and multicasts through 127.0.0.1 only.",
        "The scene options choose what each frame holds; the fault options make the server misbehave on purpose, "
        "for testing clients.",
    };
    simText.sections = {
        {"EXIT STATUS",
         ExitStatusSection("The server could not start (for example its port is taken, or the --replay file is "
                           "not a recording).")},
        {"NETWORK SAFETY", tavlexman::RoffEscape(kNetworkSafety) + "\n"},
        {"SEE ALSO", "tavlex(1), whose serve subcommand runs the same server.\n"},
    };

    // The && stops at the first failure: if tavlex.1 cannot be written, tavlex-sim.1 is not
    // attempted. If only the second fails, the first stays on disk.
    const bool ok = Write(dir + "/tavlex.1", tavlexman::WriteManPage(tool.App(), toolText)) &&
                    Write(dir + "/tavlex-sim.1", tavlexman::WriteManPage(simApp, simText));
    return ok ? 0 : 1;
}
