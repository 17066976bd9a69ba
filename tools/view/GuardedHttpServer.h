// GuardedHttpServer.h - cpp-httplib's server with each connection read by us: a thread of its own
// per connection (up to a bound), the request head read in whole within a deadline and checked
// (HttpRequestHead.h) before cpp-httplib parses it, and every write under a deadline. A
// trickling or silent client then holds one thread for a few seconds and never a slot of a pool
// that a viewer needs; one request cannot make the server build a large answer.
#ifndef TAVLEX_TOOL_VIEW_GUARDED_HTTP_SERVER_H
#define TAVLEX_TOOL_VIEW_GUARDED_HTTP_SERVER_H

#include <httplib.h>

#include <chrono>

namespace tavlexview {

// Connections served at once; past that a new one is answered 503 at once and closed.
constexpr int kMaxHttpConnections = 256;
// A request's head must arrive in whole within this time of the connection (or of its first
// byte, after the first request of a connection).
constexpr std::chrono::milliseconds kRequestHeadDeadline{5000};
// An idle connection waits this long for its next request.
constexpr std::chrono::milliseconds kKeepAliveIdle{1000};
// Each write must be taken by the client within this time, or the connection ends.
constexpr std::chrono::milliseconds kWriteDeadline{2000};

class GuardedHttpServer : public httplib::Server {
public:
    GuardedHttpServer();
    // The socket of the request a handler runs for (on the handler's thread), or -1.
    static int CurrentSocket();
    // After a bind: lets a burst of connections wait to be accepted rather than have their
    // handshakes dropped and retried seconds later (cpp-httplib listens with a backlog of 5).
    void WidenBacklog();

private:
    bool process_and_close_socket(socket_t sock) override;
};

} // namespace tavlexview

#endif // TAVLEX_TOOL_VIEW_GUARDED_HTTP_SERVER_H
