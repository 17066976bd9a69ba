// ViewFeedHub.h - hands the newest scene, status and frame messages to every browser connection.
//
// The hub keeps only the newest message of each kind. Each connection remembers which ones it
// has sent and, when it is ready for more, gets the newest it has not sent yet: a slow browser
// skips messages and never holds up the others or the client that publishes. Nothing queues.
#ifndef TAVLEX_TOOL_VIEW_FEED_HUB_H
#define TAVLEX_TOOL_VIEW_FEED_HUB_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tavlexview {

class ViewFeedHub {
public:
    enum Kind { Scene = 0, Status = 1, Frame = 2, KindCount = 3 };

    // What one connection has sent: the sequence number of each kind.
    struct Cursor {
        uint64_t sent[KindCount] = {0, 0, 0};
    };

    explicit ViewFeedHub(int maxConnections) : mMaxConnections(maxConnections) {}

    // Replaces the newest message of `kind` (a complete Server-Sent Event) and wakes the waiters.
    void Publish(Kind kind, std::string event);

    // Waits up to `timeout` for a message newer than `cursor` and appends, in kind order, the
    // newest message of every kind that is newer. False once Stop was called; true otherwise,
    // with `out` empty when the wait ran out.
    bool Next(Cursor& cursor, std::string& out, std::chrono::milliseconds timeout);

    // Admits a connection while fewer than the maximum are open; Leave ends one.
    bool Join();
    void Leave();
    int Connections() const;

    // Ends every wait, now and later.
    void Stop();
    bool Stopped() const;

private:
    const int mMaxConnections;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::shared_ptr<const std::string> mNewest[KindCount];
    uint64_t mSequence[KindCount] = {0, 0, 0};
    int mConnections = 0;
    bool mStopped = false;
};

} // namespace tavlexview

#endif // TAVLEX_TOOL_VIEW_FEED_HUB_H
