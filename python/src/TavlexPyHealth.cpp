// TavlexPyHealth.cpp - connection health in Python.
#include "TavlexPyHealth.h"

#include <pybind11/eval.h>

namespace tavlexpy {

namespace {

// Defines the Python enumeration of connection states and turns the client's counters into a dict.
// DefineHealth runs the source below once and keeps the resulting class in gState; StateOf calls
// that class, and StatisticsToDict uses StateOf for its first entry, so DefineHealth has to run
// before either. All three work on Python objects and need the GIL. The second set of names in the
// enum repeats values already taken, which makes them aliases: State["Silent"] is State.SILENT.
const char* const kStateEnum = R"(
import enum

class State(enum.IntEnum):
    """What a connection is doing, as told to the on_state function. str() gives the library's
    name (str(State.STREAMING) == "Streaming"), which is also a name of the member."""
    CONNECTED = 0       # connect succeeded; the reason says where frames come from
    STREAMING = 1       # the first frame of the connection arrived
    SILENT = 2          # no frame for longer than the silence time
    RESUMED = 3         # frames come again after a silence or a server restart
    SERVER_CHANGED = 4  # the server's application, protocol version or clock changed
    DISCONNECTED = 5    # the connection ended
    Connected = 0
    Streaming = 1
    Silent = 2
    Resumed = 3
    ServerChanged = 4
    Disconnected = 5

    def __str__(self):
        return ("Connected", "Streaming", "Silent", "Resumed", "ServerChanged", "Disconnected")[self.value]

    def __format__(self, fmt):
        return format(str(self), fmt)
)";

// A plain pointer, never deleted: a static py::object would drop its reference during process
// exit, when the interpreter may already be gone.
py::object* gState = nullptr;

} // namespace

void DefineHealth(py::module_& module)
{
    py::dict scope;
    py::exec(kStateEnum, scope);
    py::object state = scope["State"];
    // Pickle looks a class up under its __module__, and the extension itself is called _tavlex.
    state.attr("__module__") = "tavlex";
    module.attr("State") = state;
    gState = new py::object(state);
}

py::object StateOf(int value)
{
    // Calling an IntEnum with a value that has no member raises ValueError, so -1 has to become
    // None before the call.
    if (value < ConnectionState_Connected || value > ConnectionState_Disconnected) {
        return py::none();
    }
    return (*gState)(value);
}

py::dict StatisticsToDict(const sTavlexClientStatistics& s)
{
    py::dict d;
    d["state"] = StateOf(s.state);
    d["command_datagrams"] = s.commandDatagrams;
    d["data_datagrams"] = s.dataDatagrams;
    d["frames_delivered"] = s.framesDelivered;
    d["refused_malformed"] = s.refusedMalformed;
    d["refused_undecodable"] = s.refusedUndecodable;
    d["refused_wrong_sender"] = s.refusedWrongSender;
    d["refused_other_source"] = s.refusedOtherSource;
    d["refused_stale_reply"] = s.refusedStaleReply;
    d["refused_awaiting_host"] = s.refusedAwaitingHost;
    d["frame_gaps"] = s.frameGaps;
    d["backward_steps"] = s.backwardSteps;
    d["kernel_drops"] = s.kernelDrops;
    d["echo_replies"] = s.echoReplies;
    d["host_info_requests"] = s.hostInfoRequests;
    d["last_round_trip"] = s.lastRoundTripSeconds;
    d["best_round_trip"] = s.bestRoundTripSeconds;
    d["frame_age_p50"] = s.frameAgeP50Seconds;
    d["frame_age_p99"] = s.frameAgeP99Seconds;
    d["frame_age_samples"] = s.frameAgeSamples;
    d["frames_per_second"] = s.framesPerSecond;
    d["seconds_since_last_frame"] = s.secondsSinceLastFrame;
    d["last_frame_number"] = s.lastFrameNumber;
    // The comparison makes this entry a Python bool instead of a number.
    d["data_channel_open"] = s.dataChannelOpen != 0;
    return d;
}

} // namespace tavlexpy
