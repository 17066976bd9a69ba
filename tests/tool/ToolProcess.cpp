// ToolProcess.cpp - child processes of the tool's tests.
#include "ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "TavlexSimServer.h"

namespace tooltest {

// Starts the tool as a child process, collects its stdout and stderr through two pipes and takes
// its exit status, all against steady-clock deadlines. The order is Spawn, Drain, close, Reap:
// reading comes before waiting because a child blocked on a full pipe would not exit. Tool runs
// that sequence in one call. Serve splits it, draining up to "serving" in its constructor and
// doing the rest in Stop, with the pid, descriptors and text kept in members between.
pid_t Spawn(const std::vector<std::string>& args, int& outFd, int& errFd)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        std::vector<char*> argv;
        std::string tool = TAVLEX_TOOL_PATH;
        argv.push_back(tool.data());
        // execv takes non-const pointers, so argv points into this copy, which must not grow or go
        // away before the call.
        std::vector<std::string> copy = args;
        for (std::string& a : copy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    // With the parent's write ends open, the pipes would never report their end and Drain would
    // run to its deadline.
    close(out[1]);
    close(err[1]);
    outFd = out[0];
    errFd = err[0];
    return pid;
}

// Reads both pipes until they close or the deadline passes; true when they closed.
bool Drain(int outFd, int errFd, std::string& out, std::string& err, Clock::time_point deadline,
           const std::string& stopWhenOutHas)
{
    bool outOpen = outFd >= 0, errOpen = errFd >= 0;
    char buffer[4096];
    while ((outOpen || errOpen) && Clock::now() < deadline) {
        if (!stopWhenOutHas.empty() && out.find(stopWhenOutHas) != std::string::npos) {
            return true;
        }
        // poll skips a negative descriptor, so a pipe that has closed is no longer watched while
        // the other is read on.
        pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The wait stays within 1 to 100 ms: 15 s left gives 100, and a deadline that has just
        // passed gives 1, since a negative timeout would block without limit.
        if (poll(fds, 2, static_cast<int>(std::max<long long>(1, std::min<long long>(left, 100)))) < 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe with nothing left in it may report only POLLHUP; the read then returns
            // 0 and marks it closed.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
                } else {
                    (i == 0 ? outOpen : errOpen) = false;
                }
            }
        }
    }
    // The text may have come with the last read before the loop ended, so it is looked for once
    // more.
    if (!stopWhenOutHas.empty()) {
        return out.find(stopWhenOutHas) != std::string::npos;
    }
    return !outOpen && !errOpen;
}

int Reap(pid_t pid, Clock::time_point deadline)
{
    int status = 0;
    while (Clock::now() < deadline) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    // Collects the killed child, so that no zombie stays behind.
    waitpid(pid, &status, 0);
    return -1;
}

// Runs the tool to its end, killing it at the deadline.
ToolRun Tool(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    ToolRun run;
    int outFd = -1, errFd = -1;
    const pid_t pid = Spawn(args, outFd, errFd);
    if (pid < 0) {
        return run;
    }
    const auto deadline = Clock::now() + timeout;
    Drain(outFd, errFd, run.out, run.err, deadline);
    close(outFd);
    close(errFd);
    run.status = Reap(pid, deadline);
    return run;
}

Serve::Serve(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {"serve"};
    all.insert(all.end(), args.begin(), args.end());
    mPid = Spawn(all, mOut, mErr);
    mReady = mPid > 0 && Drain(mOut, mErr, mOutText, mErrText, Clock::now() + 5s, "serving");
}

int Serve::Stop()
{
    // A second call, such as the destructor's after an explicit Stop, returns the saved status and
    // signals nothing.
    if (mPid <= 0) {
        return mStatus;
    }
    kill(mPid, SIGINT);
    const auto deadline = Clock::now() + 5s;
    Drain(mOut, mErr, mOutText, mErrText, deadline);
    close(mOut);
    close(mErr);
    mStatus = Reap(mPid, deadline);
    mPid = -1;
    return mStatus;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The scene that `tavlex serve` streams with its default scene options, at `rate`.
tavlexsim::SimWorld DefaultWorld(double rate)
{
    tavlexsim::SimServerOptions options;
    tavlexsim::SimWorldConfig config = options.scene;
    config.frameRate = rate;
    config.clockFrequency = options.clockFrequency;
    return tavlexsim::SimWorld(config);
}

} // namespace tooltest
