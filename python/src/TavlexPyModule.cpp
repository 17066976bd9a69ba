// TavlexPyModule.cpp - the tavlex extension module: its functions, the Client class and the
// frame iterator.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <cstring>
#include <optional>
#include <string>

#include "TavlexClient.h"
#include "TavlexHelper.h"
#include "TavlexPyClient.h"
#include "TavlexPyDescriptions.h"
#include "TavlexPyErrors.h"
#include "TavlexPyFrame.h"
#include "TavlexPyGil.h"
#include "TavlexPyHealth.h"
#include "TavlexPyLog.h"
#include "TavlexPyRecording.h"
#include "TavlexPyReply.h"
#include "TavlexPyServer.h"

namespace py = pybind11;
using tavlexpy::Client;
using tavlexpy::ClientOptions;

namespace {

// Binds the client, its frame iterator and some helper functions to Python. Constructor arguments
// go through MakeClient, which checks them against kClientParams, fills a ClientOptions and builds
// the Client from it. A FrameIterator then draws on NextFrame until that returns None. Loading the
// module defines the types of the neighbouring units, installs the log bridge and registers an
// exit handler that closes the clients before log forwarding stops. SetUpCollection makes Client
// visible to Python's garbage collector.
struct EulerName {
    const char* name;
    TavlexEulerOrder order;
};
constexpr EulerName kEulerOrders[] = {
    {"XYZs", TavlexEulerOrder_XYZs}, {"XYXs", TavlexEulerOrder_XYXs}, {"XZYs", TavlexEulerOrder_XZYs},
    {"XZXs", TavlexEulerOrder_XZXs}, {"YZXs", TavlexEulerOrder_YZXs}, {"YZYs", TavlexEulerOrder_YZYs},
    {"YXZs", TavlexEulerOrder_YXZs}, {"YXYs", TavlexEulerOrder_YXYs}, {"ZXYs", TavlexEulerOrder_ZXYs},
    {"ZXZs", TavlexEulerOrder_ZXZs}, {"ZYXs", TavlexEulerOrder_ZYXs}, {"ZYZs", TavlexEulerOrder_ZYZs},
    {"ZYXr", TavlexEulerOrder_ZYXr}, {"XYXr", TavlexEulerOrder_XYXr}, {"YZXr", TavlexEulerOrder_YZXr},
    {"XZXr", TavlexEulerOrder_XZXr}, {"XZYr", TavlexEulerOrder_XZYr}, {"YZYr", TavlexEulerOrder_YZYr},
    {"ZXYr", TavlexEulerOrder_ZXYr}, {"YXYr", TavlexEulerOrder_YXYr}, {"YXZr", TavlexEulerOrder_YXZr},
    {"ZXZr", TavlexEulerOrder_ZXZr}, {"XYZr", TavlexEulerOrder_XYZr}, {"ZYZr", TavlexEulerOrder_ZYZr},
};

// The match is exact, case included: "XYZr" is found, "xyzr" raises ValueError.
TavlexEulerOrder ParseOrder(const std::string& name)
{
    for (const EulerName& e : kEulerOrders) {
        if (name == e.name) {
            return e.order;
        }
    }
    throw py::value_error("quat_to_euler: unknown order \"" + name +
                          "\" (three axes and s for static or r for rotating axes, such as XYZr)");
}

// Quaternions (x, y, z, w) in the last axis of q, to three angles in the last axis.
py::array_t<float> QuatToEuler(py::array_t<float, py::array::c_style | py::array::forcecast> q,
                               const std::string& order, bool degrees)
{
    // Parsed before the GIL is let go, since a bad name raises a Python exception.
    const TavlexEulerOrder code = ParseOrder(order);
    // The dimension test has to come first: a scalar has no last axis to ask for.
    if (q.ndim() < 1 || q.shape(q.ndim() - 1) != 4) {
        throw py::value_error("quat_to_euler: the last axis must hold the 4 values x, y, z, w");
    }
    std::vector<py::ssize_t> shape(q.shape(), q.shape() + q.ndim());
    // Only the last axis changes: (10, 4) gives (10, 3), and a single quaternion of shape (4,)
    // gives (3,).
    shape.back() = 3;
    py::array_t<float> out(shape);
    // An array without elements gives a count of 0 and an empty result of the right shape.
    const py::ssize_t count = q.size() / 4;
    // c_style and forcecast have made q a contiguous float array, copying it if needed, so
    // quaternion i starts at in + 4 * i even when the caller passed doubles or a strided view.
    const float* in = q.data();
    float* angles = out.mutable_data();
    const float scale = degrees ? static_cast<float>(180.0 / M_PI) : 1.0f;
    // The loop uses only the raw pointers taken above. q and out live in this function and keep
    // both buffers in place until the GIL is back.
    tavlexpy::WithoutGil([&] {
        for (py::ssize_t i = 0; i < count; ++i) {
            float a = 0.0f, b = 0.0f, c = 0.0f;
            TavlexHelper::QuatToEuler(in + 4 * i, code, a, b, c);
            angles[3 * i] = a * scale;
            angles[3 * i + 1] = b * scale;
            angles[3 * i + 2] = c * scale;
        }
    });
    return out;
}

std::string TimecodeText(uint32_t timecode, uint32_t subframe)
{
    char text[32];
    TavlexHelper::TimecodeStringify(timecode, subframe, text, sizeof text);
    return text;
}

std::string Version()
{
    uint8_t v[4] = {0, 0, 0, 0};
    TavlexHelper::TavlexVersion(v);
    // to_string has no overload for uint8_t; the bytes are promoted to int and come out as
    // numbers, not characters.
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
}

// client.frames(timeout): iterates until the client closes or no frame came for `timeout`.
struct FrameIterator {
    // The raw pointer below stays valid only as long as this reference is held.
    py::object owner; // the Client, kept alive while iterating
    Client* client;
    std::optional<double> timeout;
};

// Client(...)'s arguments are read here rather than by pybind11, whose refusal of a mistyped
// keyword lists every signature: the TypeError names the argument and the type it takes.
enum class ArgType { Text, OptionalText, Flag, Integer, Callable, OptionalSeconds };
struct ClientParam {
    const char* name;
    ArgType type;
};
// The position in this table is the argument's index: MakeClient reads values[0] as host and
// values[8] as silence_time by number. Moving or inserting an entry means changing those numbers,
// and the list of names in the refusal text, as well.
constexpr ClientParam kClientParams[] = {
    {"host", ArgType::Text},          {"local", ArgType::OptionalText},     {"unicast", ArgType::Flag},
    {"command_port", ArgType::Integer}, {"data_port", ArgType::Integer},    {"group", ArgType::Text},
    {"queue_size", ArgType::Integer},   {"on_state", ArgType::Callable},    {"silence_time", ArgType::OptionalSeconds},
};
constexpr size_t kClientParamCount = sizeof kClientParams / sizeof kClientParams[0];

const char* TypeText(ArgType type)
{
    switch (type) {
    case ArgType::Text: return "str";
    case ArgType::OptionalText: return "str or None";
    case ArgType::Flag: return "bool";
    case ArgType::Integer: return "int";
    case ArgType::Callable: return "a callable or None";
    case ArgType::OptionalSeconds: return "float (seconds) or None";
    }
    return "";
}

// Tells whether a value has the Python type an argument takes, without converting it. None passes
// only for the optional and callable kinds; ranges are not looked at here.
bool Fits(ArgType type, py::handle value)
{
    PyObject* v = value.ptr();
    switch (type) {
    case ArgType::Text: return PyUnicode_Check(v);
    case ArgType::OptionalText: return v == Py_None || PyUnicode_Check(v);
    // Plain integers pass too, so unicast=1 works like unicast=True.
    case ArgType::Flag: return PyBool_Check(v) || (PyLong_Check(v) && !PyBool_Check(v));
    // bool is a subclass of int in Python and has to be turned away explicitly, or
    // command_port=True would mean port 1. PyIndex_Check lets NumPy integers in.
    case ArgType::Integer: return !PyBool_Check(v) && PyIndex_Check(v);
    case ArgType::Callable: return v == Py_None || PyCallable_Check(v);
    // An integer is accepted as a number of seconds; True is not.
    case ArgType::OptionalSeconds: return v == Py_None || (!PyBool_Check(v) && (PyFloat_Check(v) || PyIndex_Check(v)));
    }
    return false;
}

[[noreturn]] void RefuseArgument(const std::string& text)
{
    throw py::type_error("Client: " + text);
}

std::unique_ptr<Client> MakeClient(py::args args, py::kwargs kwargs)
{
    // A null entry means the argument was not passed, which is different from a passed None. The
    // duplicate check and the type check both rely on this.
    py::object values[kClientParamCount];
    // Has to come before the copy below, which would otherwise write past the end of values.
    if (args.size() > kClientParamCount) {
        RefuseArgument("takes at most " + std::to_string(kClientParamCount) + " arguments (" +
                       std::to_string(args.size()) + " given)");
    }
    for (size_t i = 0; i < args.size(); ++i) {
        values[i] = py::reinterpret_borrow<py::object>(args[i]);
    }
    for (auto item : kwargs) {
        const std::string key = py::str(item.first);
        size_t i = 0;
        while (i < kClientParamCount && key != kClientParams[i].name) {
            ++i;
        }
        if (i == kClientParamCount) {
            py::list names;
            for (const ClientParam& p : kClientParams) {
                names.append(p.name);
            }
            // At most one suggestion is asked for: "hots" brings up "host", while a name unlike
            // all of them gives an empty list and the full list of arguments is shown instead.
            py::list close = py::module_::import("difflib").attr("get_close_matches")(key, names, 1);
            RefuseArgument("unexpected keyword argument '" + key + "'" +
                           (close.empty() ? std::string(" (it takes host, local, unicast, command_port, data_port, "
                                                        "group, queue_size, on_state, silence_time)")
                                          : " (did you mean '" + close[0].cast<std::string>() + "'?)"));
        }
        // Python itself refuses a keyword given twice, so this catches an argument passed both by
        // position and by name, as in Client("a", host="b").
        if (values[i]) {
            RefuseArgument("got multiple values for argument '" + key + "'");
        }
        values[i] = py::reinterpret_borrow<py::object>(item.second);
    }
    for (size_t i = 0; i < kClientParamCount; ++i) {
        // Runs over all arguments before any is converted, so that the casts below meet only types
        // they can handle.
        if (values[i] && !Fits(kClientParams[i].type, values[i])) {
            RefuseArgument(std::string(kClientParams[i].name) + " must be " + TypeText(kClientParams[i].type) +
                           ", not " + py::str(py::type::handle_of(values[i]).attr("__name__")).cast<std::string>());
        }
    }
    ClientOptions o;
    // A None counts as not given here, so the default in ClientOptions stays: silence_time=None
    // does not overwrite silenceTime.
    const auto given = [&](size_t i) { return values[i] && !values[i].is_none(); };
    if (given(0)) o.host = values[0].cast<std::string>();
    if (given(1)) o.local = values[1].cast<std::string>();
    if (given(2)) o.unicast = PyObject_IsTrue(values[2].ptr()) == 1;
    const auto integer = [&](size_t i, auto& out) {
        if (given(i)) {
            // PyNumber_Index returns a new reference, which steal takes over without adding
            // another.
            const py::int_ number(py::reinterpret_steal<py::object>(PyNumber_Index(values[i].ptr())));
            const long long v = PyLong_AsLongLong(number.ptr());
            // -1 is also a proper value, so only a pending Python error tells a failed conversion
            // apart. A number too large for long long, such as 10**30, leaves by this way as
            // OverflowError.
            if (v == -1 && PyErr_Occurred()) {
                throw py::error_already_set();
            }
            // Out of range values fail the ranges checked by the client, not a cast here.
            out = static_cast<std::remove_reference_t<decltype(out)>>(
                std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
        }
    };
    integer(3, o.commandPort);
    integer(4, o.dataPort);
    // Goes through an int because the helper clamps to the range of int, and a negative number
    // assigned straight to a size_t would turn into a huge queue.
    int queueSize = static_cast<int>(o.queueSize);
    integer(6, queueSize);
    // The queue holds at least one frame: queue_size=0 and queue_size=-5 both become 1.
    o.queueSize = static_cast<size_t>(std::max(1, queueSize));
    if (given(5)) o.group = values[5].cast<std::string>();
    // py::float_ converts integers as well, so silence_time=2 arrives as 2.0.
    if (given(8)) o.silenceTime = py::float_(values[8]).cast<double>();
    // An argument that was not passed is a null object, so None is put in its place before the
    // constructor sees it.
    return std::make_unique<Client>(o, values[7] ? values[7] : py::none());
}

// A Client holds its callbacks, which often refer to the client: the collector must see them to
// free such a pair (and so close the client) once nothing else refers to it.
void SetUpCollection(PyHeapTypeObject* heapType)
{
    PyTypeObject* type = &heapType->ht_type;
    // The flag announces the type to the collector, which requires tp_traverse to be set along
    // with it.
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
        // An instance of a heap type holds a reference to its type; without this visit the
        // collector could not account for that reference.
        Py_VISIT(Py_TYPE(self));
        const Client* client = nullptr;
        try {
            client = &py::handle(self).cast<const Client&>();
        } catch (const py::builtin_exception&) {
            return 0; // not made yet, or its constructor failed
        }
        return client->Traverse(visit, arg);
    };
    // Called once the collector has found a cycle that nothing outside refers to. Dropping the
    // client's references breaks the cycle, and ordinary reference counting then frees the
    // objects. The cast can fail as in tp_traverse, and no C++ exception may leave through the
    // collector's C code.
    type->tp_clear = [](PyObject* self) -> int {
        try {
            py::handle(self).cast<Client&>().ClearReferences();
        } catch (const py::builtin_exception&) {
        }
        return 0;
    };
}

} // namespace

PYBIND11_MODULE(_tavlex, m)
{
    m.doc() = "Frames of the Tavlex motion-capture stream as NumPy arrays.";
    tavlexpy::DefineErrors(m);
    tavlexpy::DefineFrame(m);
    tavlexpy::DefineDescriptions(m);
    tavlexpy::DefineHealth(m);
    tavlexpy::DefineReply(m);
    tavlexpy::DefineRecording(m);
    // Comes after the definitions because from here on library lines can reach Python.
    tavlexpy::InstallLogBridge();

    py::class_<FrameIterator>(m, "FrameIterator")
        .def("__iter__", [](FrameIterator& it) -> FrameIterator& { return it; })
        .def("__next__", [](FrameIterator& it) {
            // The timeout applies to each wait anew, not to the whole loop: with 1.0, a stream
            // that brings a frame every half second goes on until the client closes.
            py::object frame = it.client->NextFrame(it.timeout);
            if (frame.is_none()) {
                throw py::stop_iteration();
            }
            return frame;
        });

    py::class_<Client>(m, "Client",
                       "A connection to one tracking server, made in the constructor. Use it as a context manager "
                       "or call close().",
                       py::custom_type_setup(&SetUpCollection))
        .def(py::init(&MakeClient),
             "Client(host=\"127.0.0.1\", local=None, unicast=False, command_port=1510, data_port=1511, "
             "group=\"239.255.42.99\", queue_size=256, on_state=None, silence_time=None)")
        .def("close", &Client::Close, "Disconnects. Frames already queued can still be taken.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Client& c, py::args) { c.Close(); })
        .def(
            "frames",
            [](py::object self, std::optional<double> timeout) {
                // self is taken as a Python object so that the iterator can own it: in a loop over
                // Client(...).frames() nothing else keeps the client alive.
                return FrameIterator{self, &self.cast<Client&>(), timeout};
            },
            py::arg("timeout") = 1.0,
            "Iterates over received frames; ends when the client closes or no frame came for `timeout` seconds "
            "(None: waits without end).")
        .def("next_frame", &Client::NextFrame, py::arg("timeout") = 1.0,
             "The next frame, or None when none came within `timeout` seconds.")
        .def("on_frame", &Client::OnFrame, py::arg("callback"),
             "Calls callback(frame) on the library thread for every frame (instead of queueing it); None stops it.")
        .def("on_state", &Client::OnState, py::arg("callback"),
             "Calls callback(state, reason) on a library thread when the connection changes state; None stops it.")
        .def("statistics", &Client::Statistics, "The connection's health figures as a dict.")
        .def("command", &Client::Command, py::arg("text"), py::arg("tries") = 3, py::arg("timeout") = 0.1,
             "Sends a text command and returns its tavlex.Reply; a refusal or no reply raises CommandError.")
        .def("descriptions", &Client::Descriptions, "The server's asset descriptions.")
        .def("body_names", &Client::BodyNames, "Rigid body id -> name, from the descriptions.")
        .def_property_readonly("server", &Client::Server)
        .def_property_readonly("dropped_frames", &Client::DroppedFrames,
                               "Frames dropped from the queue because the consumer was slower than the stream.")
        .def_property_readonly("callback_errors", &Client::CallbackErrors)
        .def_property_readonly("closed", &Client::Closed)
        .def_property_readonly("queue_size", &Client::QueueSize)
        .def("_ready_fd", &Client::ReadyFd)
        .def("_clear_ready", &Client::ClearReady)
        .def("_bench_conversion", &Client::BenchConversion, py::arg("count"))
        .def("__repr__", [](const Client& c) {
            // Gives, for example, "<tavlex.Client studio:1510 multicast closed>".
            return "<tavlex.Client " + c.Options().host + ":" + std::to_string(c.Options().commandPort) +
                   (c.Options().unicast ? " unicast" : " multicast") + (c.Closed() ? " closed>" : ">");
        });

    m.def("discover", &tavlexpy::Discover, py::arg("wait") = 1.0,
          "Broadcasts on every interface; a list of dicts, one per server and interface.");
    m.def("quat_to_euler", &QuatToEuler, py::arg("q"), py::arg("order") = "XYZr", py::arg("degrees") = false,
          "Quaternions (x, y, z, w) in the last axis to three angles (radians unless degrees=True), in the order the "
          "name lists the axes.");
    m.def("timecode_text", &TimecodeText, py::arg("timecode"), py::arg("subframe") = 0);
    m.def("version", &Version, "The library's version, such as \"3.0.0.0\".");

    // At exit: no library thread may call into Python once it is being finalized.
    py::module_::import("atexit").attr("register")(py::cpp_function([]() {
        // Clients are closed while forwarding is still on, so lines logged during the closing
        // reach Python. In the opposite order they would be dropped.
        Client::CloseAll();
        tavlexpy::StopLogBridge();
    }));
}
