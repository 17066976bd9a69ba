// TavlexPyClient.h - tavlex.Client: one TavlexClient, a bounded queue of frames filled on the
// library thread, and an optional Python frame callback.
#ifndef TAVLEX_PY_CLIENT_H
#define TAVLEX_PY_CLIENT_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "TavlexClient.h"
#include "TavlexPyFrameSnapshot.h"

namespace tavlexpy {

namespace py = pybind11;

struct ClientOptions {
    std::string host = "127.0.0.1";
    std::optional<std::string> local;
    bool unicast = false;
    int commandPort = 1510;
    int dataPort = 1511;
    std::string group = "239.255.42.99";
    size_t queueSize = 256;
    std::optional<double> silenceTime; // seconds without a frame that count as a silence
};

class Client {
public:
    // Connects; throws ConnectError with the reason when it cannot. `onState` (or None) is
    // installed first, so that it hears the connect. Needs the GIL.
    Client(const ClientOptions& options, py::object onState);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Disconnects; frames already queued can still be taken. Idempotent.
    void Close();
    bool Closed() const { return mClosed.load(); }

    // The next queued frame, waiting up to `timeout` seconds (None: without end); None when none
    // came or the client is closed and its queue empty. Ctrl-C raises KeyboardInterrupt.
    py::object NextFrame(std::optional<double> timeout);
    // Installs fn(frame), called on the library thread; None stops it.
    void OnFrame(py::object callback);
    // Installs fn(state, reason), called on a library thread; None stops it.
    void OnState(py::object callback);
    py::dict Statistics();

    py::bytes Command(const std::string& text, int tries, double timeout);
    py::object Descriptions();
    py::dict BodyNames();
    py::dict Server();

    uint64_t DroppedFrames() const;
    uint64_t CallbackErrors() const { return mCallbackErrors.load(); }
    size_t QueueSize() const { return mCapacity; }
    const ClientOptions& Options() const { return mOptions; }

    // The conversion benchmark: a frame fetched on request, copied and converted `count` times.
    py::dict BenchConversion(int count);

    // Closes every client still open (at interpreter exit).
    static void CloseAll();

private:
    static void OnLibraryFrame(sFrameOfMocapData* frame, void* context);
    static void OnLibraryState(ConnectionState state, const char* reason, void* context);
    void DeliverState(ConnectionState state, const char* reason);
    void ReportCallbackError(bool& reported, const char* which, const std::string& what);
    // The library's reason for the last failure, or `fallback` when it has none.
    std::string ReasonOr(const std::string& fallback) const;
    void Deliver(const sFrameOfMocapData& frame);
    void RequireOwnerThread(const char* what) const;
    void RequireOpen(const char* what) const;
    std::unique_ptr<FrameSnapshot> Snapshot(const sFrameOfMocapData& frame);

    ClientOptions mOptions;
    std::unique_ptr<TavlexClient> mClient;
    std::thread::id mOwner;
    std::atomic<bool> mClosed{false};
    std::mutex mCallMutex; // one library call on this client at a time

    mutable std::mutex mQueueMutex;
    std::condition_variable mQueueReady;
    std::deque<std::unique_ptr<FrameSnapshot>> mQueue;
    size_t mCapacity;
    uint64_t mDropped = 0;

    // Read and written with the GIL held.
    py::object mCallback;
    bool mCallbackErrorReported = false;
    std::atomic<bool> mHasCallback{false};
    std::atomic<uint64_t> mCallbackErrors{0};
    py::object mStateCallback;
    bool mStateErrorReported = false;
    std::atomic<bool> mHasStateCallback{false};
};

} // namespace tavlexpy

#endif // TAVLEX_PY_CLIENT_H
