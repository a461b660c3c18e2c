// The request loop of one connection: reading heads, routing, the layer's
// own answers, and takeover.
#include "http/connection.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "http/connection_impl.hpp"
#include "http/errors.hpp"
#include "http/text.hpp"
#include "http/uri.hpp"
#include "log/log.hpp"

namespace metricfeed::http {
namespace {

// A connection starts with this much buffer; a longer head grows it, and a
// buffer grown past kShrinkAbove goes back to this size between requests.
constexpr std::size_t kInitialBuffer = 4096;
constexpr std::size_t kShrinkAbove = 64 * 1024;
// An OPTIONS * body is read up to this size; a longer one closes the connection.
constexpr std::size_t kMaxOptionsBody = 4096;

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
    const auto address = ep.address();
    std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return text + ":" + std::to_string(ep.port());
}

void setSocketOptions(asio::ip::tcp::socket& socket) {
    std::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    // Probes after 15 s of silence, then every 15 s; dropped after 9 unanswered.
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(15), ec);
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(15), ec);
    socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(9), ec);
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, const Router& router)
    : socket_(std::move(socket)), router_(router) {}

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const Router& router) {
    Connection connection(std::move(socket), router);
    co_await connection.run();
}

asio::awaitable<void> Connection::run() {
    setSocketOptions(socket_);
    std::error_code ec;
    remote_ = socket_.remote_endpoint(ec);
    in_.resize(kInitialBuffer);
    body_.reserve(2048);
    request_.remote = remote_;
    request_.body = this;
    while (true) {
        if (!co_await readHead()) co_return;
        co_await dispatch();
        if (takenOver_) co_return;
        co_await finishAnswer();
        if (answer_.closeAfter || broken_) {
            co_await closeGracefully();
            co_return;
        }
        lastWasPost_ = request_.method == "POST";
    }
}

// Reads and parses the next request head. False when the connection is done:
// it failed, the client left, or the request was refused.
asio::awaitable<bool> Connection::readHead() {
    // The bytes after the previous request move to the front.
    const std::size_t keep = end_ - bodyPos_;
    std::memmove(in_.data(), in_.data() + bodyPos_, keep);
    end_ = keep;
    headEnd_ = bodyPos_ = 0;
    if (in_.capacity() > kShrinkAbove && keep <= kInitialBuffer) in_.resize(kInitialBuffer);
    scanner_.reset();

    std::size_t skip = lastWasPost_ ? 4 : 0;  // tolerance for a stray CRLF after a POST body
    while (true) {
        while (skip > 0 && end_ > 0 && (in_.data()[0] == '\r' || in_.data()[0] == '\n')) {
            std::memmove(in_.data(), in_.data() + 1, --end_);
            --skip;
        }
        const auto status = scanner_.scan(in_.data(), end_);
        if (status == HeadScanner::Status::complete) break;
        if (status == HeadScanner::Status::failed) {
            co_await refuse(errorAnswer(scanner_.error()));
            co_return false;
        }
        if (end_ == in_.capacity()) {
            std::size_t grown = in_.capacity() * 2;
            in_.resize(grown < kMaxHeadBytes ? grown : kMaxHeadBytes);
        }
        if (co_await readMore()) co_return false;  // nothing is sent to a client that left
    }
    headEnd_ = bodyPos_ = scanner_.length();
    reserveBodyRoom();
    const RequestError error = parseHead(in_.data(), headEnd_, request_, info_, pathScratch_);
    if (error != RequestError::none) {
        co_await refuse(errorAnswer(error));
        co_return false;
    }

    bodyKind_ = info_.chunked ? BodyKind::chunked
                : info_.contentLength > 0 ? BodyKind::length
                                          : BodyKind::none;
    bodyLeft_ = info_.contentLength;
    bodyEnded_ = bodyKind_ == BodyKind::none;
    chunked_.reset();
    bodyError_.clear();
    expectContinue_ = wroteContinue_ = false;
    headers_.clear();
    answer_ = AnswerState{};
    status_ = 0;
    headSent_ = bodyTooBig_ = false;
    written_ = 0;
    body_.clear();
    co_return true;
}

asio::awaitable<void> Connection::dispatch() {
    const bool is11 = request_.versionMajor > 1 || request_.versionMinor >= 1;
    if (!info_.expect.empty()) {
        if (!hasToken(info_.expect, "100-continue")) {
            // Only "100-continue" is understood; no handler runs.
            setHeader("Connection", "close");
            setStatus(417);
            co_return;
        }
        expectContinue_ = is11 && bodyKind_ != BodyKind::none;
    }
    if (info_.asterisk) {
        if (request_.method == "OPTIONS") {
            co_await optionsAsterisk();
        } else {
            if (is11) setHeader("Connection", "close");
            setStatus(400);
        }
        co_return;
    }
    std::string_view path = request_.path;
    if (request_.method != "CONNECT") {
        cleanPath(request_.path, cleaned_);
        if (cleaned_ != request_.path) {
            co_await redirect();
            co_return;
        }
    }
    if (const Handler* handler = router_.find(path)) {
        co_await runHandler(*handler);
    } else {
        co_await notFound();
    }
}

asio::awaitable<void> Connection::runHandler(const Handler& handler) {
    std::string fault;
    try {
        co_await handler(*this, request_);
        co_return;
    } catch (const std::exception& e) {
        fault = e.what();
    } catch (...) {
        fault = "unknown exception";
    }
    // A failed handler ends its own connection, without an answer.
    log::report("http: panic serving " + endpointText(remote_) + ": " + fault + "\n");
    if (!takenOver_) {
        std::error_code ec;
        socket_.close(ec);
        broken_ = true;
    }
}

asio::awaitable<void> Connection::optionsAsterisk() {
    setHeader("Content-Length", "0");
    std::size_t total = 0;
    while (true) {
        std::error_code ec;
        const std::string_view piece = co_await read(ec);
        if (ec || piece.empty()) break;
        total += piece.size();
        if (total > kMaxOptionsBody) {
            setHeader("Connection", "close");
            break;
        }
    }
}

asio::awaitable<void> Connection::notFound() {
    setHeader("Content-Type", "text/plain; charset=utf-8");
    setHeader("X-Content-Type-Options", "nosniff");
    setStatus(404);
    co_await write("404 page not found\n");
}

asio::awaitable<void> Connection::redirect() {
    std::string location, link;
    redirectTarget(cleaned_, request_.query, location, link);
    setHeader("Location", location);
    const bool get = request_.method == "GET";
    if (get || request_.method == "HEAD") setHeader("Content-Type", "text/html; charset=utf-8");
    setStatus(301);
    if (get) co_await write("<a href=\"" + link + "\">Moved Permanently</a>.\n\n");
}

std::optional<TakenConnection> Connection::takeover(std::error_code& ec) {
    ec.clear();
    if (takenOver_) {
        ec = BodyError::taken_over;
        return std::nullopt;
    }
    if (headSent_ || status_ != 0 || !body_.empty()) {
        ec = BodyError::answer_started;
        return std::nullopt;
    }
    TakenConnection taken{std::move(socket_),
                          std::string(in_.data() + bodyPos_, end_ - bodyPos_)};
    takenOver_ = true;
    // The handler may run for as long as the connection lives: keep only the
    // head its request refers to.
    const char* oldBase = in_.data();
    in_.resize(headEnd_);
    rebaseRequest(oldBase, in_.data());
    end_ = bodyPos_ = headEnd_;
    body_ = std::string();
    out_ = std::string();
    cleaned_ = std::string();
    headers_.release();
    return taken;
}

void Connection::rebaseRequest(const char* oldBase, char* newBase) {
    if (oldBase == newBase) return;
    const auto lo = reinterpret_cast<std::uintptr_t>(oldBase);
    auto move = [&](std::string_view& v) {
        const auto p = reinterpret_cast<std::uintptr_t>(v.data());
        if (v.data() != nullptr && p >= lo && p - lo <= headEnd_)
            v = std::string_view(newBase + (p - lo), v.size());
    };
    move(request_.method);
    move(request_.target);
    move(request_.path);
    move(request_.query);
    for (Field& f : request_.fields) {
        move(f.name);
        move(f.value);
    }
}

}  // namespace metricfeed::http
