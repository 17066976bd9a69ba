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
#include <map>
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

    // Admits a connection: a ticket for Leave, or 0 when the maximum are open and all of them
    // read what they are sent. When the maximum are open, the one whose client has stopped
    // reading (more than kStalledBytes sent and not taken) is ended (its `socket` shut down) to
    // make room: the newest viewer wins over a stalled one. `socket` -1: never ended so.
    uint64_t Join(int socket = -1);
    void Leave(uint64_t ticket);
    int Connections() const;
    static constexpr int kStalledBytes = 32 * 1024;

    // Ends every wait, now and later.
    void Stop();
    bool Stopped() const;

private:
    const int mMaxConnections;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::shared_ptr<const std::string> mNewest[KindCount];
    uint64_t mSequence[KindCount] = {0, 0, 0};
    std::map<uint64_t, int> mConnections; // ticket -> socket
    uint64_t mNextTicket = 1;
    bool mStopped = false;
};

} // namespace tavlexview

#endif // TAVLEX_TOOL_VIEW_FEED_HUB_H
