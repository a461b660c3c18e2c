/*
 * Builds the head of an HTTP answer and settles how its body will be framed. ResponseHeaders::set
 * gathers the handler's fields; writeAnswerHead weighs them against the request's facts and the
 * first body bytes, decides in turn on length, connection, content type and transfer coding, and
 * only then writes. Decisions about the handler's fields are kept as flags until the output loop,
 * so the stored headers stay unchanged. AnswerState carries the result out: the body length or -1,
 * whether to chunk, and whether to close afterwards.
 */
#include "http/response_head.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "text/ascii.hpp"

namespace metricfeed::http {
namespace {

bool isSpaceForSniff(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Control bytes that do not occur in plain text. Tab, line feed, form feed, carriage return and
// escape (0x1b) are left out on purpose, so text with terminal colours still counts as text.
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// An HTML signature: the tag (letters compared without case) followed by a
// space or '>'.
bool htmlSignature(std::string_view data, std::string_view tag) {
    // One byte beyond the tag is required, so data that ends right after "<HTML" does not match.
    if (data.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        unsigned char d = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done for letters of the tag
        // only, since it would change '<' and '!' too.
        if (tag[i] >= 'A' && tag[i] <= 'Z') d &= 0xdf;
        if (d != static_cast<unsigned char>(tag[i])) return false;
    }
    const char next = data[tag.size()];
    return next == ' ' || next == '>';
}

// Line breaks inside a value become spaces, so a value cannot end its line early and start another
// field.
void appendValue(std::string& out, std::string_view value) {
    value = text::trimSpace(value);
    for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    appendValue(out, value);
    out += "\r\n";
}

// On false, out may already hold a number: "12x" stores 12 and "-5" stores -5 before they are
// rejected. The caller has to reset it.
bool parseLength(std::string_view s, std::int64_t& out) {
    s = text::trimSpace(s);
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size() && out >= 0;
}

}  // namespace

// An unlisted code gives an empty view, which writeAnswerHead takes as the sign to write a generic
// phrase.
std::string_view statusText(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

bool bodyAllowedForStatus(int code) {
    return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

// The text is formatted once per second and thread and reused in between. The view points into the
// thread's own buffer, which a later call may overwrite, so it must be copied before then and not
// be kept.
std::string_view httpDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local char text[32];
    thread_local std::size_t length = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cachedSecond = now;
    }
    return {text, length};
}

// Upper-cases the first letter and each letter after a '-', and lower-cases the rest:
// "content-TYPE" becomes "Content-Type". A name that is not a token is kept as given.
void canonicalName(std::string_view name, std::string& out) {
    out.assign(name);
    if (!text::isToken(name)) return;
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
        upper = c == '-';
    }
}

// Looks at no more than the first 512 bytes. HTML tags and "<?xml" may follow white space, so they
// are matched against trimmed; the other signatures must stand at the very start and are matched
// against data. An empty body comes out as plain text.
std::string_view sniffContentType(std::string_view body) {
    std::string_view data = body.substr(0, 512);
    std::size_t ws = 0;
    while (ws < data.size() && isSpaceForSniff(static_cast<unsigned char>(data[ws]))) ++ws;
    const std::string_view trimmed = data.substr(ws);
    static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                     "<HTML",
                                                     "<HEAD",
                                                     "<SCRIPT",
                                                     "<IFRAME",
                                                     "<H1",
                                                     "<DIV",
                                                     "<FONT",
                                                     "<TABLE",
                                                     "<A",
                                                     "<STYLE",
                                                     "<TITLE",
                                                     "<B",
                                                     "<BODY",
                                                     "<BR",
                                                     "<P",
                                                     "<!--"};
    // The byte demanded after a tag keeps short tags from matching longer ones: "<BODY>" fails for
    // "<B" because an 'O' follows.
    for (std::string_view tag : kHtmlTags)
        if (htmlSignature(trimmed, tag)) return "text/html; charset=utf-8";
    if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
    if (data.substr(0, 5) == "%PDF-") return "application/pdf";
    if (data.substr(0, 11) == "%!PS-Adobe-") return "application/postscript";
    // The byte order marks are tested before the binary scan, because UTF-16 text usually holds
    // zero bytes, which that scan would report as binary.
    if (data.substr(0, 2) == "\xfe\xff") return "text/plain; charset=utf-16be";
    if (data.substr(0, 2) == "\xff\xfe") return "text/plain; charset=utf-16le";
    if (data.substr(0, 3) == "\xef\xbb\xbf") return "text/plain; charset=utf-8";
    for (unsigned char c : trimmed)
        if (isBinaryByte(c)) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

// Replaces the value of a name already present, so a name occurs once. size_ counts the entries in
// use; slots beyond it are refilled before a new one is added, which lets their strings reuse
// their storage.
void ResponseHeaders::set(std::string_view name, std::string_view value) {
    canonicalName(name, scratch_);
    for (std::size_t i = 0; i < size_; ++i) {
        if (entries_[i].name == scratch_) {
            entries_[i].value.assign(value);
            return;
        }
    }
    if (size_ == entries_.size()) entries_.emplace_back();
    Entry& e = entries_[size_++];
    e.name.assign(scratch_);
    e.value.assign(value);
}

// Compares exactly, so the caller must pass the spelling canonicalName produces: "Content-Type",
// not "content-type".
const std::string* ResponseHeaders::get(std::string_view canonical) const {
    for (std::size_t i = 0; i < size_; ++i)
        if (entries_[i].name == canonical) return &entries_[i].value;
    return nullptr;
}

// Appends the status line, the fields and the empty line to out; firstBody is only measured and
// sniffed here, not written. The del flags drop a field of the handler's, the set views add one of
// the layer's, and using both replaces it. In st, a contentLength of -1 means unknown.
void writeAnswerHead(std::string& out, const ResponseHeaders& headers, const AnswerFacts& facts,
                     AnswerState& st, std::string_view firstBody) {
    const std::string* te = headers.get("Transfer-Encoding");
    const bool hasTE = te != nullptr && !te->empty();
    const std::string_view teValue = te ? std::string_view(*te) : std::string_view{};
    const std::string* conn = headers.get("Connection");
    const bool allowed = bodyAllowedForStatus(st.status);
    bool delLength = false, delTE = false, delConn = false, delType = false;
    std::string_view setType, setConn, setTE;
    char lengthText[24];
    std::string_view setLength;

    const std::string* declared = headers.get("Content-Length");
    if (declared && st.contentLength < 0 && !parseLength(*declared, st.contentLength)) {
        st.contentLength = -1;
        delLength = true;  // an invalid length is dropped
    }
    const bool handlerLength = declared && !delLength;
    // Once the handler is done, firstBody is taken as the whole body, so its size is the length: 5
    // bytes give "5". A HEAD answer without bytes gets no length, since 0 may differ from what a
    // GET would send.
    if (facts.handlerDone && !hasTE && allowed && !handlerLength &&
        (!facts.isHead || !firstBody.empty())) {
        st.contentLength = static_cast<std::int64_t>(firstBody.size());
        auto r = std::to_chars(lengthText, lengthText + sizeof lengthText, st.contentLength);
        setLength = {lengthText, static_cast<std::size_t>(r.ptr - lengthText)};
    }
    bool hasLength = st.contentLength != -1;

    // An HTTP/1.0 connection can stay open only if the client can tell where the answer ends
    // without a close: for HEAD, a known length, or a status without a body. Otherwise the next
    // branch closes it.
    if (facts.wantsKeepAlive10 && (facts.isHead || hasLength || !allowed)) {
        if (!conn) setConn = "keep-alive";
    } else if (!facts.is11 || facts.wantsClose) {
        st.closeAfter = true;
    }
    if (conn && *conn == "close") st.closeAfter = true;
    if (facts.bodyTooBig) {
        st.closeAfter = true;
        delConn = true;
        setConn = "close";
    }

    if (allowed) {
        const std::string* encoding = headers.get("Content-Encoding");
        const bool hasEncoding = encoding != nullptr && !encoding->empty();
        // With a Content-Encoding the bytes are in coded form, so sniffing them would describe the
        // coding and not the content.
        if (!headers.get("Content-Type") && !hasEncoding && !hasTE && !firstBody.empty())
            setType = sniffContentType(firstBody);
    } else {
        delLength = delTE = true;
        if (st.status == 304) delType = true;
    }

    // A transfer coding set by the handler outranks a length, as the two must not frame the same
    // body. Resetting st.contentLength tells the caller too.
    if (hasLength && hasTE && teValue != "identity") {
        delLength = true;
        setLength = {};
        hasLength = false;
        st.contentLength = -1;
    }
    st.chunking = false;
    if (facts.isHead || !allowed || st.status == 204 || hasLength) {
        delTE = true;  // no body, or one framed by its length
    } else if (facts.is11) {
        // "identity" asks for the bytes as they are, so without a length only the close can end
        // the body.
        if (hasTE && teValue == "identity") {
            st.closeAfter = true;
            delTE = true;
        } else {
            st.chunking = true;
            setTE = "chunked";
            // The handler's "chunked" is dropped because setTE writes it again. Another coding,
            // such as "gzip", stays and is written ahead of "chunked".
            if (hasTE && teValue == "chunked") delTE = true;
        }
    } else {
        // HTTP/1.0 has no chunked coding, so a body of unknown length ends with the connection.
        st.closeAfter = true;
        delTE = true;
    }
    if (st.chunking) {
        delLength = true;
        setLength = {};
    }
    // A 101 answer needs its "Connection: upgrade" to complete the switch, so that field is not
    // replaced by "close" even when closeAfter is set.
    const bool protocolSwitch =
        st.status == 101 && headers.get("Upgrade") && conn && text::hasToken(*conn, "upgrade");
    if (st.closeAfter && !(conn && text::hasToken(*conn, "close")) && !protocolSwitch) {
        delConn = true;
        if (facts.is11) setConn = "close";
    }

    out += facts.is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    char code[16];
    auto r = std::to_chars(code, code + sizeof code, st.status);
    const std::string_view codeText(code, static_cast<std::size_t>(r.ptr - code));
    const std::string_view reason = statusText(st.status);
    if (!reason.empty()) {
        out += codeText;
        out += ' ';
        out += reason;
    } else {
        // A code without a known phrase repeats its number: 299 gives "299 status code 299".
        if (st.status < 100) out += '0';
        out += codeText;
        out += " status code ";
        out += codeText;
    }
    out += "\r\n";

    // The handler's fields, sorted by name.
    std::array<const ResponseHeaders::Entry*, 64> sorted;
    std::size_t n = 0;
    for (const auto& e : headers) {
        // Stops at the array's 64 places, so sorted cannot be overrun.
        if (n == sorted.size()) break;
        if (!text::isToken(e.name)) continue;
        if ((delLength && e.name == "Content-Length") || (delTE && e.name == "Transfer-Encoding") ||
            (delConn && e.name == "Connection") || (delType && e.name == "Content-Type"))
            continue;
        sorted[n++] = &e;
    }
    // Sorting makes the output independent of the order in which the handler set its fields.
    std::sort(sorted.begin(), sorted.begin() + n,
              [](const auto* a, const auto* b) { return a->name < b->name; });
    for (std::size_t i = 0; i < n; ++i) appendField(out, sorted[i]->name, sorted[i]->value);

    // Then the layer's own, in a fixed order.
    if (!headers.get("Date")) appendField(out, "Date", httpDate());
    // An empty view means there is nothing to add. The del flags do not touch these fields, so a
    // length computed here is still written after an invalid one was dropped.
    if (!setLength.empty()) appendField(out, "Content-Length", setLength);
    if (!setType.empty()) appendField(out, "Content-Type", setType);
    if (!setConn.empty()) appendField(out, "Connection", setConn);
    if (!setTE.empty()) appendField(out, "Transfer-Encoding", setTE);
    out += "\r\n";
}

}  // namespace metricfeed::http
