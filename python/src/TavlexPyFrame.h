// TavlexPyFrame.h - the Python Frame: a frame snapshot handed over to NumPy arrays.
#ifndef TAVLEX_PY_FRAME_H
#define TAVLEX_PY_FRAME_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "TavlexPyFrameSnapshot.h"

namespace tavlexpy {

namespace py = pybind11;

// What Python sees as tavlex.Frame. Every array shares one owner, the snapshot, which lives
// as long as any of them does.
struct Frame {
    int32_t frameNumber = 0;
    double timestamp = 0.0;
    uint32_t timecodeWord = 0;
    uint32_t timecodeSubframe = 0;
    py::object hostTimestamps;
    py::object age;
    uint16_t params = 0;
    py::object rigidBodies;
    py::object markers;
    py::object otherMarkers;
    py::dict markerSets;
    py::dict skeletons;
    py::dict forcePlates;
    py::dict devices;
    int64_t copyNanoseconds = 0;
    int64_t buildNanoseconds = 0;
    int64_t sinceCallbackNanoseconds = 0; // from the library's callback to this frame, built
};

// The structured dtypes of the arrays (made once, at import).
py::dtype RigidBodyDtype();
py::dtype MarkerDtype();

// Hands the snapshot's buffers to NumPy arrays. Needs the GIL.
py::object BuildFrame(std::unique_ptr<FrameSnapshot> snapshot);

// Defines tavlex.Frame and the dtypes in the module.
void DefineFrame(py::module_& module);

} // namespace tavlexpy

#endif // TAVLEX_PY_FRAME_H
