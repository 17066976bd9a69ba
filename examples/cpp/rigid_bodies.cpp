// Connects to a tracking server, prints the rigid bodies of each frame, and disconnects after
// a number of frames or seconds.
//   rigid_bodies [SERVER [LOCAL [FRAMES [SECONDS]]]]     (defaults 127.0.0.1, chosen, 10, 10)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "TavlexClient.h"

static std::atomic<int> gFrames{0};

// Runs on a library thread; the frame is valid only during the call.
static void OnFrame(sFrameOfMocapData* frame, void* /*context*/)
{
    std::printf("frame %d: %d rigid bodies\n", frame->frameNumber, frame->rigidBodyCount);
    for (int i = 0; i < frame->rigidBodyCount; ++i) {
        const sRigidBodyData& body = frame->rigidBodies[i];
        std::printf("  id %d  pos %.3f %.3f %.3f  quat %.3f %.3f %.3f %.3f\n", body.id, body.x, body.y, body.z,
                    body.qx, body.qy, body.qz, body.qw);
    }
    std::fflush(stdout);
    gFrames.fetch_add(1);
}

int main(int argc, char** argv)
{
    sTavlexClientConnectParams params;
    params.hostAddress = argc > 1 ? argv[1] : "127.0.0.1";
    params.interfaceAddress = argc > 2 ? argv[2] : nullptr;
    const int wantedFrames = argc > 3 ? std::atoi(argv[3]) : 10;
    const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;

    TavlexClient client;
    client.SetFrameReceivedCallback(OnFrame, nullptr);
    if (int result = client.Connect(params); result != ResultCode_OK) {
        // The result says what kind of failure; the text says which step failed and what to do.
        std::fprintf(stderr, "could not connect to %s (result %d): %s\n", params.hostAddress, result,
                     client.GetLastErrorText().c_str());
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (gFrames.load() < wantedFrames && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    client.Disconnect();
    std::printf("received %d frames\n", gFrames.load());
    return gFrames.load() >= wantedFrames ? 0 : 1;
}
