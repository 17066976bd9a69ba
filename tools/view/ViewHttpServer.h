// ViewHttpServer.h - the web server of `tavlex view`: the built-in page and its assets, and the
// live feed as Server-Sent Events at /events (scene, status and frame events from the hub).
#ifndef TAVLEX_TOOL_VIEW_HTTP_SERVER_H
#define TAVLEX_TOOL_VIEW_HTTP_SERVER_H

#include <memory>
#include <string>
#include <thread>

#include "ViewFeedHub.h"

namespace tavlexview {

class GuardedHttpServer;

class ViewHttpServer {
public:
    explicit ViewHttpServer(ViewFeedHub& hub);
    ~ViewHttpServer();
    ViewHttpServer(const ViewHttpServer&) = delete;
    ViewHttpServer& operator=(const ViewHttpServer&) = delete;

    // Binds `address` (dotted quad) and `port` (0: a free one). False when that fails.
    bool Bind(const std::string& address, int port);
    int Port() const { return mPort; }
    // Serves on a thread of its own until Stop.
    void Start();
    // Ends the feed's connections (through the hub) and the server, and joins its thread.
    void Stop();

private:
    ViewFeedHub& mHub;
    std::unique_ptr<GuardedHttpServer> mServer;
    std::thread mThread;
    int mPort = 0;
};

} // namespace tavlexview

#endif // TAVLEX_TOOL_VIEW_HTTP_SERVER_H
