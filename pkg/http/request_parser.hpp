#pragma once
// Parsing of a request head (request line and header fields) straight from
// the connection's buffer: the scanner finds where the head ends while the
// bytes arrive, then parseHead fills a Request whose views point into the
// buffer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/uri.hpp"

namespace metricfeed::http {

/// Largest request head: 1 MiB of request line and fields plus an
/// allowance of 4096 bytes, counted with line ends and the final empty line.
inline constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;

/// Why a request is refused before routing. Each one closes the connection.
enum class RequestError {
    none,
    bad_request,           ///< 400 "Bad Request"
    too_large,             ///< 431, the head exceeds kMaxHeadBytes
    unsupported_te,        ///< 501 "Unsupported transfer encoding"
    unsupported_version,   ///< 505 with a reason
    missing_host,          ///< 400 with a reason
    malformed_host,        ///< 400 with a reason
    invalid_header_name,   ///< 400 with a reason
    invalid_header_value,  ///< 400 with a reason
};

/// The exact answer bytes for a refused request.
std::string_view errorAnswer(RequestError error);

/// Method, target and version of a request line.
struct RequestLine {
    std::string_view method;
    std::string_view target;
    int major = 0;
    int minor = 0;
    bool http2 = false;  ///< the version text was exactly "HTTP/2.0"
    Target parts;
};

/// Parses a request line (without its line end). False when it is malformed.
bool parseRequestLine(std::string_view line, RequestLine& out);

/// Finds the end of a request head as its bytes arrive, and rejects a bad
/// request line or field line as soon as that line is complete.
class HeadScanner {
  public:
    enum class Status { need_more, complete, failed };

    /// Scans head[0, size): the request's bytes so far, from its first byte.
    /// Resumes where the previous call stopped; head may have moved.
    Status scan(const char* head, std::size_t size);
    /// Length of the complete head, final empty line included.
    std::size_t length() const { return end_; }
    /// Why scanning failed.
    RequestError error() const { return error_; }
    /// Starts over for the next request.
    void reset() { *this = HeadScanner{}; }

  private:
    std::size_t lineStart_ = 0;  ///< first byte of the line being scanned
    std::size_t searched_ = 0;   ///< bytes of that line already searched for '\n'
    std::size_t lines_ = 0;      ///< complete lines so far
    std::size_t end_ = 0;
    RequestError error_ = RequestError::none;
};

/// What the layer needs of a request beyond what the handler sees.
struct HeadInfo {
    bool chunked = false;            ///< the body uses the chunked coding
    std::int64_t contentLength = 0;  ///< body length when not chunked
    bool wantsClose = false;         ///< the connection ends after this answer
    bool wantsKeepAlive10 = false;   ///< HTTP/1.0 with "Connection: keep-alive"
    std::string_view expect;         ///< the first Expect value
    bool asterisk = false;           ///< the target was "*"
};

/// Parses a complete head of length size (as found by HeadScanner) into
/// request and info. Folded field lines are joined in place, so head is
/// modified. scratch holds the decoded path when decoding changes it.
RequestError parseHead(char* head, std::size_t size, Request& request, HeadInfo& info,
                       std::string& scratch);

}  // namespace metricfeed::http
