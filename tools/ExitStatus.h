// ExitStatus.h - the exit statuses of the tavlex tool, one rule for every subcommand:
//   0    it did what was asked. A stream or demo ended by --seconds or Ctrl-C counts when frames
//        arrived; with --frames N, when N arrived or Ctrl-C ended it first.
//   1    it could not: no connection, no reply, no servers found, a failed check, or a stream
//        that received no frame at all (whatever ended it) or fewer than --frames N in --seconds.
//   2    the command line was refused.
//   130  Ctrl-C or SIGTERM before the work began (during a connect), like a shell's 128 + SIGINT.
#ifndef TAVLEX_TOOL_EXIT_STATUS_H
#define TAVLEX_TOOL_EXIT_STATUS_H

namespace tavlextool {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1; // connect failure, no reply, nothing found, ...
constexpr int kExitUsage = 2;   // bad command line
constexpr int kExitInterrupted = 130;

} // namespace tavlextool

#endif // TAVLEX_TOOL_EXIT_STATUS_H
