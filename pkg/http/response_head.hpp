#pragma once
// The status line and header fields of an answer, and the framing decisions
// that go with them (Content-Length, chunked coding, connection close).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace metricfeed::http {

/// The standard reason phrase of a status code (RFC 9110), or empty.
std::string_view statusText(int code);

/// False for 1xx, 204 and 304: answers that never carry a body.
bool bodyAllowedForStatus(int code);

/// The current time as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
/// The view stays valid on the calling thread until the next call.
std::string_view httpDate();

/// The canonical form of a field name: first letter and every letter after
/// '-' upper case, the others lower case. A name that is not a token stays as given.
void canonicalName(std::string_view name, std::string& out);

/// The content type of a body from its first 512 bytes (WHATWG MIME
/// sniffing, reduced to HTML, XML, PDF, PostScript, text and binary).
std::string_view sniffContentType(std::string_view body);

/// The header fields a handler set, one value per canonical name.
class ResponseHeaders {
  public:
    struct Entry {
        std::string name;
        std::string value;
    };
    /// Sets name (canonicalised) to value, replacing an earlier value.
    void set(std::string_view name, std::string_view value);
    /// The value of a canonical name, or null.
    const std::string* get(std::string_view canonical) const;
    /// Forgets every field; the storage is kept for the next answer.
    void clear() { size_ = 0; }
    /// Frees the storage.
    void release() { entries_ = {}, size_ = 0; }
    const Entry* begin() const { return entries_.data(); }
    const Entry* end() const { return entries_.data() + size_; }

  private:
    std::vector<Entry> entries_;
    std::size_t size_ = 0;
    std::string scratch_;
};

/// What an answer's framing depends on besides its fields.
struct AnswerFacts {
    bool is11 = true;               ///< the request was HTTP/1.1 or later
    bool isHead = false;            ///< the request method was HEAD
    bool wantsClose = false;        ///< the request asked to close the connection
    bool wantsKeepAlive10 = false;  ///< HTTP/1.0 request with "Connection: keep-alive"
    bool handlerDone = false;       ///< the handler has returned: firstBody is the whole body
    bool bodyTooBig = false;        ///< too much unread request body to throw away
};

/// Framing of one answer, settled when its head is written.
struct AnswerState {
    int status = 200;
    std::int64_t contentLength = -1;  ///< body length when known
    bool chunking = false;            ///< the body goes out in chunks
    bool closeAfter = false;          ///< the connection closes after this answer
};

/// Appends the status line, the fields and the empty line of an answer to
/// out. firstBody is the start of the body (all of it once the handler has
/// returned); it decides sniffing and an automatic Content-Length.
void writeAnswerHead(std::string& out, const ResponseHeaders& headers, const AnswerFacts& facts,
                     AnswerState& state, std::string_view firstBody);

}  // namespace metricfeed::http
