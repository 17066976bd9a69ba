// TavlexPyText.h - names from the wire as Python text.
#ifndef TAVLEX_PY_TEXT_H
#define TAVLEX_PY_TEXT_H

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

namespace tavlexpy {

namespace py = pybind11;

// The bytes of a name up to its NUL (at most `size`), as text. A server may send any bytes: what
// is not UTF-8 becomes lone surrogates ("surrogateescape", as os.fsdecode does), so a name never
// makes a frame fail and name.encode("utf-8", "surrogateescape") gives its bytes back. GIL held.
inline py::str WireText(const char* data, size_t size)
{
    const size_t length = strnlen(data, size);
    PyObject* text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(length), "surrogateescape");
    if (!text) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

inline py::str WireText(const std::string& text) { return WireText(text.data(), text.size()); }

} // namespace tavlexpy

#endif // TAVLEX_PY_TEXT_H
