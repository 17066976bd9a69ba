// TavlexPyClient.cpp - tavlex.Client over the TavlexClient facade.
#include "TavlexPyClient.h"

#include <pybind11/stl.h>

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TavlexHelper.h"
#include "TavlexPyDescriptions.h"
#include "TavlexPyErrors.h"
#include "TavlexPyFrame.h"
#include "TavlexPyGil.h"
#include "TavlexPyHealth.h"
#include "TavlexPyLog.h"
#include "TavlexPyReply.h"
#include "TavlexPyServer.h"

namespace tavlexpy {

namespace {

using Clock = std::chrono::steady_clock;

// Clients still open, closed at interpreter exit so that no library thread calls into a
// finalized interpreter. Touched with the GIL held only.
std::set<Client*>& OpenClients()
{
    static std::set<Client*>* clients = new std::set<Client*>();
    return *clients;
}

// Engines being stopped on a thread of their own (a client dropped inside its callback, a connect
// left behind by Ctrl-C); the interpreter's exit waits for them.
struct BackgroundStops {
    std::mutex mutex;
    std::condition_variable done;
    int pending = 0;
};
BackgroundStops& Background()
{
    static BackgroundStops* stops = new BackgroundStops();
    return *stops;
}
void BeginBackgroundStop()
{
    std::lock_guard<std::mutex> lock(Background().mutex);
    ++Background().pending;
}
void EndBackgroundStop()
{
    {
        std::lock_guard<std::mutex> lock(Background().mutex);
        --Background().pending;
    }
    Background().done.notify_all();
}

// Installs or (for None) removes a Python callback. The flag the library thread reads is set
// after the callable is stored and cleared before it is released.
void SetCallback(const char* method, py::object callback, py::object& slot, std::atomic<bool>& installed,
                 std::vector<py::object>& errorTypes)
{
    if (!callback.is_none() && !PyCallable_Check(callback.ptr())) {
        throw py::type_error(std::string(method) + ": expected a callable or None");
    }
    if (callback.is_none()) {
        installed = false;
        slot = py::object();
        return;
    }
    slot = std::move(callback);
    errorTypes.clear();
    installed = true;
}

int64_t Nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Set on a library thread while it runs a Python callback of a client.
thread_local bool tInFrameCallback = false;

// Set at interpreter exit, once every client is closed: from then on no thread takes the GIL.
std::atomic<bool> gInterpreterExiting{false};

// The library thread that runs the frame callback keeps its Python thread state from one frame
// to the next instead of making and deleting one per frame (about 2 us at 1 kHz); the state is
// deleted when the thread ends, which happens inside Close with the GIL free.
struct KeptThreadState {
    bool kept = false;
    ~KeptThreadState()
    {
        if (kept && !gInterpreterExiting.load()) {
            py::gil_scoped_acquire gil;
            gil.dec_ref(); // the scope's end then deletes the state
        }
    }
};
thread_local KeptThreadState tKeptThreadState;

// Waits on the queue in slices of this length, so that Ctrl-C ends a long wait promptly.
constexpr auto kSignalCheckSlice = std::chrono::milliseconds(50);

std::string Where(const ClientOptions& o) { return o.host + ":" + std::to_string(o.commandPort); }

// What the connect on the command thread hands back; shared, because a Ctrl-C leaves it behind.
struct ConnectJob {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    int result = ResultCode_OK;
    std::string reason;
    std::unique_ptr<TavlexClient> engine;
};

} // namespace

// ---- CommandThread ---------------------------------------------------------------------------

CommandThread::CommandThread() : mState(std::make_shared<State>())
{
    mThread = std::thread([state = mState] { Loop(state); });
}

CommandThread::~CommandThread()
{
    Stop();
    if (mThread.joinable()) {
        mThread.join();
    }
}

void CommandThread::Loop(const std::shared_ptr<State>& state)
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->ready.wait(lock, [&] { return !state->tasks.empty() || state->stop; });
            if (state->tasks.empty()) {
                return;
            }
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        task();
    }
}

void CommandThread::Post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->tasks.push_back(std::move(task));
    }
    mState->ready.notify_one();
}

void CommandThread::Run(const std::function<void()>& task)
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr failure;
    Post([&] {
        try {
            task();
        } catch (...) {
            failure = std::current_exception(); // rethrown on the waiting thread
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        finished.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return done; });
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void CommandThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->stop = true;
    }
    mState->ready.notify_all();
}

void CommandThread::Detach()
{
    Stop();
    if (mThread.joinable()) {
        mThread.detach();
    }
}

// ---- Delivery: on the library threads ----------------------------------------------------------

void Delivery::Close()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        closed = true;
    }
    queueReady.notify_all();
    SignalReady();
}

Delivery::~Delivery()
{
    if (readyFd >= 0) {
        ::close(readyFd);
    }
}

int Delivery::ReadyFd()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    if (readyFd < 0) {
        // Frames queued before anyone watched count as well: readable while frames wait.
        readyFd = eventfd(queue.empty() && !closed.load() ? 0 : 1, EFD_NONBLOCK | EFD_CLOEXEC);
        if (readyFd < 0) {
            return -1;
        }
        readyArmed = true;
    }
    return readyFd;
}

void Delivery::ClearReady()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    // Cleared only when nothing is left to take: several waiters share the eventfd, and one that
    // takes a frame of two must leave the others woken for the second.
    if (!queue.empty() || closed.load()) {
        return;
    }
    uint64_t count = 0;
    if (readyFd >= 0 && ::read(readyFd, &count, sizeof count) < 0) {
        count = 0; // nothing was pending
    }
}

void Delivery::SignalReady()
{
    if (readyArmed.load()) {
        std::lock_guard<std::mutex> lock(queueMutex);
        const uint64_t one = 1;
        if (readyFd >= 0 && ::write(readyFd, &one, sizeof one) < 0) {
            // The counter is full only after 2^64 - 1 frames nobody took: readable anyway.
        }
    }
}

std::unique_ptr<FrameSnapshot> Delivery::Snapshot(const sFrameOfMocapData& frame)
{
    const int64_t start = Nanoseconds();
    std::unique_ptr<FrameSnapshot> snapshot = AcquireSnapshot();
    snapshot->receivedNanoseconds = start;
    snapshot->Fill(frame);
    TavlexClient* client = engine.load();
    if (frame.hostTimestamps[0] != 0 && client) {
        const double age = client->SecondsSinceHostTimestamp(frame.hostTimestamps[0]);
        // The library answers the lowest double while it has no clock estimate.
        if (age > std::numeric_limits<double>::lowest()) {
            snapshot->hasAge = true;
            snapshot->age = age;
        }
    }
    snapshot->copyNanoseconds = Nanoseconds() - start;
    return snapshot;
}

void Delivery::OnLibraryFrame(sFrameOfMocapData* frame, void* context)
{
    if (frame && context) {
        static_cast<Delivery*>(context)->Deliver(*frame);
    }
}

// On the library thread. The snapshot is made without the GIL; only the Python callback takes it.
// The callback may drop the last reference to the Client: nothing here belongs to the Client.
void Delivery::Deliver(const sFrameOfMocapData& frame)
{
    if (closed.load()) {
        return;
    }
    std::unique_ptr<FrameSnapshot> snapshot = Snapshot(frame);
    if (hasFrameCallback.load()) {
        py::gil_scoped_acquire gil;
        if (!tKeptThreadState.kept) {
            gil.inc_ref();
            tKeptThreadState.kept = true;
        }
        if (!hasFrameCallback.load() || !frameCallback) {
            return;
        }
        py::object callback = frameCallback;
        tInFrameCallback = true;
        try {
            callback(BuildFrame(std::move(snapshot)));
        } catch (py::error_already_set& e) {
            ReportCallbackError(frameErrorTypes, "frame", callback, &e, e.what());
        } catch (const std::exception& e) {
            ReportCallbackError(frameErrorTypes, "frame", callback, nullptr, e.what());
        }
        tInFrameCallback = false;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        // A slow consumer loses the oldest frames: the newest ones are the ones worth having.
        while (queue.size() >= capacity) {
            queue.pop_front();
            ++dropped;
        }
        queue.push_back(std::move(snapshot));
    }
    queueReady.notify_one();
    SignalReady();
}

void Delivery::ReportCallbackError(std::vector<py::object>& reported, const char* which, py::handle callback,
                                   py::error_already_set* error, const std::string& what)
{
    ++callbackErrors;
    py::object type = error ? py::reinterpret_borrow<py::object>(error->type()) : py::object(py::none());
    for (const py::object& seen : reported) {
        if (seen.is(type)) {
            return;
        }
    }
    reported.push_back(type);
    if (error && !LoggingConfigured()) {
        // As an exception in a thread would be: on stderr, or wherever sys.unraisablehook sends it.
        error->discard_as_unraisable(py::reinterpret_borrow<py::object>(callback));
        return;
    }
    LogPythonError(std::string("the ") + which + " callback raised " + what +
                   "\n(reported once per exception type; the client goes on, every error is counted in "
                   "Client.callback_errors)");
}

void Delivery::OnLibraryState(ConnectionState state, const char* reason, void* context)
{
    if (context) {
        static_cast<Delivery*>(context)->DeliverState(state, reason);
    }
}

// On a library thread, never under a library lock.
void Delivery::DeliverState(ConnectionState state, const char* reason)
{
    if (!hasStateCallback.load()) {
        return;
    }
    const std::string text = reason ? reason : "";
    py::gil_scoped_acquire gil;
    if (!hasStateCallback.load() || !stateCallback) {
        return;
    }
    py::object callback = stateCallback;
    const bool wasInCallback = tInFrameCallback;
    tInFrameCallback = true; // closing from here would wait for this thread as well
    try {
        callback(StateOf(state), text);
    } catch (py::error_already_set& e) {
        ReportCallbackError(stateErrorTypes, "state", callback, &e, e.what());
    } catch (const std::exception& e) {
        ReportCallbackError(stateErrorTypes, "state", callback, nullptr, e.what());
    }
    tInFrameCallback = wasInCallback;
}

// ---- Client ------------------------------------------------------------------------------------

Client::Client(const ClientOptions& options, py::object onState)
    : mOptions(options), mDelivery(std::make_shared<Delivery>(std::max<size_t>(1, options.queueSize))),
      mOwner(std::this_thread::get_id())
{
    if (options.commandPort < 1 || options.commandPort > 65535 || options.dataPort < 1 || options.dataPort > 65535) {
        mDelivery->closed = true;
        Raise(ErrorKind::Connect, "cannot connect to " + Where(options) + ": ports must be 1 to 65535");
    }
    int silenceMs = 0;
    if (options.silenceTime) {
        const double ms = *options.silenceTime * 1000.0;
        if (!(ms >= 10.0 && ms <= 3600000.0)) {
            mDelivery->closed = true;
            throw py::value_error("Client: silence_time must be 0.01 to 3600 seconds");
        }
        silenceMs = static_cast<int>(std::lround(ms));
    }
    OnState(onState);
    mCommands = std::make_unique<CommandThread>();

    // The engine is made and connected on the command thread, which then runs every command
    // exchange; this thread waits in slices and looks at signals between them.
    auto job = std::make_shared<ConnectJob>();
    mCommands->Post([job, delivery = mDelivery, options = mOptions, silenceMs] {
        std::unique_ptr<TavlexClient> engine;
        try {
            engine =
                std::make_unique<TavlexClient>(options.unicast ? ConnectionType_Unicast : ConnectionType_Multicast);
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(job->mutex);
            job->result = ResultCode_Internal;
            job->reason = std::string("the client cannot be made: ") + e.what();
            job->done = true;
            job->finished.notify_all();
            return;
        }
        delivery->engine = engine.get();
        engine->SetFrameReceivedCallback(&Delivery::OnLibraryFrame, delivery.get());
        engine->SetConnectionStateCallback(&Delivery::OnLibraryState, delivery.get());
        if (silenceMs) {
            engine->SetSilenceTime(silenceMs);
        }
        sTavlexClientConnectParams params;
        params.connectionType = options.unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
        params.commandPort = static_cast<uint16_t>(options.commandPort);
        params.dataPort = static_cast<uint16_t>(options.dataPort);
        params.hostAddress = options.host.c_str();
        params.interfaceAddress = options.local ? options.local->c_str() : nullptr;
        params.multicastGroupAddress = options.group.c_str();
        int result = ResultCode_OK;
        std::string reason;
        {
            ConnectTrace trace;
            result = engine->Connect(params);
            if (result != ResultCode_OK) {
                sServerDescription server{};
                const bool answered = engine->GetServerDescription(&server) == ResultCode_OK && server.hostPresent;
                const std::string text = engine->GetLastErrorText();
                reason = text.empty() ? trace.Reason(result, answered) : text;
            }
        }
        if (result != ResultCode_OK) {
            delivery->engine = nullptr;
            engine.reset();
        }
        std::unique_lock<std::mutex> lock(job->mutex);
        if (job->abandoned) {
            // Nobody waits for this connect any more: stop what it started.
            lock.unlock();
            if (engine) {
                engine->Disconnect();
                delivery->engine = nullptr;
                engine.reset();
            }
            return;
        }
        job->result = result;
        job->reason = reason;
        job->engine = std::move(engine);
        job->done = true;
        job->finished.notify_all();
    });
    for (;;) {
        bool done = false;
        WithoutGil([&] {
            std::unique_lock<std::mutex> lock(job->mutex);
            done = job->finished.wait_for(lock, kSignalCheckSlice, [&] { return job->done; });
        });
        if (done) {
            break;
        }
        if (PyErr_CheckSignals() != 0) {
            // A signal handler raised (Ctrl-C): give up at once and leave the connect to stop
            // what it started on its own thread.
            std::unique_ptr<TavlexClient> late;
            {
                std::lock_guard<std::mutex> lock(job->mutex);
                job->abandoned = true;
                late = std::move(job->engine);
            }
            mDelivery->Close();
            DropCallbacks();
            BeginBackgroundStop();
            mCommands->Post([late = std::shared_ptr<TavlexClient>(std::move(late)), delivery = mDelivery]() mutable {
                if (late) {
                    late->Disconnect();
                    delivery->engine = nullptr;
                    late.reset();
                }
                EndBackgroundStop();
            });
            mCommands->Detach();
            throw py::error_already_set();
        }
    }
    if (job->result != ResultCode_OK) {
        mDelivery->Close();
        DropCallbacks();
        Raise(ErrorKind::Connect, "cannot connect to " + Where(options) + ": " + job->reason);
    }
    mClient = std::move(job->engine);
    OpenClients().insert(this);
    const std::string mismatch = SettingsMismatch();
    if (!mismatch.empty() && !WarnConnection(mismatch)) {
        // The warning was made an error (warnings filter "error"): no client is left behind.
        py::error_already_set raised;
        Close();
        throw raised;
    }
}

Client::~Client()
{
    if (!tInFrameCallback) {
        Close();
        return;
    }
    // The last reference went away inside a callback of a client, on a library thread: its engine
    // cannot be joined from here. It is stopped on a thread of its own, while the delivery it
    // calls into stays alive; from now on it delivers nothing.
    OpenClients().erase(this);
    std::shared_ptr<TavlexClient> engine = TakeEngine();
    DropCallbacks();
    std::shared_ptr<CommandThread> commands = std::move(mCommands);
    if (!engine) {
        return;
    }
    BeginBackgroundStop();
    try {
        std::thread([engine, commands, delivery = mDelivery]() mutable {
            engine->Disconnect();
            delivery->engine = nullptr;
            engine.reset();
            commands.reset();
            delivery.reset();
            EndBackgroundStop();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the engine runs on, delivering to a closed delivery that it keeps
        // alive, rather than to freed memory.
        new std::shared_ptr<Delivery>(mDelivery);
        new std::shared_ptr<TavlexClient>(engine);
        if (commands) {
            commands->Detach();
        }
        EndBackgroundStop();
    }
}

std::unique_ptr<TavlexClient> Client::TakeEngine()
{
    std::unique_ptr<TavlexClient> engine;
    WithoutGil([&] {
        // Waits for a library call in progress (a command among them), then no other begins.
        std::lock_guard<std::mutex> lock(mCallMutex);
        engine = std::move(mClient);
        mDelivery->Close();
    });
    return engine;
}

void Client::DropCallbacks()
{
    Delivery& d = *mDelivery;
    d.hasFrameCallback = false;
    d.frameCallback = py::object();
    d.hasStateCallback = false;
    d.stateCallback = py::object();
    d.frameErrorTypes.clear();
    d.stateErrorTypes.clear();
}

std::string Client::SettingsMismatch()
{
    sServerDescription server{};
    int result = ResultCode_Other;
    WithEngine("connect", [&](TavlexClient& engine) { result = engine.GetServerDescription(&server); }, false);
    if (result != ResultCode_OK || !server.hasConnectionInfo) {
        return std::string();
    }
    const std::string serverGroup = std::to_string(server.multicastGroup[0]) + "." +
                                    std::to_string(server.multicastGroup[1]) + "." +
                                    std::to_string(server.multicastGroup[2]) + "." +
                                    std::to_string(server.multicastGroup[3]);
    const std::string serverPort = std::to_string(server.dataPort);
    const std::string where = "connected to " + Where(mOptions) + ", but ";
    if (!server.isMulticast) {
        return mOptions.unicast ? std::string()
                                : where + "the server streams by unicast and this client listens for multicast: "
                                          "pass unicast=True";
    }
    if (mOptions.unicast) {
        return where + "the server streams by multicast to " + serverGroup + ":" + serverPort +
               ", not by unicast: leave out unicast=True";
    }
    std::string fix;
    if (serverGroup != mOptions.group) {
        fix += "group=\"" + serverGroup + "\"";
    }
    if (server.dataPort != mOptions.dataPort) {
        fix += std::string(fix.empty() ? "" : ", ") + "data_port=" + serverPort;
    }
    if (fix.empty()) {
        return std::string();
    }
    return where + "the server streams to " + serverGroup + ":" + serverPort + " and this client listens on " +
           mOptions.group + ":" + std::to_string(mOptions.dataPort) + ": pass " + fix;
}

void Client::Close()
{
    if (tInFrameCallback) {
        Raise(ErrorKind::General, "close: not from the frame callback: closing waits for the thread that runs it");
    }
    OpenClients().erase(this);
    // Only the close that takes the engine stops it; another one at the same time finds none.
    std::unique_ptr<TavlexClient> engine = TakeEngine();
    if (engine) {
        // Joins the library's threads; one of them may be waiting for the GIL in the frame
        // callback, hence without it. Disconnect first: no frame arrives while the engine is
        // being destroyed.
        WithoutGil([&] {
            engine->Disconnect();
            mDelivery->engine = nullptr;
            engine.reset();
        });
    }
    DropCallbacks();
}

void Client::CloseAll()
{
    const std::set<Client*> clients = OpenClients();
    for (Client* client : clients) {
        client->Close();
    }
    WithoutGil([] {
        std::unique_lock<std::mutex> lock(Background().mutex);
        Background().done.wait_for(lock, std::chrono::seconds(10), [] { return Background().pending == 0; });
    });
    gInterpreterExiting = true;
}

int Client::Traverse(visitproc visit, void* arg) const
{
    Py_VISIT(mDelivery->frameCallback.ptr());
    Py_VISIT(mDelivery->stateCallback.ptr());
    return 0;
}

void Client::ClearReferences() { DropCallbacks(); }

void Client::WithEngine(const char* what, const std::function<void(TavlexClient&)>& call, bool onCommandThread)
{
    bool open = false;
    WithoutGil([&] {
        std::lock_guard<std::mutex> lock(mCallMutex);
        if (mClient && !mDelivery->closed.load()) {
            open = true;
            TavlexClient& engine = *mClient;
            if (onCommandThread) {
                mCommands->Run([&] { call(engine); });
            } else {
                call(engine);
            }
        }
    });
    if (!open) {
        Raise(ErrorKind::General, std::string(what) + ": the client is closed");
    }
}

void Client::RequireOwnerThread(const char* what) const
{
    if (std::this_thread::get_id() != mOwner) {
        Raise(ErrorKind::General,
              std::string(what) + ": command exchanges run on the thread that made the client; call it from there");
    }
}

void Client::OnState(py::object callback)
{
    SetCallback("on_state", std::move(callback), mDelivery->stateCallback, mDelivery->hasStateCallback,
                mDelivery->stateErrorTypes);
}

void Client::OnFrame(py::object callback)
{
    SetCallback("on_frame", std::move(callback), mDelivery->frameCallback, mDelivery->hasFrameCallback,
                mDelivery->frameErrorTypes);
}

py::dict Client::Statistics()
{
    // The figures the library reads by key, under the names the dict gives them.
    struct Keyed {
        TavlexStatistic key;
        const char* name;
    };
    static constexpr Keyed kKeyed[] = {
        {TavlexStatistic_LargestGap, "largest_gap"},
        {TavlexStatistic_LateFrames, "late_frames"},
        {TavlexStatistic_ServerRestarts, "server_restarts"},
        {TavlexStatistic_RefusedTotal, "refused_total"},
        {TavlexStatistic_SuppressedLogLines, "suppressed_log_lines"},
    };
    sTavlexClientStatistics statistics{};
    double values[sizeof kKeyed / sizeof kKeyed[0]] = {};
    int results[sizeof kKeyed / sizeof kKeyed[0]] = {};
    WithEngine(
        "statistics",
        [&](TavlexClient& engine) {
            engine.GetStatistics(&statistics);
            for (size_t i = 0; i < sizeof kKeyed / sizeof kKeyed[0]; ++i) {
                results[i] = engine.GetStatistic(kKeyed[i].key, &values[i]);
            }
        },
        false);
    py::dict out = StatisticsToDict(statistics);
    for (size_t i = 0; i < sizeof kKeyed / sizeof kKeyed[0]; ++i) {
        if (results[i] == ResultCode_OK) {
            out[kKeyed[i].name] = static_cast<uint64_t>(values[i]); // counts, exact in a double
        }
    }
    return out;
}

std::string Client::ReasonOr(const std::string& fallback)
{
    std::string text;
    WithoutGil([&] {
        std::lock_guard<std::mutex> lock(mCallMutex);
        if (mClient) {
            text = mClient->GetLastErrorText();
        }
    });
    return text.empty() ? fallback : text;
}

py::object Client::NextFrame(std::optional<double> timeout)
{
    Delivery& d = *mDelivery;
    const bool forever = !timeout || !std::isfinite(*timeout);
    const Clock::time_point deadline =
        forever ? Clock::time_point::max()
                : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(std::max(0.0, *timeout)));
    for (;;) {
        std::unique_ptr<FrameSnapshot> snapshot;
        bool closed = false;
        WithoutGil([&] {
            std::unique_lock<std::mutex> lock(d.queueMutex);
            const Clock::time_point slice = std::min(deadline, Clock::now() + kSignalCheckSlice);
            d.queueReady.wait_until(lock, slice, [&d] { return !d.queue.empty() || d.closed.load(); });
            if (!d.queue.empty()) {
                snapshot = std::move(d.queue.front());
                d.queue.pop_front();
            }
            closed = d.closed.load();
        });
        if (snapshot) {
            return BuildFrame(std::move(snapshot));
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        if (closed || Clock::now() >= deadline) {
            return py::none();
        }
    }
}

uint64_t Client::DroppedFrames() const
{
    std::lock_guard<std::mutex> lock(mDelivery->queueMutex);
    return mDelivery->dropped;
}

py::object Client::Command(const std::string& text, int tries, double timeout)
{
    RequireOwnerThread("command");
    if (tries < 1) {
        throw py::value_error("command: tries must be at least 1");
    }
    if (!(timeout >= 0.0) || timeout > 3600.0) {
        throw py::value_error("command: timeout must be 0 to 3600 seconds");
    }
    const int milliseconds = static_cast<int>(std::lround(timeout * 1000.0));
    int result = ResultCode_OK;
    std::string reply;
    WithEngine(
        "command",
        [&](TavlexClient& engine) {
            void* response = nullptr;
            int bytes = 0;
            result = engine.SendMessageAndWait(text.c_str(), tries, milliseconds, &response, &bytes);
            if (result == ResultCode_OK && response && bytes > 0) {
                reply.assign(static_cast<const char*>(response), static_cast<size_t>(bytes));
            }
        },
        true);
    const std::string what = "command \"" + text + "\": ";
    switch (result) {
    case ResultCode_OK: {
        ReadReply read = ReadCommandReply(reply);
        if (read.refused) {
            RaiseRefusal(what + "refused (" + std::to_string(read.code) + ")", read.reply);
        }
        return read.reply;
    }
    case ResultCode_Network:
        Raise(ErrorKind::Command, what + ReasonOr("no reply from " + Where(mOptions) + " after " +
                                                  std::to_string(tries) + " tries of " +
                                                  std::to_string(milliseconds) + " ms"));
    case ResultCode_Other: Raise(ErrorKind::Command, what + ReasonOr("the server does not recognize it"));
    case ResultCode_InvalidArgument:
        Raise(ErrorKind::Command, what + ReasonOr("refused (longer than a command may be?)"));
    default: Raise(ErrorKind::Command, what + ReasonOr("failed with result code " + std::to_string(result)));
    }
}

py::object Client::Descriptions()
{
    RequireOwnerThread("descriptions");
    sDataDescriptions* list = nullptr;
    int result = ResultCode_OK;
    WithEngine("descriptions", [&](TavlexClient& engine) { result = engine.GetDataDescriptionList(&list); }, true);
    if (result != ResultCode_OK || !list) {
        Raise(ErrorKind::Command, "descriptions: " + ReasonOr("no answer from " + Where(mOptions)));
    }
    std::unique_ptr<sDataDescriptions, void (*)(sDataDescriptions*)> owned(list, &TavlexClient::FreeDescriptions);
    return ConvertDescriptions(*list);
}

py::dict Client::BodyNames()
{
    py::dict names;
    py::object all = Descriptions();
    for (py::handle body : all.attr("rigid_bodies")) {
        names[body.attr("id")] = body.attr("name");
    }
    return names;
}

py::dict Client::Server()
{
    sServerDescription server{};
    int result = ResultCode_OK;
    WithEngine("server", [&](TavlexClient& engine) { result = engine.GetServerDescription(&server); }, false);
    if (result != ResultCode_OK) {
        Raise(ErrorKind::General, "server: no server is known yet");
    }
    return ServerToDict(server);
}

py::dict Client::BenchConversion(int count)
{
    RequireOwnerThread("_bench_conversion");
    sFrameOfMocapData* frame = nullptr;
    WithEngine("_bench_conversion", [&](TavlexClient& engine) { frame = engine.GetLastFrameOfData(); }, true);
    if (!frame) {
        Raise(ErrorKind::Command, "_bench_conversion: " + ReasonOr("the server sent no frame on request"));
    }
    std::vector<int64_t> copy, snapshotTimes, build, total;
    auto copied = std::make_unique<sFrameOfMocapData>();
    std::memset(static_cast<void*>(copied.get()), 0, sizeof(sFrameOfMocapData));
    for (int i = 0; i < count; ++i) {
        // What a C++ callback does to keep the frame: copy it and later release the copy.
        const int64_t t0 = Nanoseconds();
        TavlexClient::CopyFrame(frame, copied.get());
        TavlexClient::FreeFrame(copied.get());
        const int64_t t1 = Nanoseconds();
        std::unique_ptr<FrameSnapshot> snapshot = mDelivery->Snapshot(*frame);
        const int64_t t2 = Nanoseconds();
        py::object built = BuildFrame(std::move(snapshot));
        const int64_t t3 = Nanoseconds();
        built = py::object();
        copy.push_back(t1 - t0);
        snapshotTimes.push_back(t2 - t1);
        build.push_back(t3 - t2);
        total.push_back(t3 - t1);
    }
    py::dict out;
    out["frame_number"] = frame->frameNumber;
    out["counts"] = py::make_tuple(frame->rigidBodyCount, frame->skeletonCount, frame->labeledMarkerCount,
                                   frame->markerSetCount, frame->otherMarkerCount, frame->forcePlateCount,
                                   frame->deviceCount);
    out["cxx_copy_ns"] = copy;
    out["snapshot_ns"] = snapshotTimes;
    out["build_ns"] = build;
    out["python_frame_ns"] = total;
    return out;
}

} // namespace tavlexpy
