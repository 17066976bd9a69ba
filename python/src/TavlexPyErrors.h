// TavlexPyErrors.h - the module's exception and warning types.
#ifndef TAVLEX_PY_ERRORS_H
#define TAVLEX_PY_ERRORS_H

#include <pybind11/pybind11.h>

#include <string>

namespace tavlexpy {

namespace py = pybind11;

enum class ErrorKind { General, Connect, Command, Recording };

// Defines tavlex.Error, ConnectError, CommandError, RecordingError and ConnectionWarning.
void DefineErrors(py::module_& module);
// Raises the Python exception of that kind with the text. Needs the GIL.
[[noreturn]] void Raise(ErrorKind kind, const std::string& text);
// Raises CommandError with the text and the server's reply as its `reply` attribute.
[[noreturn]] void RaiseRefusal(const std::string& text, py::object reply);
// Issues a tavlex.ConnectionWarning; false when the warning was turned into an exception (which
// is then set). Needs the GIL.
bool WarnConnection(const std::string& text);

} // namespace tavlexpy

#endif // TAVLEX_PY_ERRORS_H
