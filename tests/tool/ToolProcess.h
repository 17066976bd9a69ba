// ToolProcess.h - the tavlex tool and `tavlex serve` as child processes under a deadline, for the
// tool's end-to-end tests (each test case runs in a private network namespace of its own).
#ifndef TAVLEX_TESTS_TOOL_PROCESS_H
#define TAVLEX_TESTS_TOOL_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "TavlexSimWorld.h"

namespace tooltest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ToolRun {
    int status = -1; // exit status; -1 when killed at the deadline or by a signal
    std::string out, err;
};

// Starts the tool with `args`, its stdout and stderr on the two pipes returned.
pid_t Spawn(const std::vector<std::string>& args, int& outFd, int& errFd);
// Reads both pipes until they close or the deadline passes; true when they closed (or, with
// `stopWhenOutHas`, as soon as stdout holds that text).
bool Drain(int outFd, int errFd, std::string& out, std::string& err, Clock::time_point deadline,
           const std::string& stopWhenOutHas = "");
// Waits for the child to end, killing it at the deadline; its exit status, -1 when killed.
int Reap(pid_t pid, Clock::time_point deadline);
// Runs the tool to its end, killing it at the deadline.
ToolRun Tool(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 15s);

// `tavlex serve ARGS` in the background, from its "serving" line until Stop.
class Serve {
public:
    explicit Serve(const std::vector<std::string>& args);
    ~Serve() { Stop(); }
    bool Ready() const { return mReady; }
    // Stops it with Ctrl-C; returns its exit status.
    int Stop();
    const std::string& Output() const { return mOutText; }
    pid_t Pid() const { return mPid; }

private:
    pid_t mPid = -1;
    int mOut = -1, mErr = -1;
    bool mReady = false;
    int mStatus = -1;
    std::string mOutText, mErrText;
};

// The non-empty lines of `text`.
std::vector<std::string> Lines(const std::string& text);
// The scene that `tavlex serve` streams with its default scene options, at `rate`.
tavlexsim::SimWorld DefaultWorld(double rate = 120.0);

} // namespace tooltest

#endif // TAVLEX_TESTS_TOOL_PROCESS_H
