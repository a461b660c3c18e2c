#pragma once
// The state of one connection. Internal to the HTTP layer.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "http/chunked.hpp"
#include "http/handler.hpp"
#include "http/request_parser.hpp"
#include "http/response_head.hpp"
#include "http/router.hpp"

namespace metricfeed::http {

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

class Connection final : public BodyReader, public ResponseWriter {
public:
    Connection(asio::ip::tcp::socket socket, const Router& router);
    asio::awaitable<void> run();

    asio::awaitable<std::string_view> read(std::error_code& ec) override;
    void setHeader(std::string_view name, std::string_view value) override;
    void setStatus(int status) override;
    asio::awaitable<void> write(std::string_view bytes) override;
    std::optional<TakenConnection> takeover(std::error_code& ec) override;

private:
    enum class BodyKind { none, length, chunked };

    // Reading.
    asio::awaitable<std::error_code> readMore();
    void makeBodyRoom();
    void reserveBodyRoom();
    asio::awaitable<bool> readHead();
    asio::awaitable<void> discardBody();

    // Routing and the layer's own answers.
    asio::awaitable<void> dispatch();
    asio::awaitable<void> runHandler(const Handler& handler);
    asio::awaitable<void> optionsAsterisk();
    asio::awaitable<void> notFound();
    asio::awaitable<void> redirect();

    // Writing.
    AnswerFacts facts(bool handlerDone) const;
    asio::awaitable<void> flushBody(std::string_view data);
    asio::awaitable<void> finishAnswer();
    asio::awaitable<void> send(std::string_view a, std::string_view b = {},
                               std::string_view c = {});
    asio::awaitable<void> refuse(std::string_view answer);
    asio::awaitable<void> closeGracefully();

    void rebaseRequest(const char* oldBase, char* newBase);

    asio::ip::tcp::socket socket_;
    const Router& router_;
    asio::ip::tcp::endpoint remote_;

    // Received bytes: the current request starts at 0; its head ends at
    // headEnd_; [bodyPos_, end_) is received but not yet consumed.
    ByteBuffer in_;
    std::size_t end_ = 0;
    std::size_t headEnd_ = 0;
    std::size_t bodyPos_ = 0;
    HeadScanner scanner_;
    Request request_;
    HeadInfo info_;
    std::string pathScratch_;
    std::string cleaned_;
    bool lastWasPost_ = false;

    // The request body.
    BodyKind bodyKind_ = BodyKind::none;
    std::int64_t bodyLeft_ = 0;
    ChunkedDecoder chunked_;
    bool bodyEnded_ = true;
    std::error_code bodyError_;
    bool expectContinue_ = false;  ///< "100 Continue" is due on the first body read
    bool wroteContinue_ = false;

    // The answer.
    ResponseHeaders headers_;
    AnswerState answer_;
    int status_ = 0;
    bool headSent_ = false;
    std::int64_t written_ = 0;
    std::string body_;  ///< body bytes held back until the handler returns or it grows
    std::string out_;   ///< bytes being written
    bool bodyTooBig_ = false;  ///< more unread body than is thrown away
    bool broken_ = false;  ///< a write failed
    bool takenOver_ = false;
};

}  // namespace metricfeed::http
