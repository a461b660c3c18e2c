// The receiving side of a connection: filling the buffer, the request body
// stream and throwing away what a handler left unread.
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cstring>
#include <new>

#include "http/connection_impl.hpp"
#include "http/errors.hpp"

namespace metricfeed::http {
namespace {

// Room kept after a request's head for reading its body.
constexpr std::size_t kBodyRoom = 4096;
// Unread body thrown away after a handler so the connection can carry the
// next request; past this the connection is closed instead.
constexpr std::int64_t kMaxDiscard = 262144;

}  // namespace

void ByteBuffer::resize(std::size_t n) {
    if (n == capacity_) return;
    if (n == 0) {
        release();
        return;
    }
    void* p = std::realloc(data_, n);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = n;
}

asio::awaitable<std::error_code> Connection::readMore() {
    // Callers make room first; a full buffer here would read nothing forever.
    if (end_ == in_.capacity()) co_return BodyError::chunk_line_too_long;
    std::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(
        asio::buffer(in_.data() + end_, in_.capacity() - end_),
        asio::redirect_error(asio::use_awaitable, ec));
    end_ += n;
    if (ec == asio::error::eof) ec = BodyError::unexpected_eof;
    co_return ec;
}

// Before a body read: consumed body bytes are dropped, keeping the head (the
// request's views point into it), so that the buffer has room at its end.
void Connection::makeBodyRoom() {
    if (bodyPos_ == end_) {
        bodyPos_ = end_ = headEnd_;
        return;
    }
    if (end_ < in_.capacity() || bodyPos_ == headEnd_) return;
    std::memmove(in_.data() + headEnd_, in_.data() + bodyPos_, end_ - bodyPos_);
    end_ = headEnd_ + (end_ - bodyPos_);
    bodyPos_ = headEnd_;
}

asio::awaitable<std::string_view> Connection::read(std::error_code& ec) {
    ec.clear();
    if (takenOver_) {
        ec = BodyError::taken_over;
        co_return std::string_view{};
    }
    if (bodyError_) {
        ec = bodyError_;
        co_return std::string_view{};
    }
    if (bodyEnded_) co_return std::string_view{};
    if (expectContinue_ && !wroteContinue_ && !headSent_) {
        wroteContinue_ = true;
        co_await send("HTTP/1.1 100 Continue\r\n\r\n");
        if (broken_) {
            ec = bodyError_ = asio::error::broken_pipe;
            co_return std::string_view{};
        }
    }
    while (true) {
        const std::string_view buffered(in_.data() + bodyPos_, end_ - bodyPos_);
        if (bodyKind_ == BodyKind::length && !buffered.empty()) {
            std::size_t n = buffered.size();
            if (static_cast<std::int64_t>(n) > bodyLeft_) n = static_cast<std::size_t>(bodyLeft_);
            bodyPos_ += n;
            bodyLeft_ -= static_cast<std::int64_t>(n);
            bodyEnded_ = bodyLeft_ == 0;
            co_return buffered.substr(0, n);
        }
        if (bodyKind_ == BodyKind::chunked) {
            const auto step = chunked_.next(buffered);
            bodyPos_ += step.consumed;
            switch (step.kind) {
                case ChunkedDecoder::Kind::data: {
                    // When the last chunk has already arrived, the body ends
                    // with this piece.
                    ChunkedDecoder probe = chunked_;
                    const auto ahead =
                        probe.next(std::string_view(in_.data() + bodyPos_, end_ - bodyPos_));
                    if (ahead.kind == ChunkedDecoder::Kind::done) {
                        chunked_ = probe;
                        bodyPos_ += ahead.consumed;
                        bodyEnded_ = true;
                    }
                    co_return step.data;
                }
                case ChunkedDecoder::Kind::done: bodyEnded_ = true; co_return std::string_view{};
                case ChunkedDecoder::Kind::failed:
                    ec = bodyError_ = step.error;
                    co_return std::string_view{};
                case ChunkedDecoder::Kind::need_more: break;
            }
        }
        makeBodyRoom();
        if (std::error_code e = co_await readMore()) {
            ec = bodyError_ = e;
            co_return std::string_view{};
        }
    }
}

asio::awaitable<void> Connection::discardBody() {
    if (bodyEnded_) co_return;
    // A client that waits for "100 Continue" may still be deciding whether
    // to send the body: what follows on the wire is unknown.
    if (bodyError_ || expectContinue_) {
        answer_.closeAfter = true;
        co_return;
    }
    if (bodyKind_ == BodyKind::length && bodyLeft_ >= kMaxDiscard) {
        bodyTooBig_ = true;
        co_return;
    }
    std::int64_t dropped = 0;
    while (!bodyEnded_) {
        std::error_code ec;
        const std::string_view piece = co_await read(ec);
        if (ec) {
            answer_.closeAfter = true;
            co_return;
        }
        dropped += static_cast<std::int64_t>(piece.size());
        if (dropped > kMaxDiscard) {
            bodyTooBig_ = true;
            co_return;
        }
    }
}

// Called once a head is complete: the buffer must keep room for body reads
// before any view into the head is made.
void Connection::reserveBodyRoom() {
    if (in_.capacity() < headEnd_ + kBodyRoom) in_.resize(headEnd_ + kBodyRoom);
}

}  // namespace metricfeed::http
