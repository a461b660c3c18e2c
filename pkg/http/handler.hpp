#pragma once
// What a route handler sees of the HTTP layer: the request, a response
// writer, and the means to take the connection over.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace metricfeed::http {

/// One request header field, as received (name case kept).
struct Field {
    std::string_view name;
    std::string_view value;
};

/// The request body as a stream, read once from its start.
class BodyReader {
  public:
    virtual ~BodyReader() = default;
    /// The next piece of the body, or an empty view at its end. The view stays
    /// valid until the next call. A failed read (the client went away, broken
    /// chunked framing) sets ec and returns an empty view.
    virtual asio::awaitable<std::string_view> read(std::error_code& ec) = 0;
};

/// One parsed request. Its views stay valid while the handler runs; a
/// takeover moves them, so views copied out of it must not outlive one.
struct Request {
    std::string_view method;
    std::string_view target;  ///< request target as received
    std::string_view path;    ///< percent-decoded path, without the query
    std::string_view query;   ///< the text after '?', without it
    int versionMajor = 1;     ///< HTTP/versionMajor.versionMinor
    int versionMinor = 1;     ///< HTTP/1.versionMinor
    std::vector<Field> fields;
    /// The body length announced with Content-Length, as the layer parsed it;
    /// none for a chunked body or one without that field.
    std::optional<std::uint64_t> contentLength;
    asio::ip::tcp::endpoint remote;
    BodyReader* body = nullptr;

    /// The first value of the named field (name compared without letter case).
    std::optional<std::string_view> field(std::string_view name) const;
};

/// A connection that a handler took over: from then on the HTTP layer neither
/// reads, writes nor closes it.
struct TakenConnection {
    asio::ip::tcp::socket socket;
    std::string pending;  ///< bytes already received past the request's end
};

/// How a handler answers.
class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;
    virtual void setHeader(std::string_view name, std::string_view value) = 0;
    /// Sets the status; only the first call counts.
    virtual void setStatus(int status) = 0;
    /// Writes body bytes (status 200 first if none was set).
    virtual asio::awaitable<void> write(std::string_view bytes) = 0;
    /// Hands the connection to the handler. Fails (ec set, nothing returned)
    /// when the connection cannot be taken over.
    virtual std::optional<TakenConnection> takeover(std::error_code& ec) = 0;
};

/// Sets the status and the fields of a plain-text error answer:
/// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
/// Fields set before stay, ahead of these.
void setPlainTextError(ResponseWriter& response, int status);

/// Answers with a plain-text error (setPlainTextError) whose body is body:
/// a short message and one line feed, such as "Forbidden\n".
asio::awaitable<void> refuse(ResponseWriter& response, int status, std::string_view body);

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, const Request&)>;

}  // namespace metricfeed::http
