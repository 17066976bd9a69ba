// ViewHttpServer.cpp - the page, its assets and the live feed over HTTP (cpp-httplib).
//
// The feed is Server-Sent Events rather than WebSocket: it only ever flows from the tool to the
// page, EventSource reconnects by itself when the tool comes back, and it is plain HTTP on the
// same server as the page (Debian's cpp-httplib serves it; it has no WebSocket).
#include "ViewHttpServer.h"

#include <httplib.h>

#include "GuardedHttpServer.h"
#include "ViewAssets.h"

namespace tavlexview {

namespace {

// A feed connection's send buffer: small, so that a client that stops reading is seen as stalled
// (and dropped) after a fraction of a second of frames rather than megabytes of them.
constexpr int kFeedSendBuffer = 64 * 1024;
// How long a feed connection waits for news before it sends a comment line, so that a browser
// that went away is noticed and a proxy does not close an idle stream.
constexpr std::chrono::milliseconds kFeedIdle{1000};

} // namespace

ViewHttpServer::ViewHttpServer(ViewFeedHub& hub) : mHub(hub), mServer(std::make_unique<GuardedHttpServer>())
{
    httplib::Server& server = *mServer;
    // cpp-httplib also sets SO_REUSEPORT by default, which lets a second tool bind the same port
    // and take half of the browsers' connections without a word. SO_REUSEADDR alone keeps a
    // restart on the same port working while old connections linger in TIME_WAIT.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Connections, their deadlines and what a request may ask for are GuardedHttpServer's.

    server.Get("/events", [this](const httplib::Request&, httplib::Response& response) {
        const int socket = GuardedHttpServer::CurrentSocket();
        const uint64_t ticket = mHub.Join(socket);
        if (ticket == 0) {
            response.status = 503;
            response.set_content("too many viewers\n", "text/plain; charset=utf-8");
            return;
        }
        if (socket >= 0) {
            setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &kFeedSendBuffer, sizeof kFeedSendBuffer);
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
            [this, ticket](bool) { mHub.Leave(ticket); });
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
    } else if (mServer->bind_to_port(address, port)) {
        mPort = port;
    } else {
        return false;
    }
    if (mPort <= 0) {
        return false;
    }
    mServer->WidenBacklog();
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
