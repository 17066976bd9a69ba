// TavlexPyErrors.h - the module's exception types.
#ifndef TAVLEX_PY_ERRORS_H
#define TAVLEX_PY_ERRORS_H

#include <pybind11/pybind11.h>

#include <string>

namespace tavlexpy {

namespace py = pybind11;

enum class ErrorKind { General, Connect, Command };

// Defines tavlex.Error, tavlex.ConnectError and tavlex.CommandError.
void DefineErrors(py::module_& module);
// Raises the Python exception of that kind with the text. Needs the GIL.
[[noreturn]] void Raise(ErrorKind kind, const std::string& text);

} // namespace tavlexpy

#endif // TAVLEX_PY_ERRORS_H
