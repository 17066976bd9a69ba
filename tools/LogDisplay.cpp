// LogDisplay.cpp - the library's log lines on stderr, held back during a connect.
#include "LogDisplay.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "TavlexCAPI.h"

namespace tavlextool {

namespace {

// Filters the library's log lines by verbosity, prints them on stderr, and gathers clues from them
// about a connect. InstallLog routes the lines into OnLog; between BeginConnectLog and
// EndConnectLog, lines that pass the filter may be queued instead of printed. The two settings are
// atomics because OnLog reads them on library threads, while the clues and the queue share one
// mutex.
std::atomic<int> gVerbose{0};
std::atomic<bool> gOnlyWhenVerbose{false};

// The mutex guards the other fields and is also held while printing, so queued and direct lines
// keep their order.
struct ConnectTrace {
    std::mutex mutex;
    ConnectClues clues;
    bool holding = false;
    std::vector<std::string> held;
};
ConnectTrace gTrace;

const char* LevelName(Verbosity level)
{
    switch (level) {
    case Verbosity_Debug: return "debug";
    case Verbosity_Info: return "info";
    case Verbosity_Warning: return "warning";
    case Verbosity_Error: return "error";
    }
    return "log";
}

std::string Trimmed(const char* message)
{
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Runs on any library thread, several at once.
void OnLog(Verbosity level, const char* message)
{
    const std::string text = Trimmed(message);
    // Verbosity 0 shows Warning and up, 1 adds Info, 2 or more adds Debug; the test below relies
    // on the levels rising in that order.
    const int shown = gVerbose.load() >= 2 ? Verbosity_Debug : gVerbose.load() == 1 ? Verbosity_Info : Verbosity_Warning;
    const std::string line = std::string("[") + LevelName(level) + "] " + text + "\n";
    std::lock_guard<std::mutex> lock(gTrace.mutex);
    // Clues are taken before the filter, so a line that is never shown still counts. The timeout
    // message is kept out of lastError, so it cannot overwrite a more telling error.
    if (text.find("could not verify connectivity") != std::string::npos) {
        gTrace.clues.noAnswer = true;
    } else if (text.find("incorrect hash value") != std::string::npos) {
        gTrace.clues.wrongHash = true;
    } else if (level == Verbosity_Error && text.find("Timed out while connecting") == std::string::npos) {
        gTrace.clues.lastError = text;
    }
    // Linux reports twice the receive buffer granted, so the library notes the size on every
    // connect; that says nothing wrong, and is shown with the Info lines.
    const bool bufferNote = text.find("Receive Buffer Size") != std::string::npos ||
                            text.find("ReceiveBuffer size") != std::string::npos;
    if (level < shown || (bufferNote && shown > Verbosity_Info) || (gOnlyWhenVerbose.load() && gVerbose.load() == 0)) {
        return;
    }
    if (gTrace.holding) {
        gTrace.held.push_back(line);
    } else {
        std::fputs(line.c_str(), stderr);
    }
}

} // namespace

void InstallLog(int verbose)
{
    // Stored before the callback is installed, so that the first line is already filtered at the
    // right level.
    gVerbose.store(verbose);
    Tavlex_SetLogCallback(OnLog);
}

void ShowLibraryLinesOnlyWhenVerbose() { gOnlyWhenVerbose.store(true); }

void Fail(const std::string& text)
{
    std::fprintf(stderr, "tavlex: %s\n", text.c_str());
}

void BeginConnectLog()
{
    std::lock_guard<std::mutex> lock(gTrace.mutex);
    gTrace.clues = ConnectClues{};
    // Holding happens only at verbosity 0; with -v the lines appear as they come.
    gTrace.holding = gVerbose.load() == 0;
    gTrace.held.clear();
}

ConnectClues EndConnectLog(bool show)
{
    std::lock_guard<std::mutex> lock(gTrace.mutex);
    gTrace.holding = false;
    if (show) {
        for (const std::string& line : gTrace.held) {
            std::fputs(line.c_str(), stderr);
        }
    }
    gTrace.held.clear();
    // The clues are copied out while the lock is still held.
    return gTrace.clues;
}

} // namespace tavlextool
