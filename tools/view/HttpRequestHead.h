// HttpRequestHead.h - the check every request's head passes before the web server parses it:
// what the view's server can afford to answer, decided from the bytes alone (no sockets).
#ifndef TAVLEX_TOOL_VIEW_HTTP_REQUEST_HEAD_H
#define TAVLEX_TOOL_VIEW_HTTP_REQUEST_HEAD_H

#include <cstddef>
#include <string>

namespace tavlexview {

// A request head may hold this many bytes (request line, header lines, the empty line)...
constexpr size_t kMaxRequestHeadBytes = 8192;
// ...and this many header lines.
constexpr int kMaxRequestHeaderLines = 64;

// Where the head in `bytes` ends (just past its empty line), or 0 when it is not complete yet.
size_t RequestHeadEnd(const std::string& bytes);

struct HeadVerdict {
    int status = 0;     // 0: serve `head`; otherwise answer with this status and close
    std::string reason; // the answer's text for a refusal
    std::string head;   // the head to serve, with what it may not ask for taken out
};

// Checks one complete head (as RequestHeadEnd delimits it):
// - more header lines than kMaxRequestHeaderLines: 431;
// - a method other than GET or HEAD, or a request with a body: 405 or 413 (the page asks for
//   nothing else);
// - a request line that is not "METHOD TARGET HTTP/1.x": 400;
// - HTTP/1.0 for the feed (/events), which streams in chunks HTTP/1.0 does not know: 505;
// - a Range header with more than one range loses the header, so the whole asset is the answer:
//   a multi-range answer costs a copy of the asset per range asked for.
HeadVerdict CheckRequestHead(const std::string& head);

} // namespace tavlexview

#endif // TAVLEX_TOOL_VIEW_HTTP_REQUEST_HEAD_H
