// TavlexPyDescriptions.cpp - a description list as plain Python dataclasses.
#include "TavlexPyDescriptions.h"

#include "TavlexFrameSections.h"

#include <pybind11/eval.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "TavlexPyText.h"

namespace tavlexpy {

namespace {

// Plain dataclasses: printable, comparable, and nothing to learn beyond their fields.
const char* const kDataclasses = R"(
from dataclasses import dataclass, field
import typing as _t

@dataclass
class MarkerSetDescription:
    name: str
    marker_names: _t.List[str]

@dataclass
class RigidBodyDescription:
    name: str
    id: int
    parent_id: int
    offset: _t.Tuple[float, float, float]
    marker_offsets: _t.Any
    marker_labels: _t.List[int]

@dataclass
class SkeletonDescription:
    name: str
    id: int
    rigid_bodies: _t.List[RigidBodyDescription]

@dataclass
class ForcePlateDescription:
    id: int
    label: str
    geometry: _t.Any
    matrix: _t.Any
    corners: _t.Any
    plate_code: int
    channel_code: int
    channel_names: _t.List[str]

@dataclass
class DeviceDescription:
    id: int
    name: str
    label: str
    device_code: int
    channel_code: int
    channel_names: _t.List[str]

@dataclass
class Descriptions:
    marker_sets: _t.List[MarkerSetDescription] = field(default_factory=list)
    rigid_bodies: _t.List[RigidBodyDescription] = field(default_factory=list)
    skeletons: _t.List[SkeletonDescription] = field(default_factory=list)
    force_plates: _t.List[ForcePlateDescription] = field(default_factory=list)
    devices: _t.List[DeviceDescription] = field(default_factory=list)
)";

// Null until DefineDescriptions has run, and RigidBody and ConvertDescriptions both dereference
// it, so that call must come first. It is a raw pointer that nothing here deletes, so no
// destructor drops a Python reference during static teardown.
py::module_* gModule = nullptr;

py::str Text(const char* field, size_t size) { return WireText(field, size); }

// The array allocates its own memory and the values are copied in, so the result stays valid after
// the description is gone. The number of floats read is the product of the shape: {12, 12} reads
// 144 contiguous floats from `values`.
py::array_t<float> FloatArray(const float* values, std::vector<py::ssize_t> shape)
{
    py::array_t<float> out(shape);
    std::memcpy(out.mutable_data(), values, static_cast<size_t>(out.size()) * sizeof(float));
    return out;
}

// Serves both the list's own rigid bodies and the bodies inside a skeleton, so both come out with
// the same fields.
py::object RigidBody(const sRigidBodyDescription& d)
{
    // A negative count is treated as 0; cast to size_t unclamped it would become a huge copy size.
    const int count = std::max(0, d.markerCount);
    // Without offsets the shape is (0, 3), with 4 markers (4, 3): Python gets a two-dimensional
    // array with three columns either way.
    py::array_t<float> offsets({static_cast<py::ssize_t>(d.markerOffsets ? count : 0), py::ssize_t(3)});
    py::list labels;
    // The byte count comes from sMarkerPosition and the destination from three floats per row, so
    // this relies on that struct being exactly three packed floats.
    if (d.markerOffsets && count) {
        std::memcpy(offsets.mutable_data(), d.markerOffsets, static_cast<size_t>(count) * sizeof(sMarkerPosition));
    }
    // Labels are handled apart from offsets, as either pointer may be null. The list can therefore
    // have `count` entries while the offsets have no rows, or the reverse.
    if (d.markerLabels) {
        for (int i = 0; i < count; ++i) {
            labels.append(d.markerLabels[i]);
        }
    }
    // The arguments are positional and must follow the field order of the dataclass in
    // kDataclasses; reordering fields there silently shifts values here.
    return gModule->attr("RigidBodyDescription")(Text(d.name, sizeof d.name), d.id, d.parentId,
                                                 py::make_tuple(d.offsetX, d.offsetY, d.offsetZ), offsets, labels);
}

py::list ChannelNames(const char (*names)[TAVLEX_MAX_NAME_LENGTH], int count)
{
    py::list out;
    for (int i = 0; i < tavlex::BoundedCount(count, TAVLEX_MAX_CHANNELS); ++i) {
        out.append(Text(names[i], TAVLEX_MAX_NAME_LENGTH));
    }
    return out;
}

} // namespace

void DefineDescriptions(py::module_& module)
{
    // A heap copy of the handle holds its own reference to the module, so the pointer does not
    // depend on the caller's variable.
    gModule = new py::module_(module);
    // The source runs in a dict of its own, so its imports (`dataclass`, `field`, `_t`) stay out
    // of the module; just the classes named below are copied over. A new dataclass must be added
    // to that list too.
    py::dict scope;
    py::exec(kDataclasses, scope);
    for (const char* name : {"MarkerSetDescription", "RigidBodyDescription", "SkeletonDescription",
                             "ForcePlateDescription", "DeviceDescription", "Descriptions"}) {
        py::object cls = scope[name];
        // Executed in a bare dict, the classes would not name tavlex as their home. Their repr
        // shows this attribute, and pickle uses it to find the class again.
        cls.attr("__module__") = "tavlex";
        module.attr(name) = cls;
    }
}

py::object ConvertDescriptions(const sDataDescriptions& list)
{
    py::object out = gModule->attr("Descriptions")();
    // These are references to the lists inside `out`, not copies, so appending to them fills the
    // object that is returned. The default factories give each Descriptions fresh lists.
    py::list markerSets = out.attr("marker_sets"), rigidBodies = out.attr("rigid_bodies"),
             skeletons = out.attr("skeletons"), plates = out.attr("force_plates"), devices = out.attr("devices");
    const int count = tavlex::BoundedCount(list.count, TAVLEX_MAX_DESCRIPTIONS);
    for (int i = 0; i < count; ++i) {
        const sDataDescription& entry = list.descriptions[i];
        if (!entry.data) {
            continue;
        }
        // `type` alone decides what the untyped `data` pointer is cast to, so each case must match
        // the struct that belongs to its type.
        switch (entry.type) {
        case DescriptionType_MarkerSet: {
            const auto& d = *static_cast<const sMarkerSetDescription*>(entry.data);
            py::list names;
            // A null name table gives an empty list. A null entry becomes an empty string instead
            // of being skipped, so indices still match the markers: "A", null, "C" gives ["A", "",
            // "C"].
            for (int m = 0; d.markerNames && m < d.markerCount; ++m) {
                names.append(d.markerNames[m] ? Text(d.markerNames[m], TAVLEX_MAX_NAME_LENGTH) : py::str());
            }
            markerSets.append(gModule->attr("MarkerSetDescription")(Text(d.name, sizeof d.name), names));
            break;
        }
        case DescriptionType_RigidBody:
            rigidBodies.append(RigidBody(*static_cast<const sRigidBodyDescription*>(entry.data)));
            break;
        case DescriptionType_Skeleton: {
            const auto& d = *static_cast<const sSkeletonDescription*>(entry.data);
            py::list bodies;
            for (int b = 0; b < tavlex::BoundedCount(d.rigidBodyCount, TAVLEX_MAX_SKELETON_RIGID_BODIES); ++b) {
                bodies.append(RigidBody(d.rigidBodies[b]));
            }
            skeletons.append(gModule->attr("SkeletonDescription")(Text(d.name, sizeof d.name), d.id, bodies));
            break;
        }
        case DescriptionType_ForcePlate: {
            const auto& d = *static_cast<const sForcePlateDescription*>(entry.data);
            // The two-dimensional members are passed as flat row-major floats, which is also
            // NumPy's default order, so matrix[r][c] keeps its indices in Python.
            plates.append(gModule->attr("ForcePlateDescription")(
                d.id, Text(d.label, sizeof d.label), FloatArray(d.geometry, {5}), FloatArray(&d.matrix[0][0], {12, 12}),
                FloatArray(&d.corners[0][0], {4, 3}), d.plateCode, d.channelCode,
                ChannelNames(d.channelNames, d.channelCount)));
            break;
        }
        case DescriptionType_Device: {
            const auto& d = *static_cast<const sDeviceDescription*>(entry.data);
            devices.append(gModule->attr("DeviceDescription")(d.id, Text(d.name, sizeof d.name),
                                                              Text(d.label, sizeof d.label), d.deviceCode,
                                                              d.channelCode, ChannelNames(d.channelNames, d.channelCount)));
            break;
        }
        // An entry of another type is left out without an error, so the lists together may hold
        // fewer items than the count.
        default: break;
        }
    }
    return out;
}

} // namespace tavlexpy
