// TavlexPyReply.cpp - tavlex.Reply over the reading rule the tool shares (CommandReply.h).
#include "TavlexPyReply.h"

#include <pybind11/eval.h>

#include "CommandReply.h"

namespace tavlexpy {

namespace {

// Creates the Python class Reply by running its source text, then builds instances of it from raw
// bytes that DecodeCommandReply has sorted into kinds. DefineReply has to run before the first
// ReadCommandReply, because it sets the class object that the replies are made from.
const char* const kReply = R"(
from dataclasses import dataclass
import typing as _t

@dataclass(frozen=True)
class Reply:
    """A server's reply to a text command. kind: "ok" (done, value 0), "float" (a number such as a
    frame rate), "text", "bytes" (anything else; value is raw), or "int" (a refusal's number, found
    only in CommandError.reply). raw: the reply's bytes as they came."""
    kind: str
    value: _t.Any
    raw: bytes
)";

// Held through a plain pointer that is never deleted, so no static destructor releases a Python
// reference after the interpreter has ended.
py::object* gReply = nullptr;

} // namespace

void DefineReply(py::module_& module)
{
    py::dict scope;
    py::exec(kReply, scope);
    py::object reply = scope["Reply"];
    reply.attr("__module__") = "tavlex";
    module.attr("Reply") = reply;
    gReply = new py::object(reply);
}

ReadReply ReadCommandReply(const std::string& raw)
{
    using tavlexreply::ReplyKind;
    const tavlexreply::CommandReply read =
        tavlexreply::DecodeCommandReply(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    ReadReply out;
    const py::bytes bytes(raw);
    switch (read.kind) {
    case ReplyKind::Ok: out.reply = (*gReply)("ok", 0, bytes); break;
    case ReplyKind::Refused:
        // Only this case sets refused and code. A reply decoded as the refusal 5 gives kind "int",
        // value 5 and code 5.
        out.refused = true;
        out.code = read.integer;
        out.reply = (*gReply)("int", read.integer, bytes);
        break;
    case ReplyKind::Float: out.reply = (*gReply)("float", static_cast<double>(read.number), bytes); break;
    case ReplyKind::Text: out.reply = (*gReply)("text", read.text, bytes); break;
    case ReplyKind::Bytes: out.reply = (*gReply)("bytes", bytes, bytes); break;
    }
    return out;
}

} // namespace tavlexpy
