// LogDisplay.h - how the tool shows the library's log lines and its own failures on stderr,
// and what it learns from the lines said during a connect.
#ifndef TAVLEX_TOOL_LOG_DISPLAY_H
#define TAVLEX_TOOL_LOG_DISPLAY_H

#include <string>

namespace tavlextool {

// 0: Warning and Error lines; 1: Info too; 2: Debug too. Lines go to stderr.
void InstallLog(int verbose);
// From now on the library's lines are shown only at -v and above (a report that is the
// output, as `doctor`'s, keeps them out); what a connect learns from them is still learnt.
void ShowLibraryLinesOnlyWhenVerbose();
// Prints one line "tavlex: <text>" to stderr.
void Fail(const std::string& text);

// What the library said during a connect, to tell the user why it failed.
struct ConnectClues {
    bool noAnswer = false;
    bool wrongHash = false;
    std::string lastError;
};

// While a connect runs at the default verbosity its lines are held back: on failure the tool's
// own one-line reason says it all, on success they are shown as usual.
void BeginConnectLog();
// Ends holding, prints the held lines when `show`, and returns what the lines told.
ConnectClues EndConnectLog(bool show);

} // namespace tavlextool

#endif // TAVLEX_TOOL_LOG_DISPLAY_H
