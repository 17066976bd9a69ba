// TavlexPyFrame.cpp - building tavlex.Frame from a snapshot without copying its buffers again.
#include "TavlexPyFrame.h"

// NumPy's own C API for the one call that matters per array: an array over memory that an
// owner object keeps alive. It skips the shape and stride vectors and the type checks that a
// general-purpose constructor makes, which is most of the cost with frames of many small arrays.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <chrono>
#include <cstddef>

#include "TavlexFrameSections.h"
#include "TavlexHelper.h"
#include "TavlexPyText.h"

namespace tavlexpy {

namespace {

// Made at import and kept for the life of the process: dtypes are immortal in practice, and a
// static py::object would be destroyed after the interpreter.
py::dtype* gRigidBodyDtype = nullptr;
py::dtype* gMarkerDtype = nullptr;
py::dtype* gFloatDtype = nullptr;

py::dtype MakeDtype(py::list names, py::list formats, py::list offsets, size_t itemsize)
{
    py::dict layout;
    layout["names"] = names;
    layout["formats"] = formats;
    layout["offsets"] = offsets;
    layout["itemsize"] = itemsize;
    return py::dtype::from_args(layout);
}

int64_t Nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// NumPy's import_array is a macro that returns from the function it is used in.
void* ImportNumPy()
{
    import_array();
    return nullptr;
}

// An array of `shape` over the snapshot's memory at `data`, kept alive by `owner`. An empty
// array gets memory of its own, so that no pointer into an empty vector is used.
py::object View(const py::dtype& dtype, std::initializer_list<npy_intp> shape, const void* data, py::handle owner)
{
    npy_intp size = 1;
    for (npy_intp n : shape) {
        size *= n;
    }
    npy_intp dims[2] = {0, 0};
    std::copy(shape.begin(), shape.end(), dims);
    const int ndim = static_cast<int>(shape.size());
    auto* descr = reinterpret_cast<PyArray_Descr*>(dtype.ptr());
    Py_INCREF(descr); // each call below steals one reference to the descriptor
    PyObject* array = size == 0 ? PyArray_Zeros(ndim, dims, descr, 0)
                                : PyArray_NewFromDescr(&PyArray_Type, descr, ndim, dims, nullptr,
                                                       const_cast<void*>(data), NPY_ARRAY_WRITEABLE, nullptr);
    if (!array) {
        throw py::error_already_set();
    }
    if (size != 0) {
        // Steals the reference to the owner, also when it fails.
        if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner.inc_ref().ptr()) != 0) {
            Py_DECREF(array);
            throw py::error_already_set();
        }
    }
    return py::reinterpret_steal<py::object>(array);
}

// The attribute of Frame that shows each section of the frame, for every section the frame's
// table has: a section added there fails to build here until Frame shows it.
struct SectionAttribute {
    const char* section;
    const char* attribute;
};
constexpr SectionAttribute kSectionAttributes[] = {
    {"markerSets", "marker_sets"}, {"otherMarkers", "other_markers"}, {"rigidBodies", "rigid_bodies"},
    {"skeletons", "skeletons"},    {"labeledMarkers", "markers"},    {"forcePlates", "force_plates"},
    {"devices", "devices"},
};

constexpr const char* Attribute(const char* section)
{
    for (const SectionAttribute& entry : kSectionAttributes)
        if (tavlex::sections::SameText(entry.section, section))
            return entry.attribute;
    return nullptr;
}

constexpr bool EverySectionShown()
{
    for (const tavlex::FrameSection& section : tavlex::kFrameSections)
        if (!Attribute(section.name))
            return false;
    return sizeof kSectionAttributes / sizeof kSectionAttributes[0] ==
           sizeof tavlex::kFrameSections / sizeof tavlex::kFrameSections[0];
}
static_assert(EverySectionShown(), "a section of the frame has no attribute of Frame");

} // namespace

py::dtype RigidBodyDtype() { return *gRigidBodyDtype; }
py::dtype MarkerDtype() { return *gMarkerDtype; }

py::object BuildFrame(std::unique_ptr<FrameSnapshot> snapshot)
{
    const int64_t start = Nanoseconds();
    const FrameSnapshot& s = *snapshot;
    Frame frame;
    frame.frameNumber = s.frameNumber;
    frame.timestamp = s.timestamp;
    frame.timecodeWord = s.timecode;
    frame.timecodeSubframe = s.timecodeSubframe;
    frame.hostTimestamps = py::make_tuple(s.hostTimestamps[0], s.hostTimestamps[1], s.hostTimestamps[2]);
    frame.age = s.hasAge ? py::object(py::float_(s.age)) : py::object(py::none());
    frame.params = s.params;
    frame.copyNanoseconds = s.copyNanoseconds;

    // The capsule owns the snapshot from here on; each array holds a reference to it.
    FrameSnapshot* raw = snapshot.release();
    py::capsule owner(raw, [](void* p) { RecycleSnapshot(static_cast<FrameSnapshot*>(p)); });

    const py::dtype& bodyType = *gRigidBodyDtype;
    const py::dtype& floatType = *gFloatDtype;
    const auto n = [](size_t v) { return static_cast<npy_intp>(v); };

    frame.rigidBodies = View(bodyType, {n(s.frameBodies)}, s.bodies.data(), owner);
    frame.markers = View(*gMarkerDtype, {n(s.markers.size())}, s.markers.data(), owner);
    frame.otherMarkers = View(floatType, {n(s.otherMarkers), 3}, s.points.data(), owner);
    for (const MarkerSetSpan& set : s.markerSets) {
        frame.markerSets[WireText(set.name)] =
            View(floatType, {n(set.points.count), 3}, s.points.data() + 3 * set.points.first, owner);
    }
    for (const SkeletonSpan& skeleton : s.skeletons) {
        frame.skeletons[py::int_(skeleton.id)] =
            View(bodyType, {n(skeleton.bodies.count)}, s.bodies.data() + skeleton.bodies.first, owner);
    }
    for (const ChannelBlock& plate : s.forcePlates) {
        frame.forcePlates[py::int_(plate.id)] =
            View(floatType, {n(plate.channels), n(plate.values)}, s.values.data() + plate.first, owner);
    }
    for (const ChannelBlock& device : s.devices) {
        frame.devices[py::int_(device.id)] =
            View(floatType, {n(device.channels), n(device.values)}, s.values.data() + device.first, owner);
    }
    const int64_t end = Nanoseconds();
    frame.buildNanoseconds = end - start;
    frame.sinceCallbackNanoseconds = end - s.receivedNanoseconds;
    return py::cast(std::move(frame));
}

void DefineFrame(py::module_& module)
{
    ImportNumPy();
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    gRigidBodyDtype = new py::dtype(MakeDtype(
        py::make_tuple("id", "position", "orientation", "error", "valid"),
        py::make_tuple("<i4", py::make_tuple("<f4", 3), py::make_tuple("<f4", 4), "<f4", "?"),
        py::make_tuple(offsetof(RigidBodyRecord, id), offsetof(RigidBodyRecord, position),
                       offsetof(RigidBodyRecord, orientation), offsetof(RigidBodyRecord, error),
                       offsetof(RigidBodyRecord, valid)),
        sizeof(RigidBodyRecord)));
    gMarkerDtype = new py::dtype(MakeDtype(
        py::make_tuple("id", "position", "size", "residual", "occluded", "point_cloud_solved", "model_solved",
                       "has_model", "unlabeled", "active"),
        py::make_tuple("<i4", py::make_tuple("<f4", 3), "<f4", "<f4", "?", "?", "?", "?", "?", "?"),
        py::make_tuple(offsetof(MarkerRecord, id), offsetof(MarkerRecord, position), offsetof(MarkerRecord, size),
                       offsetof(MarkerRecord, residual), offsetof(MarkerRecord, occluded),
                       offsetof(MarkerRecord, pointCloudSolved), offsetof(MarkerRecord, modelSolved),
                       offsetof(MarkerRecord, hasModel), offsetof(MarkerRecord, unlabeled),
                       offsetof(MarkerRecord, active)),
        sizeof(MarkerRecord)));
    gFloatDtype = new py::dtype(py::dtype::of<float>());
    module.attr("RIGID_BODY_DTYPE") = *gRigidBodyDtype;
    module.attr("MARKER_DTYPE") = *gMarkerDtype;

    py::class_<Frame>(module, "Frame",
                      "One frame of tracking data. Its arrays own their memory: keep the frame as long as you "
                      "like.")
        .def_readonly("frame_number", &Frame::frameNumber)
        .def_readonly("timestamp", &Frame::timestamp, "seconds, as the server sent it")
        .def_property_readonly(
            "timecode",
            [](const Frame& f) {
                char text[32];
                TavlexHelper::TimecodeStringify(f.timecodeWord, f.timecodeSubframe, text, sizeof text);
                return std::string(text);
            },
            "hh:mm:ss:ff.s")
        .def_readonly("timecode_word", &Frame::timecodeWord)
        .def_readonly("timecode_subframe", &Frame::timecodeSubframe)
        .def_readonly("host_timestamps", &Frame::hostTimestamps, "three host clock readings, in ticks")
        .def_readonly("age", &Frame::age,
                      "seconds, on this machine's clock, between the host timestamp and the frame's arrival; "
                      "None without a clock estimate")
        .def_readonly("params", &Frame::params, "the frame's flags word as the server sent it")
        .def_readonly(Attribute("rigidBodies"), &Frame::rigidBodies, "structured array (RIGID_BODY_DTYPE)")
        .def_readonly(Attribute("labeledMarkers"), &Frame::markers, "labeled markers, structured array (MARKER_DTYPE)")
        .def_readonly(Attribute("otherMarkers"), &Frame::otherMarkers, "N x 3 float32")
        .def_readonly(Attribute("markerSets"), &Frame::markerSets, "name -> N x 3 float32")
        .def_readonly(Attribute("skeletons"), &Frame::skeletons, "skeleton id -> structured array (RIGID_BODY_DTYPE)")
        .def_readonly(Attribute("forcePlates"), &Frame::forcePlates, "id -> channels x values float32")
        .def_readonly(Attribute("devices"), &Frame::devices, "id -> channels x values float32")
        .def_property_readonly("_timing",
                               [](const Frame& f) { return py::make_tuple(f.copyNanoseconds, f.buildNanoseconds,
                                                                      f.sinceCallbackNanoseconds); })
        .def("__repr__", [](const Frame& f) {
            return "<tavlex.Frame " + std::to_string(f.frameNumber) + ": " +
                   std::to_string(py::len(f.rigidBodies)) + " rigid bodies, " + std::to_string(py::len(f.markers)) +
                   " markers, " + std::to_string(py::len(f.skeletons)) + " skeletons>";
        });
}

} // namespace tavlexpy
