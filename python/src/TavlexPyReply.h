// TavlexPyReply.h - tavlex.Reply: a command's reply read by the rule `tavlex command` reads it by.
#ifndef TAVLEX_PY_REPLY_H
#define TAVLEX_PY_REPLY_H

#include <pybind11/pybind11.h>

#include <string>

namespace tavlexpy {

namespace py = pybind11;

void DefineReply(py::module_& module);

struct ReadReply {
    py::object reply;     // a tavlex.Reply
    bool refused = false; // a non-zero integer: the server refused the command
    int32_t code = 0;     // the refusal's number
};

// Reads a reply's bytes. Needs the GIL.
ReadReply ReadCommandReply(const std::string& raw);

} // namespace tavlexpy

#endif // TAVLEX_PY_REPLY_H
