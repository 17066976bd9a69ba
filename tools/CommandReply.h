// CommandReply.h - how a reply to a text command is read, one rule for every face that shows
// one (`tavlex command`, the Python module's command()). Header only and built on nothing but
// the standard library, so that any of them can include it.
//
// Servers answer most commands with one 32-bit value: 0 for done, a number such as a frame rate
// as a float, and any other integer for a refusal (a value the command could not take, such as
// SetFrameRate,abc). A normal float of everyday size is read as a float (an integer read that
// way would be tiny or huge); other 4-byte values are integers. A reply of printable text (NULs
// may end it) is text; anything else is bytes.
#ifndef TAVLEX_COMMAND_REPLY_H
#define TAVLEX_COMMAND_REPLY_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tavlexreply {

enum class ReplyKind {
    Ok,      // 4 bytes of 0: done
    Refused, // 4 bytes, a non-zero integer: the server refused the command
    Float,   // 4 bytes read as a float
    Text,    // printable text
    Bytes,   // anything else, including an empty reply
};

struct CommandReply {
    ReplyKind kind = ReplyKind::Bytes;
    int32_t integer = 0; // Ok and Refused
    float number = 0.0f; // Float
    std::string text;    // Text, without its trailing NULs
    std::vector<uint8_t> raw;
};

inline bool IsPrintableText(const uint8_t* bytes, size_t count)
{
    while (count > 0 && bytes[count - 1] == 0) {
        --count;
    }
    return count > 0 && std::all_of(bytes, bytes + count, [](uint8_t c) {
               return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7F);
           });
}

inline CommandReply DecodeCommandReply(const uint8_t* bytes, size_t count)
{
    CommandReply reply;
    if (bytes == nullptr || count == 0) {
        return reply;
    }
    reply.raw.assign(bytes, bytes + count);
    if (count == 4) {
        std::memcpy(&reply.integer, bytes, 4);
        float asFloat = 0.0f;
        std::memcpy(&asFloat, bytes, 4);
        const double magnitude = std::fabs(static_cast<double>(asFloat));
        if (reply.integer == 0) {
            reply.kind = ReplyKind::Ok;
        } else if (std::isnormal(asFloat) && magnitude >= 1e-4 && magnitude < 1e9) {
            reply.kind = ReplyKind::Float;
            reply.number = asFloat;
            reply.integer = 0;
        } else {
            reply.kind = ReplyKind::Refused;
        }
        return reply;
    }
    if (IsPrintableText(bytes, count)) {
        reply.kind = ReplyKind::Text;
        reply.text.assign(reinterpret_cast<const char*>(bytes), count);
        reply.text = reply.text.substr(0, reply.text.find('\0'));
    }
    return reply;
}

} // namespace tavlexreply

#endif // TAVLEX_COMMAND_REPLY_H
