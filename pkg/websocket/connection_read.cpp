// The read side of a connection. It holds no receive buffer of its own: it
// waits until the socket is readable, then reads into a per-thread scratch
// buffer and parses synchronously. Only bytes left over when an event needs a
// suspension (a pong to write) are kept, in carry_, until they are parsed.
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "websocket/connection.hpp"

namespace metricfeed::websocket {
namespace {
thread_local std::array<std::uint8_t, 16384> inputScratch;
}

asio::awaitable<void> SubscriberConnection::read(
    std::function<void(int code, std::string_view reason)> onCloseFrame) {
    // Everything that touches the socket runs on its strand.
    auto executor = co_await asio::this_coro::executor;
    if (executor == socket_.get_executor()) {
        co_await readLoop(std::move(onCloseFrame));
    } else {
        co_await asio::co_spawn(socket_.get_executor(), readLoop(std::move(onCloseFrame)),
                                asio::use_awaitable);
    }
}

asio::awaitable<void> SubscriberConnection::readLoop(
    std::function<void(int, std::string_view)> onCloseFrame) {
    auto self = shared_from_this();
    std::error_code ec;
    socket_.non_blocking(true, ec);
    bool ended = static_cast<bool>(ec);
    while (!ended) {
        std::span<std::uint8_t> in;
        const bool fromCarry = carryPos_ < carry_.size();
        if (fromCarry) {
            in = {reinterpret_cast<std::uint8_t*>(carry_.data()) + carryPos_,
                  carry_.size() - carryPos_};
        } else {
            if (!carry_.empty()) {
                std::string().swap(carry_);
                carryPos_ = 0;
            }
            co_await socket_.async_wait(asio::socket_base::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            std::size_t n = socket_.read_some(asio::buffer(inputScratch), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
            if (ec) break;  // the client closed TCP, or the transport failed
            in = {inputScratch.data(), n};
        }

        std::size_t used = 0;
        const auto event = reader_.feed(in, used);
        if (fromCarry) {
            carryPos_ += used;
        } else if (event != FrameReader::Event::needMore) {
            carry_.assign(reinterpret_cast<const char*>(in.data()) + used, in.size() - used);
            carryPos_ = 0;
        }
        switch (event) {
            case FrameReader::Event::needMore:
                break;
            case FrameReader::Event::ping: {
                std::string payload(reader_.controlPayload());
                if (co_await writeControl(kPong, payload) == ControlResult::failed) ended = true;
                break;
            }
            case FrameReader::Event::close:
                if (onCloseFrame) onCloseFrame(reader_.closeCode(), reader_.closeReason());
                ended = true;
                break;
            case FrameReader::Event::protocolError: {
                std::string payload = closePayload(kCloseProtocolError, reader_.problem());
                co_await writeControl(kClose, payload);
                ended = true;
                break;
            }
            case FrameReader::Event::failure:
                ended = true;
                break;
        }
    }
    reader_.release();
    std::string().swap(carry_);
    carryPos_ = 0;
}

}  // namespace metricfeed::websocket
