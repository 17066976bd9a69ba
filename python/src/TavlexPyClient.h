// TavlexPyClient.h - tavlex.Client: one TavlexClient, a bounded queue of frames filled on the
// library thread, and an optional Python frame callback.
#ifndef TAVLEX_PY_CLIENT_H
#define TAVLEX_PY_CLIENT_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Everything the library threads reach through their callback context. It is shared, so that it
// outlives the Client when the last reference to the Client goes inside one of its own callbacks:
// the engine is then stopped on another thread, and its threads still find this alive.
struct Delivery {
    explicit Delivery(size_t queueCapacity) : capacity(queueCapacity) {}

    static void OnLibraryFrame(sFrameOfMocapData* frame, void* context);
    static void OnLibraryState(ConnectionState state, const char* reason, void* context);
    void Deliver(const sFrameOfMocapData& frame);
    void DeliverState(ConnectionState state, const char* reason);
    // Counts an exception of a callback; the first of each type per callback goes to
    // sys.unraisablehook, or to the "tavlex" logger once logging is configured. GIL held.
    void ReportCallbackError(std::vector<py::object>& reported, const char* which, py::handle callback,
                             py::error_already_set* error, const std::string& what);
    std::unique_ptr<FrameSnapshot> Snapshot(const sFrameOfMocapData& frame);
    // Marks the delivery closed and wakes every waiter of the queue.
    void Close();
    // An eventfd that is readable while frames wait in the queue (or once the client closed):
    // what an event loop waits on. ClearReady() resets it only when the queue is empty. Made on
    // first use.
    int ReadyFd();
    void ClearReady();
    void SignalReady();
    ~Delivery();

    // The engine, for the age of a frame; set before the engine starts, valid on its threads.
    std::atomic<TavlexClient*> engine{nullptr};
    std::atomic<bool> closed{false};

    std::mutex queueMutex;
    std::condition_variable queueReady;
    std::deque<std::unique_ptr<FrameSnapshot>> queue;
    const size_t capacity;
    uint64_t dropped = 0;
    int readyFd = -1; // guarded by queueMutex
    std::atomic<bool> readyArmed{false};

    // Read and written with the GIL held.
    py::object frameCallback;
    std::vector<py::object> frameErrorTypes; // exception types reported of this callback
    std::atomic<bool> hasFrameCallback{false};
    std::atomic<uint64_t> callbackErrors{0};
    py::object stateCallback;
    std::vector<py::object> stateErrorTypes;
    std::atomic<bool> hasStateCallback{false};
};

// One thread that runs the client's command exchanges, the connect among them: the engine is made
// there, so the exchanges keep to the thread that made it while the calling Python thread waits
// with an eye on signals. The thread ends after the tasks posted before the stop.
class CommandThread {
public:
    CommandThread();
    ~CommandThread(); // stops and joins
    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;
    void Post(std::function<void()> task);
    // Runs the task there and waits for it (without the GIL).
    void Run(const std::function<void()>& task);
    // Lets the thread finish its tasks on its own.
    void Detach();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<std::function<void()>> tasks;
        bool stop = false;
    };
    static void Loop(const std::shared_ptr<State>& state);
    void Stop();
    std::shared_ptr<State> mState;
    std::thread mThread;
};

class Client {
public:
    // Connects; throws ConnectError with the reason when it cannot, KeyboardInterrupt (or what a
    // signal handler raised) at once when a signal comes meanwhile. `onState` (or None) is
    // installed first, so that it hears the connect. Needs the GIL.
    Client(const ClientOptions& options, py::object onState);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Disconnects; frames already queued can still be taken. Idempotent, from any thread.
    void Close();
    bool Closed() const { return mDelivery->closed.load(); }

    // The next queued frame, waiting up to `timeout` seconds (None: without end); None when none
    // came or the client is closed and its queue empty. Ctrl-C raises KeyboardInterrupt.
    py::object NextFrame(std::optional<double> timeout);
    // Installs fn(frame), called on the library thread; None stops it.
    void OnFrame(py::object callback);
    // Installs fn(state, reason), called on a library thread; None stops it.
    void OnState(py::object callback);
    py::dict Statistics();

    // The reply, read as `tavlex command` reads it; a refusal raises CommandError.
    py::object Command(const std::string& text, int tries, double timeout);
    py::object Descriptions();
    py::dict BodyNames();
    py::dict Server();

    uint64_t DroppedFrames() const;
    // For asyncio: the descriptor readable when frames wait, and its reset.
    int ReadyFd() { return mDelivery->ReadyFd(); }
    void ClearReady() { mDelivery->ClearReady(); }
    uint64_t CallbackErrors() const { return mDelivery->callbackErrors.load(); }
    size_t QueueSize() const { return mDelivery->capacity; }
    const ClientOptions& Options() const { return mOptions; }

    // The collector's view of the Python objects the client holds (its callbacks), so that a
    // callback that refers to its client does not keep both alive for ever. GIL held.
    int Traverse(visitproc visit, void* arg) const;
    void ClearReferences();

    // The conversion benchmark: a frame fetched on request, copied and converted `count` times.
    py::dict BenchConversion(int count);

    // Closes every client still open (at interpreter exit), and waits for engines being stopped
    // in the background.
    static void CloseAll();

private:
    // Runs `call` with the engine on the command thread, the GIL released and mCallMutex held;
    // raises "WHAT: the client is closed" when there is no engine (any more).
    void WithEngine(const char* what, const std::function<void(TavlexClient&)>& call, bool onCommandThread);
    // The library's reason for the last failure, or `fallback` when it has none.
    std::string ReasonOr(const std::string& fallback);
    void RequireOwnerThread(const char* what) const;
    // Takes the engine out (under mCallMutex) and marks the client closed; null when it was.
    std::unique_ptr<TavlexClient> TakeEngine();
    void DropCallbacks();
    // What in the client's settings contradicts the server's host information, with the fix;
    // empty when nothing does (or the server does not say).
    std::string SettingsMismatch();

    ClientOptions mOptions;
    std::shared_ptr<Delivery> mDelivery;
    std::thread::id mOwner;
    std::mutex mCallMutex; // one library call on this client at a time; guards mClient
    std::unique_ptr<TavlexClient> mClient;
    std::unique_ptr<CommandThread> mCommands;
};

} // namespace tavlexpy

#endif // TAVLEX_PY_CLIENT_H
