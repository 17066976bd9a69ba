// TavlexPyRecording.h - tavlex.read_recording: a `tavlex record` capture as NumPy arrays over the
// whole session, decoded by the library's own decoder.
#ifndef TAVLEX_PY_RECORDING_H
#define TAVLEX_PY_RECORDING_H

#include <pybind11/pybind11.h>

namespace tavlexpy {

namespace py = pybind11;

// Defines tavlex._read_recording(path, partial) -> dict of the arrays, the server and the
// descriptions; tavlex.read_recording wraps it in a tavlex.Recording.
void DefineRecording(py::module_& module);

} // namespace tavlexpy

#endif // TAVLEX_PY_RECORDING_H
