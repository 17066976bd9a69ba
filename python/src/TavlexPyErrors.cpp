// TavlexPyErrors.cpp - the module's exception and warning types.
#include "TavlexPyErrors.h"

namespace tavlexpy {

namespace {
// Borrowed pointers, null until DefineErrors runs. The static py::exception objects in that
// function hold the references that keep them valid.
PyObject* gError = nullptr;
PyObject* gConnectError = nullptr;
PyObject* gCommandError = nullptr;
PyObject* gRecordingError = nullptr;
PyObject* gConnectionWarning = nullptr;
} // namespace

void DefineErrors(py::module_& module)
{
    // Being function statics, these are constructed on the first call only; a later call with
    // another module would not add the types to it. The base comes first because the other errors
    // take gError as their parent.
    static py::exception<std::runtime_error> error(module, "Error");
    gError = error.ptr();
    static py::exception<std::runtime_error> connectError(module, "ConnectError", gError);
    gConnectError = connectError.ptr();
    static py::exception<std::runtime_error> commandError(module, "CommandError", gError);
    gCommandError = commandError.ptr();
    static py::exception<std::runtime_error> recordingError(module, "RecordingError", gError);
    gRecordingError = recordingError.ptr();
    // Derives from UserWarning, not Error: PyErr_WarnEx needs a warning category, and `except
    // tavlex.Error` does not catch it.
    static py::exception<std::runtime_error> connectionWarning(module, "ConnectionWarning", PyExc_UserWarning);
    gConnectionWarning = connectionWarning.ptr();
    error.doc() = "Base of every error of the tavlex module.";
    connectError.doc() = "A connect failed; the text says why.";
    commandError.doc() = "A command or request got no reply, or the server refused it (then `reply` holds the "
                         "server's answer; otherwise it is None).";
    // A default on the class, so `reply` can be read on a CommandError from Raise too;
    // RaiseRefusal shadows it on the instance.
    commandError.attr("reply") = py::none();
    recordingError.doc() = "A recording cannot be read; the text says why and where.";
    connectionWarning.doc() = "The connect succeeded, but the client's settings contradict what the server said; "
                              "frames may never come. The text says what to change.";
}

void Raise(ErrorKind kind, const std::string& text)
{
    PyObject* type = kind == ErrorKind::Connect     ? gConnectError
                     : kind == ErrorKind::Command   ? gCommandError
                     : kind == ErrorKind::Recording ? gRecordingError
                                                    : gError;
    PyErr_SetString(type, text.c_str());
    // error_already_set takes over the pending Python error, so that must be set before the throw.
    throw py::error_already_set();
}

void RaiseRefusal(const std::string& text, py::object reply)
{
    // The instance is built by hand because PyErr_SetString leaves no chance to attach `reply`.
    py::object error = py::handle(gCommandError)(text);
    error.attr("reply") = std::move(reply);
    PyErr_SetObject(gCommandError, error.ptr());
    throw py::error_already_set();
}

bool WarnConnection(const std::string& text) { return PyErr_WarnEx(gConnectionWarning, text.c_str(), 1) == 0; }

} // namespace tavlexpy
