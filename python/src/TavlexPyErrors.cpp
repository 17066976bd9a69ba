// TavlexPyErrors.cpp - the module's exception types.
#include "TavlexPyErrors.h"

namespace tavlexpy {

namespace {
PyObject* gError = nullptr;
PyObject* gConnectError = nullptr;
PyObject* gCommandError = nullptr;
} // namespace

void DefineErrors(py::module_& module)
{
    static py::exception<std::runtime_error> error(module, "Error");
    gError = error.ptr();
    static py::exception<std::runtime_error> connectError(module, "ConnectError", gError);
    gConnectError = connectError.ptr();
    static py::exception<std::runtime_error> commandError(module, "CommandError", gError);
    gCommandError = commandError.ptr();
    error.doc() = "Base of every error of the tavlex module.";
    connectError.doc() = "A connect failed; the text says why.";
    commandError.doc() = "A command or request got no reply, or the server refused it.";
}

void Raise(ErrorKind kind, const std::string& text)
{
    PyObject* type = kind == ErrorKind::Connect ? gConnectError : kind == ErrorKind::Command ? gCommandError : gError;
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

} // namespace tavlexpy
