// ViewHttpServer.cpp - the page, its assets and the live feed over HTTP (cpp-httplib).
//
// The feed is Server-Sent Events rather than WebSocket: it only ever flows from the tool to the
// page, EventSource reconnects by itself when the tool comes back, and it is plain HTTP on the
// same server as the page (Debian's cpp-httplib serves it; it has no WebSocket).
#include "ViewHttpServer.h"

#include <httplib.h>

#include "ViewAssets.h"

namespace tavlexview {

namespace {

// Browsers open a few connections of their own beside the feed's; each holds a thread while open.
constexpr int kMaxFeedConnections = 8;
constexpr int kServerThreads = kMaxFeedConnections + 8;
// How long a feed connection waits for news before it sends a comment line, so that a browser
// that went away is noticed and a proxy does not close an idle stream.
constexpr std::chrono::milliseconds kFeedIdle{1000};

} // namespace

ViewHttpServer::ViewHttpServer(ViewFeedHub& hub) : mHub(hub), mServer(std::make_unique<httplib::Server>())
{
    httplib::Server& server = *mServer;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // cpp-httplib also sets SO_REUSEPORT by default, which lets a second tool bind the same port
    // and take half of the browsers' connections without a word. SO_REUSEADDR alone keeps a
    // restart on the same port working while old connections linger in TIME_WAIT.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Short, so that idle browser connections neither hold threads long nor delay the stop.
    server.set_keep_alive_timeout(1);
    // A browser that stops reading loses its feed after this, instead of holding a thread.
    server.set_write_timeout(2, 0);

    server.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
        if (!mHub.Join()) {
            response.status = 503;
            response.set_content("too many viewers\n", "text/plain; charset=utf-8");
            return;
        }
        auto cursor = std::make_shared<ViewFeedHub::Cursor>();
        auto first = std::make_shared<bool>(true);
        response.set_header("Cache-Control", "no-store");
        response.set_chunked_content_provider(
            "text/event-stream",
            [this, cursor, first](size_t, httplib::DataSink& sink) {
                std::string out;
                if (*first) {
                    // The browser retries a lost feed after one second.
                    out = "retry: 1000\n\n";
                    *first = false;
                }
                if (!mHub.Next(*cursor, out, kFeedIdle)) {
                    return false;
                }
                if (out.empty()) {
                    out = ":\n\n";
                }
                return sink.write(out.data(), out.size());
            },
            [this](bool) { mHub.Leave(); });
    });

    // Registered after /events: routes are tried in order.
    server.Get(R"(/[A-Za-z0-9_.]*)", [](const httplib::Request& request, httplib::Response& response) {
        const ViewAsset* asset = FindViewAsset(request.path);
        if (asset == nullptr) {
            response.status = 404;
            response.set_content("not found\n", "text/plain; charset=utf-8");
            return;
        }
        response.set_header("Cache-Control", "no-cache");
        response.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->contentType);
    });
}

ViewHttpServer::~ViewHttpServer() { Stop(); }

bool ViewHttpServer::Bind(const std::string& address, int port)
{
    if (port == 0) {
        mPort = mServer->bind_to_any_port(address);
        return mPort > 0;
    }
    if (!mServer->bind_to_port(address, port)) {
        return false;
    }
    mPort = port;
    return true;
}

void ViewHttpServer::Start()
{
    mThread = std::thread([this] { mServer->listen_after_bind(); });
}

void ViewHttpServer::Stop()
{
    mHub.Stop();
    if (mServer) {
        mServer->stop();
    }
    if (mThread.joinable()) {
        mThread.join();
    }
}

} // namespace tavlexview
