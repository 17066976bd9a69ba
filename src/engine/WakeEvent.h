// WakeEvent.h - the event that ends a thread's wait when it is asked to stop.
#ifndef TAVLEX_WAKE_EVENT_H
#define TAVLEX_WAKE_EVENT_H

namespace tavlex {

// An eventfd that a stop request raises so that a thread blocked in a readiness wait or a
// sleep wakes at once. When the eventfd cannot be made, waits fall back to their timeouts.
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    void Signal();
    void Clear() const;
    int fd() const { return mFd; }

    enum class WaitResult { Readable, Timeout, Woken, Failed };
    // Waits until `socket` is readable, the event is signalled or `timeoutMs` passed. An invalid
    // socket is not waited on: only the event and the timeout count. A signal that ends the
    // wait is consumed (callers check their stop flag, set before the signal).
    WaitResult WaitReadable(int socket, int timeoutMs) const;
    // Sleeps for `timeoutMs` or until the event is signalled; true when signalled.
    bool SleepFor(int timeoutMs) const;

private:
    int mFd;
};

} // namespace tavlex

#endif // TAVLEX_WAKE_EVENT_H
