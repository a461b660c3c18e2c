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
    const std::size_t n =
        co_await socket_.async_read_some(asio::buffer(in_.data() + end_, in_.capacity() - end_),
                                         asio::redirect_error(asio::use_awaitable, ec));
    end_ += n;
    if (ec == asio::error::eof) ec = BodyError::unexpected_eof;
    co_return ec;
}

// Before a body read: consumed body bytes are dropped, keeping the head (the
// request's views point into it), so that the buffer has room at its end.
void Connection::makeBodyRoom() {
    if (ex_.bodyPos == end_) {
        ex_.bodyPos = end_ = ex_.headEnd;
        return;
    }
    if (end_ < in_.capacity() || ex_.bodyPos == ex_.headEnd) return;
    std::memmove(in_.data() + ex_.headEnd, in_.data() + ex_.bodyPos, end_ - ex_.bodyPos);
    end_ = ex_.headEnd + (end_ - ex_.bodyPos);
    ex_.bodyPos = ex_.headEnd;
}

asio::awaitable<std::string_view> Connection::read(std::error_code& ec) {
    ec.clear();
    if (takenOver_) {
        ec = BodyError::taken_over;
        co_return std::string_view{};
    }
    if (ex_.bodyError) {
        ec = ex_.bodyError;
        co_return std::string_view{};
    }
    if (ex_.bodyEnded) co_return std::string_view{};
    if (ex_.expectContinue && !ex_.wroteContinue && !ex_.headSent) {
        ex_.wroteContinue = true;
        co_await send("HTTP/1.1 100 Continue\r\n\r\n");
        if (broken_) {
            ec = ex_.bodyError = asio::error::broken_pipe;
            co_return std::string_view{};
        }
    }
    while (true) {
        const std::string_view buffered(in_.data() + ex_.bodyPos, end_ - ex_.bodyPos);
        if (ex_.bodyKind == BodyKind::length && !buffered.empty()) {
            std::size_t n = buffered.size();
            if (static_cast<std::int64_t>(n) > ex_.bodyLeft)
                n = static_cast<std::size_t>(ex_.bodyLeft);
            ex_.bodyPos += n;
            ex_.bodyLeft -= static_cast<std::int64_t>(n);
            ex_.bodyEnded = ex_.bodyLeft == 0;
            co_return buffered.substr(0, n);
        }
        if (ex_.bodyKind == BodyKind::chunked) {
            const auto step = ex_.chunked.next(buffered);
            ex_.bodyPos += step.consumed;
            switch (step.kind) {
                case ChunkedDecoder::Kind::data: {
                    // When the last chunk has already arrived, the body ends
                    // with this piece.
                    ChunkedDecoder probe = ex_.chunked;
                    const auto ahead =
                        probe.next(std::string_view(in_.data() + ex_.bodyPos, end_ - ex_.bodyPos));
                    if (ahead.kind == ChunkedDecoder::Kind::done) {
                        ex_.chunked = probe;
                        ex_.bodyPos += ahead.consumed;
                        ex_.bodyEnded = true;
                    }
                    co_return step.data;
                }
                case ChunkedDecoder::Kind::done:
                    ex_.bodyEnded = true;
                    co_return std::string_view{};
                case ChunkedDecoder::Kind::failed:
                    ec = ex_.bodyError = step.error;
                    co_return std::string_view{};
                case ChunkedDecoder::Kind::need_more:
                    break;
            }
        }
        makeBodyRoom();
        if (std::error_code e = co_await readMore()) {
            ec = ex_.bodyError = e;
            co_return std::string_view{};
        }
    }
}

asio::awaitable<void> Connection::discardBody() {
    if (ex_.bodyEnded) co_return;
    // A client that waits for "100 Continue" may still be deciding whether
    // to send the body: what follows on the wire is unknown.
    if (ex_.bodyError || ex_.expectContinue) {
        ex_.answer.closeAfter = true;
        co_return;
    }
    if (ex_.bodyKind == BodyKind::length && ex_.bodyLeft >= kMaxDiscard) {
        ex_.bodyTooBig = true;
        co_return;
    }
    std::int64_t dropped = 0;
    while (!ex_.bodyEnded) {
        std::error_code ec;
        const std::string_view piece = co_await read(ec);
        if (ec) {
            ex_.answer.closeAfter = true;
            co_return;
        }
        dropped += static_cast<std::int64_t>(piece.size());
        if (dropped > kMaxDiscard) {
            ex_.bodyTooBig = true;
            co_return;
        }
    }
}

// Called once a head is complete: the buffer must keep room for body reads
// before any view into the head is made.
void Connection::reserveBodyRoom() {
    if (in_.capacity() < ex_.headEnd + kBodyRoom) in_.resize(ex_.headEnd + kBodyRoom);
}

}  // namespace metricfeed::http
