// The sending side of a connection: the response writer that handlers use,
// answer framing on the wire, and closing.
#include <algorithm>
#include <array>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <stdexcept>
#include <string>

#include "http/connection_impl.hpp"

namespace metricfeed::http {
namespace {

void appendChunkSize(std::string& out, std::size_t n) {
    char hex[20];
    auto r = std::to_chars(hex, hex + sizeof hex, n, 16);
    out.append(hex, static_cast<std::size_t>(r.ptr - hex));
    out += "\r\n";
}

}  // namespace

void setPlainTextError(ResponseWriter& response, int status) {
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setStatus(status);
}

asio::awaitable<void> refuse(ResponseWriter& response, int status, std::string_view body) {
    setPlainTextError(response, status);
    co_await response.write(body);
}

void Connection::setHeader(std::string_view name, std::string_view value) {
    if (ex_.headSent || takenOver_) return;
    headers_.set(name, value);
}

void Connection::setStatus(int status) {
    if (ex_.status != 0 || takenOver_) return;
    if (status < 100 || status > 999)
        throw std::invalid_argument("invalid status code " + std::to_string(status));
    ex_.status = status;
}

AnswerFacts Connection::facts(bool handlerDone) const {
    AnswerFacts f;
    f.is11 = request_.versionMajor > 1 || request_.versionMinor >= 1;
    f.isHead = request_.method == "HEAD";
    f.wantsClose = ex_.info.wantsClose;
    f.wantsKeepAlive10 = ex_.info.wantsKeepAlive10;
    f.handlerDone = handlerDone;
    f.bodyTooBig = ex_.bodyTooBig;
    return f;
}

// Checks and counts body bytes about to be written; false when they are
// not to be sent.
bool Connection::admitBody(std::string_view bytes) {
    if (takenOver_ || broken_) return false;
    if (ex_.status == 0) ex_.status = 200;
    if (!bodyAllowedForStatus(ex_.status) || bytes.empty()) return false;
    if (ex_.answer.contentLength < 0) {
        if (const std::string* declared = headers_.get("Content-Length")) {
            std::int64_t n = -1;
            auto r = std::from_chars(declared->data(), declared->data() + declared->size(), n);
            if (r.ec == std::errc{} && r.ptr == declared->data() + declared->size() && n >= 0)
                ex_.answer.contentLength = n;
        }
    }
    // Bytes past a declared length are refused.
    if (ex_.answer.contentLength >= 0 &&
        ex_.written + static_cast<std::int64_t>(bytes.size()) > ex_.answer.contentLength)
        return false;
    ex_.written += static_cast<std::int64_t>(bytes.size());
    return true;
}

asio::awaitable<void> Connection::write(std::string_view bytes) {
    if (!admitBody(bytes)) co_return;
    while (bytes.size() > kAnswerBuffer - body_.size()) {
        if (body_.empty()) {
            co_await flushBody(bytes);
            co_return;
        }
        const std::size_t n = kAnswerBuffer - body_.size();
        body_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        co_await flushBody(body_);
        body_.clear();
        if (broken_) co_return;
    }
    body_.append(bytes);
}

// Sends body bytes while the handler still runs, after the head if that has
// not gone out yet.
asio::awaitable<void> Connection::flushBody(std::string_view data) {
    out_.clear();
    if (!ex_.headSent) {
        ex_.answer.status = ex_.status;
        writeAnswerHead(out_, headers_, facts(false), ex_.answer, data);
        ex_.headSent = true;
    }
    if (request_.method == "HEAD") {
        co_await send(out_);
    } else if (ex_.answer.chunking) {
        appendChunkSize(out_, data.size());
        co_await send(out_, data, "\r\n");
    } else {
        co_await send(out_, data);
    }
}

asio::awaitable<void> Connection::finishAnswer() {
    if (broken_) co_return;
    if (ex_.status == 0) ex_.status = 200;
    const std::string* connection = headers_.get("Connection");
    const bool closing = ex_.info.wantsClose || (connection && *connection == "close");
    if (!closing && !ex_.headSent)
        co_await discardBody();
    else if (!ex_.bodyEnded)
        ex_.answer.closeAfter = true;
    composeAnswerEnd();
    co_await send(out_);
}

// Puts what is left of the answer into out_: the head if it has not gone out,
// the held-back body, and the last chunk.
void Connection::composeAnswerEnd() {
    if (ex_.status == 0) ex_.status = 200;
    out_.clear();
    const bool head = request_.method == "HEAD";
    if (!ex_.headSent) {
        ex_.answer.status = ex_.status;
        writeAnswerHead(out_, headers_, facts(true), ex_.answer, body_);
        ex_.headSent = true;
    }
    if (!head && !body_.empty()) {
        if (ex_.answer.chunking) appendChunkSize(out_, body_.size());
        out_ += body_;
        if (ex_.answer.chunking) out_ += "\r\n";
    }
    if (!head && ex_.answer.chunking) out_ += "0\r\n\r\n";
    // A body shorter than its declared length leaves the client waiting.
    if (!head && ex_.answer.contentLength >= 0 && bodyAllowedForStatus(ex_.answer.status) &&
        ex_.written != ex_.answer.contentLength)
        ex_.answer.closeAfter = true;
}

// Writes what the socket takes without waiting; returns the bytes written.
// A failure marks the connection broken.
std::size_t Connection::sendAtOnce(std::string_view a, std::string_view b, std::string_view c) {
    if (broken_) return 0;
    const std::array<asio::const_buffer, 3> buffers{asio::buffer(a), asio::buffer(b),
                                                    asio::buffer(c)};
    std::error_code ec;
    const std::size_t n = socket_.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block) broken_ = true;
    return n;
}

asio::awaitable<void> Connection::send(std::string_view a, std::string_view b, std::string_view c) {
    std::size_t sent = sendAtOnce(a, b, c);
    if (broken_ || sent == a.size() + b.size() + c.size()) co_return;
    std::array<asio::const_buffer, 3> rest{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
    for (asio::const_buffer& buffer : rest) {
        const std::size_t skip = std::min(sent, buffer.size());
        buffer += skip;
        sent -= skip;
    }
    std::error_code ec;
    co_await asio::async_write(socket_, rest, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) broken_ = true;
}

}  // namespace metricfeed::http
