// TavlexPyModule.cpp - the tavlex extension module: its functions, the Client class and the
// frame iterator.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "TavlexClient.h"
#include "TavlexHelper.h"
#include "TavlexPyClient.h"
#include "TavlexPyDescriptions.h"
#include "TavlexPyErrors.h"
#include "TavlexPyFrame.h"
#include "TavlexPyHealth.h"
#include "TavlexPyLog.h"
#include "TavlexPyServer.h"

namespace py = pybind11;
using tavlexpy::Client;
using tavlexpy::ClientOptions;

namespace {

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
    const TavlexEulerOrder code = ParseOrder(order);
    if (q.ndim() < 1 || q.shape(q.ndim() - 1) != 4) {
        throw py::value_error("quat_to_euler: the last axis must hold the 4 values x, y, z, w");
    }
    std::vector<py::ssize_t> shape(q.shape(), q.shape() + q.ndim());
    shape.back() = 3;
    py::array_t<float> out(shape);
    const py::ssize_t count = q.size() / 4;
    const float* in = q.data();
    float* angles = out.mutable_data();
    const float scale = degrees ? static_cast<float>(180.0 / M_PI) : 1.0f;
    {
        py::gil_scoped_release release;
        for (py::ssize_t i = 0; i < count; ++i) {
            float a = 0.0f, b = 0.0f, c = 0.0f;
            TavlexHelper::QuatToEuler(in + 4 * i, code, a, b, c);
            angles[3 * i] = a * scale;
            angles[3 * i + 1] = b * scale;
            angles[3 * i + 2] = c * scale;
        }
    }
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
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
           std::to_string(v[3]);
}

// client.frames(timeout): iterates until the client closes or no frame came for `timeout`.
struct FrameIterator {
    py::object owner; // the Client, kept alive while iterating
    Client* client;
    std::optional<double> timeout;
};

// A Client holds its callbacks, which often refer to the client: the collector must see them to
// free such a pair (and so close the client) once nothing else refers to it.
void SetUpCollection(PyHeapTypeObject* heapType)
{
    PyTypeObject* type = &heapType->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
        Py_VISIT(Py_TYPE(self));
        const Client* client = nullptr;
        try {
            client = &py::handle(self).cast<const Client&>();
        } catch (const py::builtin_exception&) {
            return 0; // not made yet, or its constructor failed
        }
        return client->Traverse(visit, arg);
    };
    type->tp_clear = [](PyObject* self) -> int {
        try {
            py::handle(self).cast<Client&>().ClearReferences();
        } catch (const py::builtin_exception&) {
        }
        return 0;
    };
}

} // namespace

PYBIND11_MODULE(tavlex, m)
{
    m.doc() = "Frames of the Tavlex motion-capture stream as NumPy arrays.";
    tavlexpy::DefineErrors(m);
    tavlexpy::DefineFrame(m);
    tavlexpy::DefineDescriptions(m);
    tavlexpy::DefineHealth(m);
    tavlexpy::InstallLogBridge();

    py::class_<FrameIterator>(m, "FrameIterator")
        .def("__iter__", [](FrameIterator& it) -> FrameIterator& { return it; })
        .def("__next__", [](FrameIterator& it) {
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
        .def(py::init([](std::string host, std::optional<std::string> local, bool unicast, int commandPort,
                         int dataPort, std::string group, size_t queueSize, py::object onState,
                         std::optional<double> silenceTime) {
                 ClientOptions o;
                 o.host = std::move(host);
                 o.local = std::move(local);
                 o.unicast = unicast;
                 o.commandPort = commandPort;
                 o.dataPort = dataPort;
                 o.group = std::move(group);
                 o.queueSize = queueSize;
                 o.silenceTime = silenceTime;
                 return std::make_unique<Client>(o, onState);
             }),
             py::arg("host") = "127.0.0.1", py::arg("local") = py::none(), py::arg("unicast") = false,
             py::arg("command_port") = 1510, py::arg("data_port") = 1511, py::arg("group") = "239.255.42.99",
             py::arg("queue_size") = 256, py::arg("on_state") = py::none(), py::arg("silence_time") = py::none())
        .def("close", &Client::Close, "Disconnects. Frames already queued can still be taken.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Client& c, py::args) { c.Close(); })
        .def(
            "frames",
            [](py::object self, std::optional<double> timeout) {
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
             "Sends a text command and returns the reply's bytes; raises CommandError.")
        .def("descriptions", &Client::Descriptions, "The server's asset descriptions.")
        .def("body_names", &Client::BodyNames, "Rigid body id -> name, from the descriptions.")
        .def_property_readonly("server", &Client::Server)
        .def_property_readonly("dropped_frames", &Client::DroppedFrames,
                               "Frames dropped from the queue because the consumer was slower than the stream.")
        .def_property_readonly("callback_errors", &Client::CallbackErrors)
        .def_property_readonly("closed", &Client::Closed)
        .def_property_readonly("queue_size", &Client::QueueSize)
        .def("_bench_conversion", &Client::BenchConversion, py::arg("count"))
        .def("__repr__", [](const Client& c) {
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
        Client::CloseAll();
        tavlexpy::StopLogBridge();
    }));
}
