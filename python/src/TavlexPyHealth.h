// TavlexPyHealth.h - connection health in Python: the State enumeration and the statistics dict.
#ifndef TAVLEX_PY_HEALTH_H
#define TAVLEX_PY_HEALTH_H

#include <pybind11/pybind11.h>

#include "TavlexTypes.h"

namespace tavlexpy {

namespace py = pybind11;

// Defines tavlex.State (an IntEnum with the library's connection state values).
void DefineHealth(py::module_& module);
// tavlex.State(value), or None for a value it does not know (-1 before the first connect).
py::object StateOf(int value);
py::dict StatisticsToDict(const sTavlexClientStatistics& s);

} // namespace tavlexpy

#endif // TAVLEX_PY_HEALTH_H
