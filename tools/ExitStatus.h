// ExitStatus.h - the exit statuses of the tavlex tool, one rule for every subcommand.
#ifndef TAVLEX_TOOL_EXIT_STATUS_H
#define TAVLEX_TOOL_EXIT_STATUS_H

namespace tavlextool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1; // connect failure, no reply, nothing found, ...
constexpr int kExitUsage = 2;   // bad command line

} // namespace tavlextool

#endif // TAVLEX_TOOL_EXIT_STATUS_H
