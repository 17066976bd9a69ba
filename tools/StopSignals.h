// StopSignals.h - Ctrl-C and SIGTERM, taken by the tool's main loops rather than by a handler.
#ifndef TAVLEX_TOOL_STOP_SIGNALS_H
#define TAVLEX_TOOL_STOP_SIGNALS_H

#include <chrono>
#include <functional>
#include <thread>

namespace tavlextool {

// Blocks SIGINT and SIGTERM in the calling thread (call first in main, before any thread
// starts, so every thread inherits the mask) and ignores SIGPIPE.
void BlockStopSignals();
// Waits up to `timeout` for SIGINT or SIGTERM; true when one arrived.
bool WaitForStopSignal(std::chrono::milliseconds timeout);
// Runs until a stop signal (true) or the given number of seconds (false; 0: no limit), calling
// `everyPass` after each wait of `pass`.
bool WaitUntilStopped(double seconds, const std::function<void()>& everyPass, std::chrono::milliseconds pass);

// While it lives, a stop signal calls `onStop` at once on a thread of its own: for waits that
// cannot be broken, such as a connect that is trying the server. `onStop` is expected to end the
// process; once it returns, the watch takes no more signals.
class StopSignalWatch {
public:
    explicit StopSignalWatch(std::function<void()> onStop);
    ~StopSignalWatch();
    StopSignalWatch(const StopSignalWatch&) = delete;
    StopSignalWatch& operator=(const StopSignalWatch&) = delete;

private:
    int mSignals = -1;
    int mDone = -1;
    std::thread mThread;
};

// Prints "tavlex: interrupted" and ends the process with kExitInterrupted.
[[noreturn]] void ExitInterrupted();

} // namespace tavlextool

#endif // TAVLEX_TOOL_STOP_SIGNALS_H
