// StopSignals.cpp - stop signals waited for with sigtimedwait.
#include "StopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "ExitStatus.h"
#include "LogDisplay.h"

namespace tavlextool {

namespace {
// Takes SIGINT and SIGTERM synchronously, so no work is done inside a signal handler.
// BlockStopSignals has to come first: a blocked signal stays pending until sigtimedwait or the
// signalfd of a StopSignalWatch collects it, and whichever reads it first consumes it. The set
// built here is shared by the blocking and both kinds of waiting, which keeps them in agreement.
sigset_t StopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
} // namespace

void BlockStopSignals()
{
    sigset_t set = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // With SIGPIPE ignored, writing to a closed pipe or socket returns an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
}

bool WaitForStopSignal(std::chrono::milliseconds timeout)
{
    sigset_t set = StopSignalSet();
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // 1500 ms becomes 1 s and 500000000 ns; the nanosecond part must stay below one second. A zero
    // timeout makes the call a plain poll.
    wait.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
    return sigtimedwait(&set, nullptr, &wait) > 0;
}

bool WaitUntilStopped(double seconds, const std::function<void()>& everyPass, std::chrono::milliseconds pass)
{
    const auto start = std::chrono::steady_clock::now();
    // Time is checked only between waits, so the run can overshoot: 1.0 second with a 300 ms pass
    // ends after the fourth wait, at about 1.2 seconds.
    while (seconds <= 0.0 ||
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
        if (WaitForStopSignal(pass)) {
            return true;
        }
        if (everyPass) {
            everyPass();
        }
    }
    return false;
}

StopSignalWatch::StopSignalWatch(std::function<void()> onStop)
{
    sigset_t set = StopSignalSet();
    mSignals = signalfd(-1, &set, SFD_CLOEXEC);
    mDone = eventfd(0, EFD_CLOEXEC);
    if (mSignals < 0 || mDone < 0) {
        return; // without the watch a stop signal waits for the end of the connect, as before
    }
    mThread = std::thread([this, onStop = std::move(onStop)] {
        pollfd fds[2] = {{mSignals, POLLIN, 0}, {mDone, POLLIN, 0}};
        // An interrupted poll returns -1 and is repeated.
        while (poll(fds, 2, -1) < 0) {
        }
        // The destructor's wake-up is tested first, so if both are ready the signal stays pending
        // for a later wait.
        if (fds[1].revents != 0) {
            return;
        }
        signalfd_siginfo info{};
        if (read(mSignals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            onStop();
        }
    });
}

StopSignalWatch::~StopSignalWatch()
{
    if (mThread.joinable()) {
        // Wakes the poll. The join must precede the closes, or the thread could still be using the
        // descriptors.
        const uint64_t one = 1;
        (void)!write(mDone, &one, sizeof one);
        mThread.join();
    }
    if (mSignals >= 0) {
        close(mSignals);
    }
    if (mDone >= 0) {
        close(mDone);
    }
}

void ExitInterrupted()
{
    Fail("interrupted");
    std::fflush(nullptr);
    // _exit skips destructors and exit handlers, so the stdio buffers are flushed by hand just
    // before.
    _exit(kExitInterrupted);
}

} // namespace tavlextool
