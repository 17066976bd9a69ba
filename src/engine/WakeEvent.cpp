// WakeEvent.cpp - an eventfd beside the socket in one poll, so a stop request cuts any wait short.
#include "engine/WakeEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

namespace tavlex {

WakeEvent::WakeEvent() : mFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent()
{
    if (mFd >= 0)
        close(mFd);
}

void WakeEvent::Signal()
{
    if (mFd >= 0) {
        const uint64_t one = 1;
        (void)!write(mFd, &one, sizeof one);
    }
}

void WakeEvent::Clear() const
{
    if (mFd >= 0) {
        uint64_t value;
        (void)!read(mFd, &value, sizeof value);
    }
}

WakeEvent::WaitResult WakeEvent::WaitReadable(int socket, int timeoutMs) const
{
    pollfd fds[2];
    nfds_t count = 0;
    if (socket >= 0)
        fds[count++] = pollfd{socket, POLLIN, 0};
    const nfds_t wakeIndex = count;
    if (mFd >= 0)
        fds[count++] = pollfd{mFd, POLLIN, 0};
    if (count == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return WaitResult::Timeout;
    }
    const int ready = poll(fds, count, timeoutMs);
    if (ready < 0)
        return errno == EINTR ? WaitResult::Timeout : WaitResult::Failed;
    if (ready == 0)
        return WaitResult::Timeout;
    if (mFd >= 0 && (fds[wakeIndex].revents & POLLIN)) {
        // The stop flag is what the thread acts on; the event only cut the wait short, so it is
        // drained here and a stray signal cannot make the next wait return at once for ever.
        Clear();
        return WaitResult::Woken;
    }
    if (socket >= 0 && fds[0].revents != 0)
        return WaitResult::Readable;
    return WaitResult::Timeout;
}

bool WakeEvent::SleepFor(int timeoutMs) const { return WaitReadable(-1, timeoutMs) == WaitResult::Woken; }

} // namespace tavlex
