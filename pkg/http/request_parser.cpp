/*
 * Turns the raw bytes of a request head into a Request in two passes. HeadScanner::scan runs while
 * bytes arrive and checks just enough to find the end or fail early. parseHead then goes over the
 * complete head: it splits and joins the field lines, settles how the body is framed and whether
 * the connection stays open, and decodes the path last. Both passes share parseRequestLine and
 * lineAt, so they agree on where a line ends. The resulting views point into the caller's buffer,
 * which has to outlive them.
 */
#include "http/request_parser.hpp"

#include <cstring>

#include "http/text.hpp"
#include "text/ascii.hpp"

namespace metricfeed::http {
namespace {

#define MF_ERROR_HEADERS "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
// Puts the reason in both the status line and the body: malformed_host gives "HTTP/1.1 400 Bad
// Request: malformed Host header" and the body "400 Bad Request: malformed Host header".
#define MF_REASON(code, phrase, reason) \
    "HTTP/1.1 " code " " phrase ": " reason MF_ERROR_HEADERS code " " phrase ": " reason

// A line without its line end: "\n" or "\r\n".
std::string_view lineAt(const char* base, std::size_t start, std::size_t newline) {
    // At most one '\r' is dropped, and the end > start test keeps an empty line from looking at
    // the byte before it.
    std::size_t end = newline;
    if (end > start && base[end - 1] == '\r') --end;
    return {base + start, end - start};
}

// Takes any pair of single digits, so "HTTP/3.7" gives 3 and 7; parseHead refuses such a version
// later, with a 505 instead of a 400.
bool parseVersion(std::string_view v, int& major, int& minor) {
    if (v == "HTTP/1.1") return major = 1, minor = 1, true;
    if (v == "HTTP/1.0") return major = 1, minor = 0, true;
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
    if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
    major = v[5] - '0';
    minor = v[7] - '0';
    return true;
}

bool atLeast11(const RequestLine& l) { return l.major > 1 || (l.major == 1 && l.minor >= 1); }

// Strict decimal: digits only, at most 2^63-1.
bool parseLength(std::string_view s, std::int64_t& out) {
    // Nineteen digits reach at most 9999999999999999999, below 2^64, so n cannot wrap in the loop;
    // the test after it cuts the range down to INT64_MAX.
    if (s.empty() || s.size() > 19) return false;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(n);
    return true;
}

}  // namespace

// The answers carry no Content-Length, so the closing connection marks the end of the body.
std::string_view errorAnswer(RequestError error) {
    switch (error) {
        case RequestError::too_large:
            return "HTTP/1.1 431 Request Header Fields Too Large" MF_ERROR_HEADERS
                   "431 Request Header Fields Too Large";
        case RequestError::unsupported_te:
            return "HTTP/1.1 501 Not Implemented" MF_ERROR_HEADERS "Unsupported transfer encoding";
        case RequestError::unsupported_version:
            return MF_REASON("505", "HTTP Version Not Supported", "unsupported protocol version");
        case RequestError::missing_host:
            return MF_REASON("400", "Bad Request", "missing required Host header");
        case RequestError::malformed_host:
            return MF_REASON("400", "Bad Request", "malformed Host header");
        case RequestError::invalid_header_name:
            return MF_REASON("400", "Bad Request", "invalid header name");
        case RequestError::invalid_header_value:
            return MF_REASON("400", "Bad Request", "invalid header value");
        case RequestError::none:
        case RequestError::bad_request:
            break;
    }
    return "HTTP/1.1 400 Bad Request" MF_ERROR_HEADERS "400 Bad Request";
}

#undef MF_REASON
#undef MF_ERROR_HEADERS

// Splits at the first two spaces, so a third one lands in the version text and fails there: "GET
// /a b HTTP/1.1" leaves "b HTTP/1.1". On false, out may be partly filled.
bool parseRequestLine(std::string_view line, RequestLine& out) {
    std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return false;
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!text::isToken(out.method)) return false;
    if (!parseVersion(version, out.major, out.minor)) return false;
    out.http2 = version == "HTTP/2.0";
    return parseTarget(out.target, out.method == "CONNECT", out.parts);
}

// Both outcomes stick: after a failure or a complete head, further calls repeat the result until
// reset.
HeadScanner::Status HeadScanner::scan(const char* head, std::size_t size) {
    if (error_ != RequestError::none) return Status::failed;
    if (end_ != 0) return Status::complete;
    // Bytes past the cap are not searched: a head of exactly kMaxHeadBytes still completes, while
    // one whose last line feed lies further on fails as too large.
    const std::size_t limit = size < kMaxHeadBytes ? size : kMaxHeadBytes;
    while (true) {
        const std::size_t from = lineStart_ + searched_;
        const void* nl = from < limit ? std::memchr(head + from, '\n', limit - from) : nullptr;
        if (nl == nullptr) {
            // Lets the next call skip what was searched: after "GET / HT" searched_ is 8, and the
            // search resumes at byte 8.
            searched_ = limit - lineStart_;
            if (size >= kMaxHeadBytes) {
                error_ = RequestError::too_large;
                return Status::failed;
            }
            return Status::need_more;
        }
        const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(nl) - head);
        std::string_view line = lineAt(head, lineStart_, newline);
        lineStart_ = newline + 1;
        searched_ = 0;
        if (lines_++ == 0) {
            // Parsed for its verdict alone: the buffer may move before the head is complete, so
            // parseHead parses this line again for its views.
            RequestLine parsed;
            if (!parseRequestLine(line, parsed)) {
                error_ = RequestError::bad_request;
                return Status::failed;
            }
            continue;
        }
        if (line.empty()) {
            end_ = lineStart_;
            return Status::complete;
        }
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        // A first field line cannot continue anything; other lines need a colon.
        if ((continuation && lines_ == 2) ||
            (!continuation && line.find(':') == std::string_view::npos)) {
            error_ = RequestError::bad_request;
            return Status::failed;
        }
    }
}

// The order of the checks decides which error a request with several faults gets: body framing
// comes before version, then Host, then field names and values, and the path last. On an error,
// request and info may be partly filled.
RequestError parseHead(char* head, std::size_t size, Request& request, HeadInfo& info,
                       std::string& scratch) {
    info = HeadInfo{};
    request.fields.clear();
    request.contentLength.reset();
    std::size_t pos = 0;
    // Without a line feed the rest of the head counts as the line, and pos goes past size, which
    // ends the loops that test pos < size.
    auto nextLine = [&](std::size_t& start) {
        start = pos;
        const char* nl = static_cast<const char*>(std::memchr(head + pos, '\n', size - pos));
        const std::size_t newline = nl ? static_cast<std::size_t>(nl - head) : size;
        pos = newline + 1;
        return lineAt(head, start, newline);
    };
    std::size_t start = 0;
    RequestLine line;
    if (!parseRequestLine(nextLine(start), line)) return RequestError::bad_request;

    // Field lines; a line that starts with a space or tab continues the
    // previous value and is joined to it with one space, in place.
    while (pos < size) {
        std::string_view text = nextLine(start);
        if (text.empty()) break;
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || text[0] == ' ' || text[0] == '\t')
            return RequestError::bad_request;
        char* valueBegin = head + start + colon + 1;
        char* valueEnd = head + start + text.size();
        while (valueBegin < valueEnd && (*valueBegin == ' ' || *valueBegin == '\t')) ++valueBegin;
        while (pos < size && (head[pos] == ' ' || head[pos] == '\t')) {
            std::size_t contStart = 0;
            std::string_view more = text::trimSpace(nextLine(contStart));
            *valueEnd++ = ' ';
            // The joined text cannot overwrite unread bytes, because the space takes the place of
            // the old line end and the text moves toward the front. Source and target may overlap,
            // hence memmove. "A: b\r\n  c\r\n" gives the value "b c".
            std::memmove(valueEnd, more.data(), more.size());
            valueEnd += more.size();
        }
        std::string_view value(valueBegin, static_cast<std::size_t>(valueEnd - valueBegin));
        request.fields.push_back({text.substr(0, colon), text::trimSpace(value)});
    }

    request.method = line.method;
    request.target = line.target;
    request.query = line.parts.query;
    request.versionMajor = line.major;
    request.versionMinor = line.minor;
    info.asterisk = line.parts.asterisk;

    int hosts = 0, transferEncodings = 0;
    std::string_view host, transferEncoding, contentLength, connection;
    bool haveContentLength = false, lengthConflict = false;
    for (const Field& f : request.fields) {
        if (text::equalFold(f.name, "Host")) {
            if (hosts++ == 0) host = f.value;
        } else if (text::equalFold(f.name, "Transfer-Encoding")) {
            if (transferEncodings++ == 0) transferEncoding = f.value;
        } else if (text::equalFold(f.name, "Content-Length")) {
            // Repeats are allowed only with the same value.
            if (haveContentLength && f.value != contentLength) lengthConflict = true;
            if (!haveContentLength) contentLength = f.value;
            haveContentLength = true;
        } else if (text::equalFold(f.name, "Connection")) {
            if (text::hasToken(f.value, "close")) info.wantsClose = true;
            if (connection.empty()) connection = f.value;
        } else if (text::equalFold(f.name, "Expect")) {
            if (info.expect.data() == nullptr) info.expect = f.value;
        }
    }
    if (hosts > 1) return RequestError::bad_request;
    // Transfer-Encoding counts from HTTP/1.1 on; an HTTP/1.0 request's is ignored.
    if (transferEncodings > 0 && atLeast11(line)) {
        if (transferEncodings != 1 || !text::equalFold(transferEncoding, "chunked"))
            return RequestError::unsupported_te;
        // A Content-Length sent along is not stored here, so info.contentLength stays 0 and
        // request.contentLength stays empty.
        info.chunked = true;
    } else if (lengthConflict ||
               (!contentLength.empty() && !parseLength(contentLength, info.contentLength))) {
        return RequestError::bad_request;
    } else if (!contentLength.empty()) {
        request.contentLength = static_cast<std::uint64_t>(info.contentLength);
    }

    // The HTTP/2 preface "PRI * HTTP/2.0" is the one request line that passes with a major version
    // other than 1; without fields it needs no Host either.
    const bool h2Preface = line.method == "PRI" && line.parts.asterisk && line.http2;
    if (line.major != 1 && !h2Preface) return RequestError::unsupported_version;
    const bool h2Upgrade = h2Preface && request.fields.empty();
    if (atLeast11(line) && hosts == 0 && !h2Upgrade && line.method != "CONNECT")
        return RequestError::missing_host;
    if (hosts == 1 && !isHostValue(host)) return RequestError::malformed_host;
    for (const Field& f : request.fields) {
        if (!text::isToken(f.name)) return RequestError::invalid_header_name;
        if (!isFieldValue(f.value)) return RequestError::invalid_header_value;
    }

    // HTTP/1.0 closes by default, so wantsClose is set unless some Connection field lists
    // keep-alive.
    if (line.major == 1 && line.minor == 0) {
        info.wantsKeepAlive10 = text::hasToken(connection, "keep-alive");
        bool anyKeepAlive = false;
        for (const Field& f : request.fields)
            if (text::equalFold(f.name, "Connection") && text::hasToken(f.value, "keep-alive"))
                anyKeepAlive = true;
        if (!anyKeepAlive) info.wantsClose = true;
    }
    if (h2Upgrade) info.wantsClose = true;

    // The path may end up pointing into scratch, so scratch has to live as long as the request's
    // views.
    if (!decodePath(line.parts.rawPath, scratch, request.path)) return RequestError::bad_request;
    return RequestError::none;
}

}  // namespace metricfeed::http
