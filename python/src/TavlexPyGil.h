// TavlexPyGil.h - the GIL let go around a wait and taken back by a plain call.
#ifndef TAVLEX_PY_GIL_H
#define TAVLEX_PY_GIL_H

#include <pybind11/pybind11.h>

#include <exception>

namespace tavlexpy {

// Runs `task` without the GIL. The GIL is taken back by a call, not by a destructor as
// py::gil_scoped_release does: a daemon thread that asks for the GIL while the interpreter
// finalizes is ended by the interpreter (pthread_exit), and that unwinding aborts the process
// when it passes through a destructor. A failure of the task is rethrown once the GIL is back.
template <typename Task>
void WithoutGil(Task&& task)
{
    PyThreadState* saved = PyEval_SaveThread();
    std::exception_ptr failure;
    try {
        task();
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace tavlexpy

#endif // TAVLEX_PY_GIL_H
