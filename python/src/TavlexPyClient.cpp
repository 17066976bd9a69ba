// TavlexPyClient.cpp - tavlex.Client over the TavlexClient facade.
#include "TavlexPyClient.h"

#include <pybind11/stl.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TavlexHelper.h"
#include "TavlexPyDescriptions.h"
#include "TavlexPyErrors.h"
#include "TavlexPyFrame.h"
#include "TavlexPyHealth.h"
#include "TavlexPyLog.h"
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

// Installs or (for None) removes a Python callback. The flag the library thread reads is set
// after the callable is stored and cleared before it is released.
void SetCallback(const char* method, py::object callback, py::object& slot, std::atomic<bool>& installed,
                 bool& errorReported)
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
    errorReported = false;
    installed = true;
}

int64_t Nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Set on a library thread while it runs the Python frame callback.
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

} // namespace

Client::Client(const ClientOptions& options, py::object onState)
    : mOptions(options), mOwner(std::this_thread::get_id()), mCapacity(std::max<size_t>(1, options.queueSize))
{
    if (options.commandPort < 1 || options.commandPort > 65535 || options.dataPort < 1 || options.dataPort > 65535) {
        Raise(ErrorKind::Connect, "cannot connect to " + Where(options) + ": ports must be 1 to 65535");
    }
    int silenceMs = 0;
    if (options.silenceTime) {
        const double ms = *options.silenceTime * 1000.0;
        if (!(ms >= 10.0 && ms <= 3600000.0)) {
            throw py::value_error("Client: silence_time must be 0.01 to 3600 seconds");
        }
        silenceMs = static_cast<int>(std::lround(ms));
    }
    OnState(onState);
    // The client is made on this thread, which is then the one for command exchanges.
    mClient = std::make_unique<TavlexClient>(options.unicast ? ConnectionType_Unicast : ConnectionType_Multicast);
    mClient->SetFrameReceivedCallback(&Client::OnLibraryFrame, this);
    mClient->SetConnectionStateCallback(&Client::OnLibraryState, this);
    if (silenceMs) {
        mClient->SetSilenceTime(silenceMs);
    }

    sTavlexClientConnectParams params;
    params.connectionType = options.unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
    params.commandPort = static_cast<uint16_t>(options.commandPort);
    params.dataPort = static_cast<uint16_t>(options.dataPort);
    params.hostAddress = mOptions.host.c_str();
    params.interfaceAddress = mOptions.local ? mOptions.local->c_str() : nullptr;
    params.multicastGroupAddress = mOptions.group.c_str();

    int result = ResultCode_OK;
    std::string reason;
    {
        py::gil_scoped_release release;
        ConnectTrace trace;
        result = mClient->Connect(params);
        if (result != ResultCode_OK) {
            sServerDescription server{};
            const bool answered = mClient->GetServerDescription(&server) == ResultCode_OK && server.hostPresent;
            reason = ReasonOr(trace.Reason(result, answered));
            mClient.reset();
        }
    }
    if (result != ResultCode_OK) {
        mClosed = true;
        Raise(ErrorKind::Connect, "cannot connect to " + Where(options) + ": " + reason);
    }
    OpenClients().insert(this);
}

Client::~Client()
{
    if (tInFrameCallback) {
        // The last reference went away inside the frame callback: the engine cannot join the
        // thread that runs this, so it is left running rather than deadlocking.
        OpenClients().erase(this);
        mClosed = true;
        (void)mClient.release();
        return;
    }
    Close();
}

void Client::Close()
{
    if (tInFrameCallback) {
        Raise(ErrorKind::General, "close: not from the frame callback: closing waits for the thread that runs it");
    }
    OpenClients().erase(this);
    if (mClient) {
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mCallMutex);
            {
                std::lock_guard<std::mutex> queueLock(mQueueMutex);
                mClosed = true;
            }
            mQueueReady.notify_all();
            // Joins the library's threads; one of them may be waiting for the GIL in the
            // frame callback, hence without it. Disconnect first: no frame arrives while the
            // engine is being destroyed.
            mClient->Disconnect();
            mClient.reset();
        }
    }
    mClosed = true;
    mQueueReady.notify_all();
    mHasCallback = false;
    mCallback = py::object();
    mHasStateCallback = false;
    mStateCallback = py::object();
}

void Client::CloseAll()
{
    const std::set<Client*> clients = OpenClients();
    for (Client* client : clients) {
        client->Close();
    }
    gInterpreterExiting = true;
}

void Client::RequireOwnerThread(const char* what) const
{
    if (std::this_thread::get_id() != mOwner) {
        Raise(ErrorKind::General,
              std::string(what) + ": command exchanges run on the thread that made the client; call it from there");
    }
}

void Client::RequireOpen(const char* what) const
{
    if (mClosed.load() || !mClient) {
        Raise(ErrorKind::General, std::string(what) + ": the client is closed");
    }
}

std::unique_ptr<FrameSnapshot> Client::Snapshot(const sFrameOfMocapData& frame)
{
    const int64_t start = Nanoseconds();
    std::unique_ptr<FrameSnapshot> snapshot = AcquireSnapshot();
    snapshot->receivedNanoseconds = start;
    snapshot->Fill(frame);
    if (frame.hostTimestamps[0] != 0) {
        const double age = mClient->SecondsSinceHostTimestamp(frame.hostTimestamps[0]);
        // The library answers the lowest double while it has no clock estimate.
        if (age > std::numeric_limits<double>::lowest()) {
            snapshot->hasAge = true;
            snapshot->age = age;
        }
    }
    snapshot->copyNanoseconds = Nanoseconds() - start;
    return snapshot;
}

void Client::OnLibraryFrame(sFrameOfMocapData* frame, void* context)
{
    if (frame && context) {
        static_cast<Client*>(context)->Deliver(*frame);
    }
}

// On the library thread. The snapshot is made without the GIL; only the Python callback takes it.
void Client::Deliver(const sFrameOfMocapData& frame)
{
    if (mClosed.load()) {
        return;
    }
    std::unique_ptr<FrameSnapshot> snapshot = Snapshot(frame);
    if (mHasCallback.load()) {
        py::gil_scoped_acquire gil;
        if (!tKeptThreadState.kept) {
            gil.inc_ref();
            tKeptThreadState.kept = true;
        }
        if (!mHasCallback.load() || !mCallback) {
            return;
        }
        py::object callback = mCallback;
        tInFrameCallback = true;
        try {
            callback(BuildFrame(std::move(snapshot)));
        } catch (py::error_already_set& e) {
            ReportCallbackError(mCallbackErrorReported, "frame", e.what());
        } catch (const std::exception& e) {
            ReportCallbackError(mCallbackErrorReported, "frame", e.what());
        }
        tInFrameCallback = false;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        // A slow consumer loses the oldest frames: the newest ones are the ones worth having.
        while (mQueue.size() >= mCapacity) {
            mQueue.pop_front();
            ++mDropped;
        }
        mQueue.push_back(std::move(snapshot));
    }
    mQueueReady.notify_one();
}

void Client::ReportCallbackError(bool& reported, const char* which, const std::string& what)
{
    ++mCallbackErrors;
    if (!reported) {
        reported = true;
        LogPythonError(std::string("the ") + which + " callback raised " + what +
                       "\n(reported once; the client goes on, later errors are counted in Client.callback_errors)");
    }
}

void Client::OnLibraryState(ConnectionState state, const char* reason, void* context)
{
    if (context) {
        static_cast<Client*>(context)->DeliverState(state, reason);
    }
}

// On a library thread, never under a library lock.
void Client::DeliverState(ConnectionState state, const char* reason)
{
    if (!mHasStateCallback.load()) {
        return;
    }
    const std::string text = reason ? reason : "";
    py::gil_scoped_acquire gil;
    if (!mHasStateCallback.load() || !mStateCallback) {
        return;
    }
    py::object callback = mStateCallback;
    const bool wasInCallback = tInFrameCallback;
    tInFrameCallback = true; // closing from here would wait for this thread as well
    try {
        callback(StateOf(state), text);
    } catch (py::error_already_set& e) {
        ReportCallbackError(mStateErrorReported, "state", e.what());
    } catch (const std::exception& e) {
        ReportCallbackError(mStateErrorReported, "state", e.what());
    }
    tInFrameCallback = wasInCallback;
}

void Client::OnState(py::object callback)
{
    SetCallback("on_state", std::move(callback), mStateCallback, mHasStateCallback, mStateErrorReported);
}

py::dict Client::Statistics()
{
    RequireOpen("statistics");
    sTavlexClientStatistics statistics{};
    {
        py::gil_scoped_release release;
        mClient->GetStatistics(&statistics);
    }
    return StatisticsToDict(statistics);
}

std::string Client::ReasonOr(const std::string& fallback) const
{
    const std::string text = mClient ? mClient->GetLastErrorText() : std::string();
    return text.empty() ? fallback : text;
}

py::object Client::NextFrame(std::optional<double> timeout)
{
    const bool forever = !timeout || !std::isfinite(*timeout);
    const Clock::time_point deadline =
        forever ? Clock::time_point::max()
                : Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(std::max(0.0, *timeout)));
    for (;;) {
        std::unique_ptr<FrameSnapshot> snapshot;
        bool closed = false;
        {
            py::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(mQueueMutex);
            const Clock::time_point slice = std::min(deadline, Clock::now() + kSignalCheckSlice);
            mQueueReady.wait_until(lock, slice, [this] { return !mQueue.empty() || mClosed.load(); });
            if (!mQueue.empty()) {
                snapshot = std::move(mQueue.front());
                mQueue.pop_front();
            }
            closed = mClosed.load();
        }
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

void Client::OnFrame(py::object callback)
{
    SetCallback("on_frame", std::move(callback), mCallback, mHasCallback, mCallbackErrorReported);
}

uint64_t Client::DroppedFrames() const
{
    std::lock_guard<std::mutex> lock(mQueueMutex);
    return mDropped;
}

py::bytes Client::Command(const std::string& text, int tries, double timeout)
{
    RequireOpen("command");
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
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mCallMutex);
        void* response = nullptr;
        int bytes = 0;
        result = mClient->SendMessageAndWait(text.c_str(), tries, milliseconds, &response, &bytes);
        if (result == ResultCode_OK && response && bytes > 0) {
            reply.assign(static_cast<const char*>(response), static_cast<size_t>(bytes));
        }
    }
    const std::string what = "command \"" + text + "\": ";
    switch (result) {
    case ResultCode_OK: return py::bytes(reply);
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
    RequireOpen("descriptions");
    RequireOwnerThread("descriptions");
    sDataDescriptions* list = nullptr;
    int result = ResultCode_OK;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mCallMutex);
        result = mClient->GetDataDescriptionList(&list);
    }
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
    RequireOpen("server");
    sServerDescription server{};
    int result = ResultCode_OK;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mCallMutex);
        result = mClient->GetServerDescription(&server);
    }
    if (result != ResultCode_OK) {
        Raise(ErrorKind::General, "server: no server is known yet");
    }
    return ServerToDict(server);
}

py::dict Client::BenchConversion(int count)
{
    RequireOpen("_bench_conversion");
    RequireOwnerThread("_bench_conversion");
    sFrameOfMocapData* frame = nullptr;
    {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mCallMutex);
        frame = mClient->GetLastFrameOfData();
    }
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
        std::unique_ptr<FrameSnapshot> snapshot = Snapshot(*frame);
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
