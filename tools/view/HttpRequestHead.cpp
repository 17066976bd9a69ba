// HttpRequestHead.cpp - the head check of the view's web server.
#include "HttpRequestHead.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tavlexview {

namespace {

// Walks both strings together and stops at the first pair of bytes that differ once lower-cased,
// so "content-length" matches "Content-Length".
bool EqualsNoCase(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        // tolower is undefined for a negative char, and a header byte above 127 is negative where
        // char is signed; hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    // Both must end at the same place, otherwise "Rang" would match "Range".
    return i == a.size() && b[i] == '\0';
}

// Strips spaces and tabs only; a string of nothing else comes back empty.
std::string Trim(const std::string& s)
{
    const size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return {};
    }
    return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

HeadVerdict Refuse(int status, const char* reason)
{
    HeadVerdict verdict;
    verdict.status = status;
    verdict.reason = reason;
    return verdict;
}

} // namespace

// Looks at what follows each line feed. For "GET / HTTP/1.1" and two CRLFs the first line feed is
// at 15 and the result is 18, the length of the head; bytes after it belong to the next request.
size_t RequestHeadEnd(const std::string& bytes)
{
    // Lines end in CRLF; a bare LF is taken too, as the parser behind takes it.
    for (size_t i = bytes.find('\n'); i != std::string::npos; i = bytes.find('\n', i + 1)) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            return i + 2;
        }
        // The size test keeps a head cut off between the last CR and its LF incomplete: the result
        // stays 0 until the next byte comes.
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
            return i + 3;
        }
    }
    return 0;
}

// Splits the head into lines, judges the request line, then writes the head anew from the lines it
// accepts. The first failing check decides the status.
HeadVerdict CheckRequestHead(const std::string& head)
{
    std::vector<std::string> lines;
    for (size_t begin = 0; begin < head.size();) {
        size_t end = head.find('\n', begin);
        if (end == std::string::npos) {
            end = head.size();
        }
        std::string line = head.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Without a final line feed this lands past the end of the head, which ends the loop.
        begin = end + 1;
        if (line.empty()) {
            break; // the empty line that ends the head
        }
        lines.push_back(std::move(line));
    }
    if (lines.empty()) {
        return Refuse(400, "bad request\n");
    }
    // The request line does not count: 64 header lines pass, 65 get 431.
    if (lines.size() - 1 > static_cast<size_t>(kMaxRequestHeaderLines)) {
        return Refuse(431, "too many header lines\n");
    }
    const std::string& requestLine = lines[0];
    const size_t firstSpace = requestLine.find(' ');
    const size_t lastSpace = requestLine.rfind(' ');
    // Fewer than two spaces cannot delimit three parts.
    if (firstSpace == std::string::npos || lastSpace == firstSpace) {
        return Refuse(400, "bad request\n");
    }
    const std::string method = requestLine.substr(0, firstSpace);
    const std::string target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string version = requestLine.substr(lastSpace + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        // A version that starts with "HTTP/", such as HTTP/2.0, gets 505; anything else there is a
        // malformed line and gets 400.
        return Refuse(version.rfind("HTTP/", 0) == 0 ? 505 : 400, "HTTP/1.1 or HTTP/1.0 only\n");
    }
    if (method != "GET" && method != "HEAD") {
        return Refuse(405, "GET or HEAD only\n");
    }
    // The query is cut off so that "/events?a=1" counts as the feed too; without a '?' the whole
    // target is the path.
    const std::string path = target.substr(0, target.find('?'));
    if (version == "HTTP/1.0" && path == "/events") {
        return Refuse(505, "the feed streams over HTTP/1.1 only\n");
    }

    HeadVerdict verdict;
    // Each line is written back with CRLF, even if it came with a bare LF.
    verdict.head = requestLine + "\r\n";
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t colon = line.find(':');
        // Without a colon the whole line is the name and the value is empty. Trimming the name
        // lets "Content-Length : 5" be recognised as well.
        const std::string name = Trim(line.substr(0, colon));
        const std::string value = colon == std::string::npos ? std::string() : Trim(line.substr(colon + 1));
        // Content-Length passes only as exactly "0"; Transfer-Encoding is refused whatever its
        // value.
        if (EqualsNoCase(name, "Content-Length") ? value != "0" : EqualsNoCase(name, "Transfer-Encoding")) {
            return Refuse(413, "a request to this server has no body\n");
        }
        if (EqualsNoCase(name, "Range") && value.find(',') != std::string::npos) {
            continue; // more than one range: the whole asset is the answer
        }
        verdict.head += line + "\r\n";
    }
    verdict.head += "\r\n";
    return verdict;
}

} // namespace tavlexview
