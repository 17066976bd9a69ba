// The head check of the view's web server: one case per thing a request may not ask for, and the
// heads it passes on as they came (less a multi-range header). No sockets.
#include <gtest/gtest.h>

#include <string>

#include "HttpRequestHead.h"

namespace {

using tavlexview::CheckRequestHead;
using tavlexview::RequestHeadEnd;

TEST(HttpRequestHead, EndsAtTheEmptyLine)
{
    // 16 bytes of request line and 9 of header, but no empty line yet, so 0 means the head is
    // still incomplete.
    EXPECT_EQ(RequestHeadEnd("GET / HTTP/1.1\r\nHost: x\r\n"), 0u);
    // The result is the length of the head with its empty line: 16 + 9 + 2 = 27. The bytes after
    // it are not counted.
    EXPECT_EQ(RequestHeadEnd("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET"), 27u);
    // Bare line feeds end lines too: 15 + 8 + 1 = 24.
    EXPECT_EQ(RequestHeadEnd("GET / HTTP/1.1\nHost: x\n\nrest"), 24u);
}

TEST(HttpRequestHead, RefusesWhatTheServerCannotAffordOrDoesNotServe)
{
    std::string manyLines = "GET / HTTP/1.1\r\n";
    // One line over the limit, the smallest count that must be refused.
    for (int i = 0; i < tavlexview::kMaxRequestHeaderLines + 1; ++i) {
        manyLines += "X-" + std::to_string(i) + ": 1\r\n";
    }
    struct Case {
        const char* what;
        std::string head;
        int status;
    };
    // The POST also announces a body but gets 405, so the method is judged before the body. An
    // unsupported version is 505, while a missing or unreadable one is 400.
    const Case cases[] = {
        {"too many header lines", manyLines + "\r\n", 431},
        {"a method with a body", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", 405},
        {"a GET with a body", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", 413},
        {"a chunked GET", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 413},
        {"the feed over HTTP/1.0", "GET /events HTTP/1.0\r\n\r\n", 505},
        {"the feed with a query over HTTP/1.0", "GET /events?x=1 HTTP/1.0\r\n\r\n", 505},
        {"HTTP/2 text", "GET / HTTP/2.0\r\n\r\n", 505},
        {"no version", "GET /\r\n\r\n", 400},
        {"not HTTP", "hello there\r\n\r\n", 400},
        {"nothing", "\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckRequestHead(c.head).status, c.status);
        EXPECT_FALSE(CheckRequestHead(c.head).reason.empty());
    }
}

TEST(HttpRequestHead, PassesHeadsOnLessAMultiRangeHeader)
{
    struct Case {
        const char* what;
        std::string head, passed;
    };
    // Status 0 means the head passes. Bare line feeds come out as CRLF, and the name "range"
    // matches in any case, its whole line being dropped so that the request reads as one for the
    // full resource. HTTP/1.0 is refused for the feed only, and a Content-Length of 0 counts as no
    // body.
    const Case cases[] = {
        {"a page", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"one range", "GET /a HTTP/1.1\r\nRange: bytes=0-99\r\n\r\n", "GET /a HTTP/1.1\r\nRange: bytes=0-99\r\n\r\n"},
        {"two ranges", "GET /a HTTP/1.1\r\nrange: bytes=0-1,5-6\r\nHost: x\r\n\r\n", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"an empty body", "HEAD / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "HEAD / HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
        {"the feed", "GET /events HTTP/1.1\r\n\r\n", "GET /events HTTP/1.1\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tavlexview::HeadVerdict verdict = CheckRequestHead(c.head);
        EXPECT_EQ(verdict.status, 0);
        EXPECT_EQ(verdict.head, c.passed);
    }
}

} // namespace
