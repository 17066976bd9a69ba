// TavlexPyServer.h - server descriptions as dicts, and discovery.
#ifndef TAVLEX_PY_SERVER_H
#define TAVLEX_PY_SERVER_H

#include <pybind11/pybind11.h>

#include "TavlexTypes.h"

namespace tavlexpy {

namespace py = pybind11;

py::dict ServerToDict(const sServerDescription& server);
// Broadcasts on every interface and lists the servers that answer within `wait` seconds.
py::list Discover(double wait);

} // namespace tavlexpy

#endif // TAVLEX_PY_SERVER_H
