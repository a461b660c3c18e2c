#pragma once
// The state of one connection. Internal to the HTTP layer.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "http/chunked.hpp"
#include "http/handler.hpp"
#include "http/request_parser.hpp"
#include "http/response_head.hpp"
#include "http/router.hpp"

namespace metricfeed::http {

// Body bytes are held back up to this size, so that a short answer goes out
// whole, with a Content-Length, in one write.
inline constexpr std::size_t kAnswerBuffer = 2048;

// A request head must be complete this long after the connection opened
// (its first request) or after its first bytes arrived (a later request);
// otherwise the connection is closed without an answer. An idle persistent
// connection that has carried a request waits for its next one unbounded.
inline constexpr std::chrono::seconds kHeadTimeout{5};

/// A growable byte buffer on malloc, so that it can shrink in place.
class ByteBuffer {
  public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { std::free(data_); }
    char* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }
    /// Resizes to n bytes, keeping the first min(n, capacity) bytes.
    void resize(std::size_t n);
    void release() {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
    }

  private:
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// A connection owns itself while it is served: the pending completion
// handler of its request loop, or the coroutine of a route handler, holds it.
class Connection final : public BodyReader, public ResponseWriter {
  public:
    /// The request loop's own completion handlers run on loopExecutor; route
    /// handlers run on the socket's executor. Gathered routes are served on
    /// gathering.
    Connection(asio::ip::tcp::socket socket, const asio::io_context::executor_type& loopExecutor,
               asio::io_context& gathering, const Router& router);
    ~Connection();
    /// Serves requests until the connection closes, fails, or is taken over.
    static void start(std::unique_ptr<Connection> self);

    asio::awaitable<std::string_view> read(std::error_code& ec) override;
    void setHeader(std::string_view name, std::string_view value) override;
    void setStatus(int status) override;
    asio::awaitable<void> write(std::string_view bytes) override;
    std::optional<TakenConnection> takeover(std::error_code& ec) override;

  private:
    enum class BodyKind { none, length, chunked };
    // Who answers a request: the layer itself (status, fields and body set
    // by route()), the layer after reading an OPTIONS * body, or a handler.
    enum class Route { layer, options, handler };
    enum class HeadScan { complete, needMore, refused, done };
    // Where the request loop goes on; the ones after I/O name the operation
    // that completed.
    enum class Phase {
        nextHead,
        scan,
        readable,
        headRead,
        answer,
        send,
        sent,
        close,
        drain,
        drained
    };
    class Step;

    // The request loop: runs until it waits for I/O or a route handler; each
    // completion resumes it.
    static void proceed(std::unique_ptr<Connection> self, Phase phase, std::error_code ec = {},
                        std::size_t n = 0);
    static asio::awaitable<std::unique_ptr<Connection>> answerInCoroutine(
        std::unique_ptr<Connection> self, Route route, const Handler* handler);
    static void afterCoroutine(const std::exception_ptr& e, std::unique_ptr<Connection> self);

    // Reading.
    asio::awaitable<std::error_code> readMore();
    void makeBodyRoom();
    void reserveBodyRoom();
    void startHead();
    void goIdle();
    void armHeadClock();
    void stopHeadClock();
    HeadScan scanHead();
    HeadScan refuse(std::string_view answer);
    asio::awaitable<void> discardBody();

    // Routing and the layer's own answers.
    Route route(const Router::Entry*& routed);
    bool gather();
    asio::awaitable<void> runHandler(const Handler& handler);
    asio::awaitable<void> readOptionsBody();

    // Writing.
    AnswerFacts facts(bool handlerDone) const;
    bool admitBody(std::string_view bytes);
    asio::awaitable<void> flushBody(std::string_view data);
    asio::awaitable<void> finishAnswer();
    void composeAnswerEnd();
    std::size_t sendAtOnce(std::string_view a, std::string_view b = {}, std::string_view c = {});
    asio::awaitable<void> send(std::string_view a, std::string_view b = {},
                               std::string_view c = {});

    void rebaseRequest(const char* oldBase, char* newBase);

    // The state of one request and its answer, made afresh for each request
    // (value-initialised when its head is awaited). Storage that is reused
    // from request to request stays with the connection below.
    struct Exchange {
        // Where the request lies in the received bytes: it starts at 0, its
        // head ends at headEnd; [bodyPos, end_) is received but not yet consumed.
        std::size_t headEnd = 0;
        std::size_t bodyPos = 0;
        HeadScanner scanner;
        std::size_t strayCrlf = 0;  ///< CR or LF bytes still skipped before the head
        HeadInfo info;

        // The request body.
        BodyKind bodyKind = BodyKind::none;
        std::int64_t bodyLeft = 0;
        ChunkedDecoder chunked;
        bool bodyEnded = true;
        std::error_code bodyError;
        bool expectContinue = false;  ///< "100 Continue" is due on the first body read
        bool wroteContinue = false;
        bool bodyTooBig = false;  ///< more unread body than is thrown away

        // The answer.
        AnswerState answer;
        int status = 0;
        bool headSent = false;
        std::int64_t written = 0;
    };

    asio::ip::tcp::socket socket_;
    asio::io_context::executor_type loopExecutor_;
    asio::io_context& gathering_;
    const Router& router_;
    asio::ip::tcp::endpoint remote_;

    Exchange ex_;

    // Received bytes, ex_ says where the current request lies; [0, end_) is
    // received.
    ByteBuffer in_;
    std::size_t end_ = 0;
    // The head time limit: running while headClock_; the timer's handler
    // holds only a weak reference to alive_, so it never touches a
    // connection that is gone, or that moved to another thread (gather()
    // makes alive_ anew).
    asio::steady_timer headTimer_;
    std::shared_ptr<char> alive_;
    bool headClock_ = false;
    bool lastWasPost_ = false;  ///< a stray CRLF may follow the previous request

    // Reused from request to request for their storage: the parsed request
    // (filled by parseHead), the decoded and cleaned paths, the answer's
    // fields and bodies.
    Request request_;
    std::string pathScratch_;
    std::string cleaned_;
    std::string layerBody_;  ///< the body of the layer's own answer
    ResponseHeaders headers_;
    std::string body_;  ///< body bytes held back until the handler returns or it grows
    std::string out_;   ///< bytes being written

    // Until the connection ends.
    std::size_t drained_ = 0;  ///< bytes read and dropped while closing
    bool broken_ = false;      ///< a write failed
    bool takenOver_ = false;
};

}  // namespace metricfeed::http
