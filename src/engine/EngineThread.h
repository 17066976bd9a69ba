// EngineThread.h - the one way the engine starts its long-running threads, so that running out
// of threads is one path that tests can reach.
#ifndef TAVLEX_ENGINE_THREAD_H
#define TAVLEX_ENGINE_THREAD_H

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

namespace tavlex {

// Test seam: when set to n > 0, the n-th following thread start on this thread fails as the
// system does when it has no thread to give (std::system_error, EAGAIN).
int& ThreadStartFailureCountdown();

// Starts a thread running `work`; throws std::system_error when none can be started.
template <typename... Args> std::thread StartThread(Args&&... args)
{
    int& countdown = ThreadStartFailureCountdown();
    if (countdown > 0 && --countdown == 0)
        throw std::system_error(EAGAIN, std::generic_category(), "no thread could be started");
    return std::thread(std::forward<Args>(args)...);
}

} // namespace tavlex

#endif // TAVLEX_ENGINE_THREAD_H
