// The request loop of one connection: reading heads, routing, the layer's
// own answers, closing, and takeover. The loop is a chain of completion
// handlers; only a route handler, or a request whose body must be read,
// runs in a coroutine.
#include "http/connection.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "http/connection_impl.hpp"
#include "http/errors.hpp"
#include "http/memory.hpp"
#include "http/uri.hpp"
#include "log/log.hpp"
#include "text/ascii.hpp"

namespace metricfeed::http {
namespace {

// A connection starts with this much buffer; a longer head grows it, and a
// buffer grown past kShrinkAbove goes back to this size between requests.
constexpr std::size_t kInitialBuffer = 4096;
constexpr std::size_t kShrinkAbove = 64 * 1024;
// An OPTIONS * body is read up to this size; a longer one closes the connection.
constexpr std::size_t kMaxOptionsBody = 4096;
// After the answer that closes a connection, what the client still sends is
// read and dropped up to this size.
constexpr std::size_t kMaxDrain = 4 * 1024 * 1024;

void reportFailure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::report(std::string("http: connection failed: ") + ex.what() + "\n");
    } catch (...) {
        log::report("http: connection failed\n");
    }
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

// The completion handler of the request loop's own reads and writes. It owns
// the connection, so that a connection whose operation is abandoned (the
// server stopping) is freed with it. It runs on the io_context's executor
// itself: only one operation of the loop is in flight at a time, so the
// strand would only add a queue hop per completion.
class Connection::Step {
  public:
    using executor_type = asio::io_context::executor_type;

    Step(std::unique_ptr<Connection> self, Phase phase)
        : executor_(self->loopExecutor_), self_(std::move(self)), phase_(phase) {}
    executor_type get_executor() const noexcept { return executor_; }
    void operator()(std::error_code ec, std::size_t n) { proceed(std::move(self_), phase_, ec, n); }
    void operator()(std::error_code ec) { proceed(std::move(self_), phase_, ec, 0); }
    // The loop goes on from where the previous step left it: a completion
    // that is ready at once may stay on this thread.
    friend bool asio_handler_is_continuation(Step*) { return true; }

  private:
    executor_type executor_;
    std::unique_ptr<Connection> self_;
    Phase phase_;
};

Connection::Connection(asio::ip::tcp::socket socket,
                       const asio::io_context::executor_type& loopExecutor,
                       asio::io_context& gathering, const Router& router)
    : socket_(std::move(socket)),
      loopExecutor_(loopExecutor),
      gathering_(gathering),
      router_(router),
      headTimer_(loopExecutor),
      alive_(std::make_shared<char>()) {}

// Many connections closing one after another free much in small pieces;
// they count towards handing it back.
Connection::~Connection() { memoryReleased(sizeof(Connection) + in_.capacity()); }

void serveConnection(asio::ip::tcp::socket socket,
                     const asio::io_context::executor_type& loopExecutor,
                     asio::io_context& gathering, const Router& router) {
    try {
        Connection::start(
            std::make_unique<Connection>(std::move(socket), loopExecutor, gathering, router));
    } catch (...) {
        reportFailure(std::current_exception());
    }
}

void Connection::start(std::unique_ptr<Connection> self) {
    Connection& c = *self;
    setSocketOptions(c.socket_);
    std::error_code ec;
    c.remote_ = c.socket_.remote_endpoint(ec);
    // Answers are written at once when the socket takes them, without a
    // round through the reactor; only the rest waits for an asynchronous write.
    c.socket_.non_blocking(true, ec);
    if (ec) return;
    c.request_.remote = c.remote_;
    c.request_.body = &c;
    c.armHeadClock();
    proceed(std::move(self), Phase::nextHead);
}

// The request loop is a hand-written state machine, a chain of completion
// handlers (each Step resumes it at a Phase), and not a coroutine: a
// keep-alive request then allocates no coroutine frames for the loop's steps
// and resumes no coroutine per read or write, and an answer the socket takes
// at once needs no completion at all. Replacing the coroutine loop with it
// decided the matter: bench/README.md, "Results, 2026-12-15, second sitting",
// bench/http_wrk.sh (wrk -t2 -c50 on a 404): 1.10 and 1.16 times the
// coroutine loop's requests/s, and 0.91 times its CPU per request
// (12.3-12.8 us against 13.3-14.2 us).
void Connection::proceed(std::unique_ptr<Connection> self, Phase phase, std::error_code ec,
                         std::size_t n) {
    try {
        Connection& c = *self;
        // First what the completed operation brought.
        switch (phase) {
            case Phase::headRead:
                if (ec) return;  // nothing is sent to a client that left
                c.end_ += n;
                phase = Phase::scan;
                break;
            case Phase::readable:
                if (ec) return;
                // The buffer comes back only now that bytes are waiting.
                if (c.in_.capacity() < kInitialBuffer) c.in_.resize(kInitialBuffer);
                n = c.socket_.read_some(asio::buffer(c.in_.data(), c.in_.capacity()), ec);
                if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return;
                c.end_ += n;
                phase = Phase::scan;
                break;
            case Phase::sent:
                if (ec) c.broken_ = true;
                break;
            case Phase::drained:
                c.drained_ += n;
                if (ec || c.drained_ >= kMaxDrain) {
                    c.socket_.close(ec);
                    return;
                }
                phase = Phase::drain;
                break;
            default:
                break;
        }
        while (true) {
            switch (phase) {
                case Phase::nextHead:
                    c.startHead();
                    phase = Phase::scan;
                    break;
                case Phase::scan:
                    if (c.end_ == 0) {
                        // Nothing of the next request yet: wait without a buffer.
                        c.goIdle();
                        c.socket_.async_wait(asio::socket_base::wait_read,
                                             Step(std::move(self), Phase::readable));
                        return;
                    }
                    switch (c.scanHead()) {
                        case HeadScan::complete:
                            phase = Phase::answer;
                            break;
                        case HeadScan::refused:
                            phase = Phase::send;
                            break;
                        case HeadScan::done:
                            return;
                        case HeadScan::needMore:
                            if (!c.headClock_ && c.end_ > 0) c.armHeadClock();
                            c.socket_.async_read_some(
                                asio::buffer(c.in_.data() + c.end_, c.in_.capacity() - c.end_),
                                Step(std::move(self), Phase::headRead));
                            return;
                    }
                    break;
                case Phase::answer: {
                    const Router::Entry* routed = nullptr;
                    const Route route = c.route(routed);
                    if (route == Route::handler && routed->placement == Placement::gathered &&
                        !c.gather()) {
                        return;
                    }
                    const Handler* handler = route == Route::handler ? &routed->handler : nullptr;
                    if (route == Route::handler || !c.ex_.bodyEnded ||
                        c.layerBody_.size() > kAnswerBuffer) {
                        // Reading a body, a handler, or a long answer: a coroutine
                        // on the connection's strand; the loop goes on when it ends.
                        const auto executor = c.socket_.get_executor();
                        asio::co_spawn(executor, answerInCoroutine(std::move(self), route, handler),
                                       &Connection::afterCoroutine);
                        return;
                    }
                    // The layer's own answer to a request without a body: complete now.
                    if (c.admitBody(c.layerBody_)) c.body_.append(c.layerBody_);
                    c.composeAnswerEnd();
                    phase = Phase::send;
                    break;
                }
                case Phase::send: {
                    const std::size_t sent = c.sendAtOnce(c.out_);
                    if (!c.broken_ && sent < c.out_.size()) {
                        asio::async_write(c.socket_,
                                          asio::buffer(c.out_.data() + sent, c.out_.size() - sent),
                                          Step(std::move(self), Phase::sent));
                        return;
                    }
                    phase = Phase::sent;
                    break;
                }
                case Phase::sent:
                    if (c.ex_.answer.closeAfter || c.broken_) {
                        phase = Phase::close;
                        break;
                    }
                    c.lastWasPost_ = c.request_.method == "POST";
                    phase = Phase::nextHead;
                    break;
                case Phase::close:
                    // What the client still sends is read and dropped, so that
                    // closing does not reset the connection before the client
                    // has read the answer.
                    if (!c.broken_) c.socket_.shutdown(asio::socket_base::shutdown_send, ec);
                    if (c.broken_ || ec) {
                        c.socket_.close(ec);
                        return;
                    }
                    phase = Phase::drain;
                    break;
                case Phase::drain:
                    if (c.in_.capacity() < kInitialBuffer) c.in_.resize(kInitialBuffer);
                    c.socket_.async_read_some(asio::buffer(c.in_.data(), c.in_.capacity()),
                                              Step(std::move(self), Phase::drained));
                    return;
                case Phase::headRead:
                case Phase::readable:
                case Phase::drained:
                    return;  // handled above
            }
        }
    } catch (...) {
        reportFailure(std::current_exception());
    }
}

asio::awaitable<std::unique_ptr<Connection>> Connection::answerInCoroutine(
    std::unique_ptr<Connection> self, Route route, const Handler* handler) {
    Connection& c = *self;
    switch (route) {
        case Route::handler:
            co_await c.runHandler(*handler);
            break;
        case Route::options:
            co_await c.readOptionsBody();
            break;
        case Route::layer:
            co_await c.write(c.layerBody_);
            break;
    }
    if (!c.takenOver_) co_await c.finishAnswer();
    co_return std::move(self);
}

void Connection::afterCoroutine(const std::exception_ptr& e, std::unique_ptr<Connection> self) {
    if (e) {
        reportFailure(e);
        return;
    }
    // Taken over: the layer lets go of the connection here.
    if (!self->takenOver_) proceed(std::move(self), Phase::sent);
}

void Connection::startHead() {
    // The bytes after the previous request move to the front.
    const std::size_t keep = end_ - ex_.bodyPos;
    if (keep > 0) std::memmove(in_.data(), in_.data() + ex_.bodyPos, keep);
    end_ = keep;
    if (in_.capacity() > kShrinkAbove && keep <= kInitialBuffer) in_.resize(kInitialBuffer);
    // Nothing of the previous request's state carries over; the storage that
    // the next one reuses is emptied.
    ex_ = Exchange{};
    ex_.strayCrlf = lastWasPost_ ? 4 : 0;  // tolerance for a stray CRLF after a POST body
    headers_.clear();
    body_.clear();
}

// Between requests, with nothing received: an idle connection keeps no
// buffers beyond their small inline parts.
void Connection::goIdle() {
    in_.release();
    if (body_.capacity() > kAnswerBuffer) std::string().swap(body_);
    if (out_.capacity() > kAnswerBuffer) std::string().swap(out_);
    if (layerBody_.capacity() > kAnswerBuffer) std::string().swap(layerBody_);
}

void Connection::armHeadClock() {
    headClock_ = true;
    headTimer_.expires_after(kHeadTimeout);
    headTimer_.async_wait([this, alive = std::weak_ptr<char>(alive_)](std::error_code ec) {
        // Gone, stopped, or re-armed for a later head in the meantime.
        if (ec || alive.expired() || !headClock_ ||
            headTimer_.expiry() > asio::steady_timer::clock_type::now())
            return;
        headClock_ = false;
        std::error_code ignored;
        socket_.close(ignored);
    });
}

void Connection::stopHeadClock() {
    if (!headClock_) return;
    headClock_ = false;
    headTimer_.cancel();
}

// Scans and parses the received bytes for the request head. A refused
// request leaves its answer in out_.
Connection::HeadScan Connection::scanHead() {
    while (ex_.strayCrlf > 0 && end_ > 0 && (in_.data()[0] == '\r' || in_.data()[0] == '\n')) {
        std::memmove(in_.data(), in_.data() + 1, --end_);
        --ex_.strayCrlf;
    }
    const auto status = ex_.scanner.scan(in_.data(), end_);
    if (status == HeadScanner::Status::failed) return refuse(errorAnswer(ex_.scanner.error()));
    if (status != HeadScanner::Status::complete) {
        if (end_ == in_.capacity()) {
            std::size_t grown = in_.capacity() * 2;
            in_.resize(grown < kMaxHeadBytes ? grown : kMaxHeadBytes);
        }
        // A full buffer would read nothing forever.
        return end_ == in_.capacity() ? HeadScan::done : HeadScan::needMore;
    }
    ex_.headEnd = ex_.bodyPos = ex_.scanner.length();
    stopHeadClock();
    reserveBodyRoom();
    const RequestError error = parseHead(in_.data(), ex_.headEnd, request_, ex_.info, pathScratch_);
    if (error != RequestError::none) return refuse(errorAnswer(error));

    ex_.bodyKind = ex_.info.chunked             ? BodyKind::chunked
                   : ex_.info.contentLength > 0 ? BodyKind::length
                                                : BodyKind::none;
    ex_.bodyLeft = ex_.info.contentLength;
    ex_.bodyEnded = ex_.bodyKind == BodyKind::none;
    return HeadScan::complete;
}

Connection::HeadScan Connection::refuse(std::string_view answer) {
    stopHeadClock();
    out_.assign(answer);
    ex_.answer.closeAfter = true;
    return HeadScan::refused;
}

// Decides who answers the request. For the layer's own answers it sets the
// status and fields, and leaves the body in layerBody_.
Connection::Route Connection::route(const Router::Entry*& routed) {
    layerBody_.clear();
    const bool is11 = request_.versionMajor > 1 || request_.versionMinor >= 1;
    if (!ex_.info.expect.empty()) {
        if (!text::hasToken(ex_.info.expect, "100-continue")) {
            // Only "100-continue" is understood; no handler runs.
            setHeader("Connection", "close");
            setStatus(417);
            return Route::layer;
        }
        ex_.expectContinue = is11 && ex_.bodyKind != BodyKind::none;
    }
    if (ex_.info.asterisk) {
        if (request_.method == "OPTIONS") {
            setHeader("Content-Length", "0");
            return Route::options;
        }
        if (is11) setHeader("Connection", "close");
        setStatus(400);
        return Route::layer;
    }
    if (request_.method != "CONNECT") {
        cleanPath(request_.path, cleaned_);
        if (cleaned_ != request_.path) {
            std::string location, link;
            redirectTarget(cleaned_, request_.query, location, link);
            setHeader("Location", location);
            const bool get = request_.method == "GET";
            if (get || request_.method == "HEAD")
                setHeader("Content-Type", "text/html; charset=utf-8");
            setStatus(301);
            if (get) layerBody_ = "<a href=\"" + link + "\">Moved Permanently</a>.\n\n";
            return Route::layer;
        }
    }
    routed = router_.find(request_.path);
    if (routed != nullptr) return Route::handler;
    setPlainTextError(*this, 404);
    layerBody_ = "404 page not found\n";
    return Route::layer;
}

// Moves the connection to the gathering context when it is on another: the
// socket leaves this thread's reactor for that one's, and the request loop
// and handlers run there from now on. Between requests nothing of the
// connection is in flight, so nothing else refers to the old registration.
// False when the socket could not move; it is closed then.
bool Connection::gather() {
    if (&loopExecutor_.context() == &gathering_) return true;  // already there
    std::error_code ec;
    const int fd = socket_.release(ec);
    asio::ip::tcp::socket moved(asio::make_strand(gathering_));
    if (!ec) {
        moved.assign(remote_.protocol(), fd, ec);
        if (ec) ::close(fd);
    }
    if (ec) {
        log::report("http: connection failed: moving it to the first worker: " + ec.message() +
                    "\n");
        std::error_code ignored;
        socket_.close(ignored);
        return false;
    }
    moved.non_blocking(true, ec);  // answers are still written at once
    socket_ = std::move(moved);
    loopExecutor_ = gathering_.get_executor();
    headTimer_ = asio::steady_timer(loopExecutor_);  // the clock is stopped here
    // A head clock that ran out as the head came in may still have its
    // handler queued on the old thread, where cancel() no longer reaches it:
    // a new token leaves it gone, so that it touches nothing of a connection
    // that now lives on another thread.
    alive_ = std::make_shared<char>();
    return true;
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
    log::report("http: panic serving " +
                text::endpointText(remote_.address().to_string(), remote_.port()) + ": " + fault +
                "\n");
    if (!takenOver_) {
        std::error_code ec;
        socket_.close(ec);
        broken_ = true;
    }
}

asio::awaitable<void> Connection::readOptionsBody() {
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

std::optional<TakenConnection> Connection::takeover(std::error_code& ec) {
    ec.clear();
    if (takenOver_) {
        ec = BodyError::taken_over;
        return std::nullopt;
    }
    if (ex_.headSent || ex_.status != 0 || !body_.empty()) {
        ec = BodyError::answer_started;
        return std::nullopt;
    }
    // The new owner gets the socket in the mode Asio gives it, blocking for
    // its own synchronous calls.
    std::error_code ignored;
    socket_.non_blocking(false, ignored);
    TakenConnection taken{std::move(socket_),
                          std::string(in_.data() + ex_.bodyPos, end_ - ex_.bodyPos)};
    takenOver_ = true;
    // The handler may run for as long as the connection lives: keep only the
    // head its request refers to.
    const char* oldBase = in_.data();
    in_.resize(ex_.headEnd);
    rebaseRequest(oldBase, in_.data());
    end_ = ex_.bodyPos = ex_.headEnd;
    body_ = std::string();
    out_ = std::string();
    cleaned_ = std::string();
    layerBody_ = std::string();
    headers_.release();
    return taken;
}

void Connection::rebaseRequest(const char* oldBase, char* newBase) {
    if (oldBase == newBase) return;
    const auto lo = reinterpret_cast<std::uintptr_t>(oldBase);
    auto move = [&](std::string_view& v) {
        const auto p = reinterpret_cast<std::uintptr_t>(v.data());
        if (v.data() != nullptr && p >= lo && p - lo <= ex_.headEnd)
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
