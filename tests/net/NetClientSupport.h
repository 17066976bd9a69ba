// NetClientSupport.h - small pieces shared by the networked client tests: a simulated server
// on a system-chosen port, and a frame function that counts what reaches it.
#ifndef TAVLEX_TESTS_NET_CLIENT_SUPPORT_H
#define TAVLEX_TESTS_NET_CLIENT_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "../support/LogCapture.h"
#include "PrivateNetwork.h"
#include "TavlexSimServer.h"
#include "TavlexTypes.h"

namespace nettest {

using namespace std::chrono_literals;

// A started server on 127.0.0.1. Command port 0 lets the system choose, so two servers fit in
// one namespace; broadcasts are not listened for, which keeps the fixed port free.
inline std::unique_ptr<tavlexsim::SimServer> StartSim(bool multicast, uint16_t commandPort = 0,
                                                      bool startPaused = false, double frameRate = 200.0)
{
    tavlexsim::SimServerOptions options;
    options.multicast = multicast;
    options.commandPort = commandPort;
    options.answerBroadcasts = false;
    options.frameRate = frameRate;
    options.startPaused = startPaused;
    auto server = std::make_unique<tavlexsim::SimServer>(options);
    EXPECT_TRUE(server->Start()) << server->LastError();
    return server;
}

// Counts the frames that reach the frame function and remembers the last context and frame
// number. The function runs on a library thread; everything here is atomic.
struct FrameSink {
    std::atomic<int> calls{0};
    std::atomic<int> wrongContext{0};
    std::atomic<int> lastFrame{-1};
    std::atomic<sFrameOfMocapData*> lastRecord{nullptr};
    void* expectedContext = nullptr;

    static void OnFrame(sFrameOfMocapData* frame, void* context)
    {
        FrameSink* self = Instance();
        if (!self)
            return;
        if (context != self->expectedContext)
            ++self->wrongContext;
        self->lastFrame = frame->frameNumber;
        self->lastRecord = frame;
        ++self->calls;
    }
    bool WaitForCalls(int count, std::chrono::milliseconds timeout = 3000ms) const
    {
        return enginetest::WaitUntil([&] { return calls.load() >= count; }, timeout);
    }

    explicit FrameSink(void* context = nullptr) : expectedContext(context) { Instance() = this; }
    ~FrameSink() { Instance() = nullptr; }
    FrameSink(const FrameSink&) = delete;
    FrameSink& operator=(const FrameSink&) = delete;

    static std::atomic<FrameSink*>& Instance()
    {
        static std::atomic<FrameSink*> instance{nullptr};
        return instance;
    }
};

// Every networked fixture starts by checking that it runs where only loopback exists.
inline bool InPrivateNamespace() { return tavlextest::OnlyLoopbackInterface(); }

} // namespace nettest

#endif // TAVLEX_TESTS_NET_CLIENT_SUPPORT_H
