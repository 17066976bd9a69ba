// StopSignals.h - Ctrl-C and SIGTERM, taken by the tool's main loops rather than by a handler.
#ifndef TAVLEX_TOOL_STOP_SIGNALS_H
#define TAVLEX_TOOL_STOP_SIGNALS_H

#include <chrono>
#include <functional>

namespace tavlextool {

// Blocks SIGINT and SIGTERM in the calling thread (call first in main, before any thread
// starts, so every thread inherits the mask) and ignores SIGPIPE.
void BlockStopSignals();
// Waits up to `timeout` for SIGINT or SIGTERM; true when one arrived.
bool WaitForStopSignal(std::chrono::milliseconds timeout);
// Runs until a stop signal (true) or the given number of seconds (false; 0: no limit), calling
// `everyPass` after each wait of `pass`.
bool WaitUntilStopped(double seconds, const std::function<void()>& everyPass, std::chrono::milliseconds pass);

} // namespace tavlextool

#endif // TAVLEX_TOOL_STOP_SIGNALS_H
