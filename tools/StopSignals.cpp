// StopSignals.cpp - stop signals waited for with sigtimedwait.
#include "StopSignals.h"

#include <pthread.h>
#include <signal.h>

namespace tavlextool {

namespace {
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
    signal(SIGPIPE, SIG_IGN);
}

bool WaitForStopSignal(std::chrono::milliseconds timeout)
{
    sigset_t set = StopSignalSet();
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    wait.tv_nsec = static_cast<long>((timeout.count() % 1000) * 1000000);
    return sigtimedwait(&set, nullptr, &wait) > 0;
}

bool WaitUntilStopped(double seconds, const std::function<void()>& everyPass, std::chrono::milliseconds pass)
{
    const auto start = std::chrono::steady_clock::now();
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

} // namespace tavlextool
