// The read side of a connection, as a chain of completion handlers on the
// strand. It holds no receive buffer of its own: it waits until the socket is
// readable, then reads into a per-thread scratch buffer and parses at once.
// Only bytes left over when a control frame must be written first are kept,
// in carry_, until they are parsed.
#include <array>
#include <asio/dispatch.hpp>

#include "websocket/connection.hpp"

namespace metricfeed::websocket {
namespace {
thread_local std::array<std::uint8_t, 16384> inputScratch;
}

void SubscriberConnection::startRead(std::function<void(int, std::string_view)> onCloseFrame,
                                     std::function<void()> onEnded) {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), f = std::move(onCloseFrame),
                                            e = std::move(onEnded)]() mutable {
        self->onCloseFrame_ = std::move(f);
        self->readDone_ = std::move(e);
        self->startReading();
    });
}

void SubscriberConnection::startReading() {
    std::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) {
        finishRead();
        return;
    }
    waitReadable();
}

void SubscriberConnection::waitReadable() {
    socket_.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this()](std::error_code ec) {
                           if (ec) {
                               self->finishRead();
                           } else {
                               self->onReadable();
                           }
                       });
}

void SubscriberConnection::onReadable() {
    std::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(inputScratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        waitReadable();
    } else if (ec) {
        finishRead();  // the client closed TCP, or the transport failed
    } else {
        parseInput({inputScratch.data(), n});
    }
}

// Parses carry_ if it holds input, else scratch, until the input is used up
// (then waits for more) or an event needs a write or ends the read.
void SubscriberConnection::parseInput(std::span<std::uint8_t> scratch) {
    for (;;) {
        const bool fromCarry = carryPos_ < carry_.size();
        std::span<std::uint8_t> in =
            fromCarry ? std::span<std::uint8_t>(
                            reinterpret_cast<std::uint8_t*>(carry_.data()) + carryPos_,
                            carry_.size() - carryPos_)
                      : scratch;
        std::size_t used = 0;
        const auto event = reader_.feed(in, used);
        if (fromCarry) {
            carryPos_ += used;
        } else if (event != FrameReader::Event::needMore) {
            // scratch is the thread's: keep the rest across the write.
            carry_.assign(reinterpret_cast<const char*>(in.data()) + used, in.size() - used);
            carryPos_ = 0;
        }
        scratch = {};
        switch (event) {
            case FrameReader::Event::needMore:
                if (carryPos_ < carry_.size()) continue;
                if (!carry_.empty()) {
                    std::string().swap(carry_);
                    carryPos_ = 0;
                }
                waitReadable();
                return;
            case FrameReader::Event::ping:
                sendControl(kPong, reader_.controlPayload(),
                            [self = shared_from_this()](ControlResult result) {
                                if (result == ControlResult::failed) {
                                    self->finishRead();
                                } else {
                                    self->parseInput({});
                                }
                            });
                return;
            case FrameReader::Event::close:
                if (onCloseFrame_) onCloseFrame_(reader_.closeCode(), reader_.closeReason());
                finishRead();
                return;
            case FrameReader::Event::protocolError:
                sendControl(kClose, closePayload(kCloseProtocolError, reader_.problem()),
                            [self = shared_from_this()](ControlResult) { self->finishRead(); });
                return;
            case FrameReader::Event::failure:
                finishRead();
                return;
        }
    }
}

void SubscriberConnection::finishRead() {
    reader_.release();
    std::string().swap(carry_);
    carryPos_ = 0;
    onCloseFrame_ = nullptr;
    auto done = std::move(readDone_);
    readDone_ = nullptr;
    if (done) done();
}

}  // namespace metricfeed::websocket
