// TavlexPyDescriptions.h - a description list as plain Python dataclasses.
#ifndef TAVLEX_PY_DESCRIPTIONS_H
#define TAVLEX_PY_DESCRIPTIONS_H

#include <pybind11/pybind11.h>

#include "TavlexTypes.h"

namespace tavlexpy {

namespace py = pybind11;

// Defines the dataclasses MarkerSetDescription, RigidBodyDescription, SkeletonDescription,
// ForcePlateDescription, DeviceDescription and Descriptions in the module.
void DefineDescriptions(py::module_& module);
// A tavlex.Descriptions holding one list per kind, in the server's order.
py::object ConvertDescriptions(const sDataDescriptions& list);

} // namespace tavlexpy

#endif // TAVLEX_PY_DESCRIPTIONS_H
