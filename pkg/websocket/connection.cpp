#include "websocket/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cstring>

namespace metricfeed::websocket {
namespace {

void setBuffer(iovec& out, std::string_view bytes) {
    out = {const_cast<char*>(bytes.data()), bytes.size()};
}
void setBuffer(asio::const_buffer& out, std::string_view bytes) { out = asio::buffer(bytes); }

// The buffers of up to kMessages messages side by side, for one gather
// write: room for each to have the most pieces a message has on the wire.
template <class Buffer, std::size_t kMessages>
struct WireGather {
    std::array<Buffer, kMessages * WireBuffers::kMax> buffers;
    std::size_t count = 0;     ///< buffers in use
    std::size_t messages = 0;  ///< messages (or parts of one) added

    bool full() const { return messages == kMessages; }
    /// Adds a message's buffers; false, and nothing added, when full.
    bool add(const WireBuffers& wire) {
        if (full()) return false;
        ++messages;
        for (std::size_t i = 0; i < wire.count; ++i) setBuffer(buffers[count++], wire.parts[i]);
        return true;
    }
};

}  // namespace

struct SubscriberConnection::Gather : WireGather<asio::const_buffer, kGatherMessages> {};

log::NetAddress toNetAddress(const asio::ip::tcp::endpoint& endpoint) {
    log::NetAddress out;
    out.port = endpoint.port();
    if (endpoint.address().is_v4()) {
        auto b = endpoint.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), out.bytes.begin());
    } else {
        auto b = endpoint.address().to_v6().to_bytes();
        std::copy(b.begin(), b.end(), out.bytes.begin());
        out.v6 = true;
    }
    return out;
}

SubscriberConnection::SubscriberConnection(asio::ip::tcp::socket socket,
                                           const asio::ip::tcp::endpoint& peer,
                                           const ConnectionSettings& settings)
    : socket_(std::move(socket)),
      settings_(settings),
      peer_(toNetAddress(peer)),
      send_(settings.compressed),
      reader_(settings.compressed) {}

SubscriberConnection::~SubscriberConnection() = default;

bool SubscriberConnection::send(const std::shared_ptr<const OutgoingMessage>& msg,
                                const std::shared_ptr<SendTracker>& tracker) {
    return sendMany({&msg, 1}, {&tracker, 1}) == 1;
}

std::size_t SubscriberConnection::sendMany(
    std::span<const std::shared_ptr<const OutgoingMessage>> msgs,
    std::span<const std::shared_ptr<SendTracker>> trackers) {
    // Most sends find the writer idle and an empty socket buffer: writing
    // here, on the sender's thread, spares the hand-off to the strand, a
    // timer and the completion. Measured with bench/websocket_fanout.cpp
    // (one publish to 1,000 subscribers; medians of 6 interleaved runs,
    // 2026-12-15): handing every send to the strand instead took 1.6x the
    // wall time (plain 9.7 ms against 6.1 ms, deflate 9.0 against 5.4) and
    // 1.8x the process CPU per publish (10.1 ms against 5.7, 9.5 against 5.3).
    const auto direct = send_.tryDirect([&] { return writeDirect(msgs); });
    if (direct.whole) return msgs.size();
    std::vector<SendState::Pending> rest;
    rest.reserve(msgs.size() - direct.done);
    for (std::size_t i = direct.done; i < msgs.size(); ++i)
        rest.push_back({msgs[i], trackers[i], i == direct.done ? direct.written : 0});
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), rest = std::move(rest), ec = direct.error]() mutable {
                   self->enqueue(std::move(rest), ec);
               });
    return direct.done;
}

SendState::DirectWrite SubscriberConnection::writeDirect(
    std::span<const std::shared_ptr<const OutgoingMessage>> msgs) {
    WireGather<iovec, kMaxSendMany> iov;
    for (const auto& msg : msgs)
        if (!iov.add(msg->wire(settings_.compressed))) break;
    msghdr header{};
    header.msg_iov = iov.buffers.data();
    header.msg_iovlen = iov.count;
    SendState::DirectWrite out;
    for (;;) {
        const ssize_t n = ::sendmsg(socket_.native_handle(), &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            // How many messages went whole, and how far into the next one.
            auto left = static_cast<std::size_t>(n);
            while (out.done < iov.messages) {
                const std::size_t size = msgs[out.done]->wireSize(settings_.compressed);
                if (left < size) break;
                left -= size;
                ++out.done;
            }
            out.whole = out.done == msgs.size();
            out.written = left;
            return out;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            out.error = std::error_code(errno, asio::error::get_system_category());
        return out;
    }
}

void SubscriberConnection::closeTransport() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void SubscriberConnection::closeNow() {
    send_.closed();
    std::error_code ignored;
    socket_.close(ignored);
}

void SubscriberConnection::enqueue(std::vector<SendState::Pending> items,
                                   std::error_code directError) {
    if (!send_.admit(items, directError)) {
        const std::string failure = send_.failure();
        for (auto& item : items) item.tracker->sendFinished(*this, failure);
    }
    pump();
}

// Starts the next write when none is on the socket, as the send state says.
void SubscriberConnection::pump() {
    switch (send_.next()) {
        case SendState::Step::wait:
            return;
        case SendState::Step::idle:
            gather_.reset();  // an idle subscriber holds no more than it must
            return;
        case SendState::Step::failAll:
            failQueued();
            return;
        case SendState::Step::control:
            writeControlFrame();
            return;
        case SendState::Step::data:
            writeNextDataFrame();
            return;
    }
}

// About this many bytes at most go in one write of the queue, so that a
// waiting control frame does not wait long.
constexpr std::size_t kGatherBytes = 256 * 1024;

void SubscriberConnection::writeNextDataFrame() {
    auto self = shared_from_this();
    const auto queued = send_.beginData(socket_.get_executor(), settings_.sendTimeout, [self] {
        self->send_.fail("websocket: send timed out");
        self->closeNow();  // the write in flight then ends with an error
    });
    const std::size_t sent = send_.sent();
    auto done = [self](std::error_code ec, std::size_t n) { self->onDataWritten(ec, n); };
    // The rest of the current message (compressed: of its current frame, so
    // that control frames can go between), then, when that ends the message,
    // the whole messages queued after it: one gather write, no copies.
    if (!gather_) gather_ = std::make_unique<Gather>();
    auto& gather = *gather_;  // its buffers must outlive this call
    gather.count = gather.messages = 0;
    const auto& first = *queued.front().msg;
    const auto& wire = first.wire(settings_.compressed);
    std::size_t end = wire.size;
    if (settings_.compressed) {
        const auto& ends = first.compressedFrames().ends;
        end = *std::upper_bound(ends.begin(), ends.end(), sent);
    }
    gather.add(wire.slice(sent, end));
    std::size_t bytes = end - sent;
    for (std::size_t i = 1; end == wire.size && i < queued.size() && bytes < kGatherBytes; ++i) {
        const auto& next = queued[i].msg->wire(settings_.compressed);
        if (!gather.add(next)) break;
        bytes += next.size;
    }
    // One write_some, not a composed write: each message's send bound then
    // ends when that message is through, whatever follows it in the write.
    socket_.async_write_some(
        std::span<const asio::const_buffer>(gather.buffers.data(), gather.count), std::move(done));
}

void SubscriberConnection::onDataWritten(std::error_code ec, std::size_t n) {
    for (auto& done : send_.dataWritten(ec, n)) done.tracker->sendFinished(*this, {});
    pump();
}

void SubscriberConnection::writeControlFrame() {
    auto cw = send_.beginControl();
    asio::async_write(socket_, asio::buffer(cw->frame.data(), cw->size),
                      [self = shared_from_this(), cw](std::error_code ec, std::size_t) {
                          self->send_.controlWritten(*cw, ec);
                          self->pump();
                      });
}

// Fails every waiting send, the current one included, with the sticky failure.
void SubscriberConnection::failQueued() {
    auto failed = send_.takeFailed();
    const std::string failure = send_.failure();
    for (auto& item : failed) item.tracker->sendFinished(*this, failure);
}

// Writes one control frame between data frames. It waits for its turn and
// for its write until controlTimeout: a frame that does not get its turn in
// time is dropped; one whose write runs over fails the connection. done is
// called exactly once, from the deadline timer's handler.
void SubscriberConnection::sendControl(std::uint8_t opcode, std::string_view payload,
                                       std::function<void(ControlResult)> done) {
    if (send_.failed()) {
        done(ControlResult::failed);
        return;
    }
    auto cw = std::make_shared<ControlWrite>(socket_.get_executor());
    cw->opcode = opcode;
    cw->done = std::move(done);
    payload = payload.substr(0, kMaxControlPayload);
    cw->size = encodeFrameHeader(cw->frame.data(), true, false, opcode, payload.size());
    std::memcpy(cw->frame.data() + cw->size, payload.data(), payload.size());
    cw->size += payload.size();
    cw->timer.expires_after(settings_.controlTimeout);
    cw->timer.async_wait(
        [self = shared_from_this(), cw](std::error_code) { self->controlDeadline(cw); });
    send_.queueControl(cw);
    pump();
}

// Runs when the control frame's timer fires or is cancelled because its write ended.
void SubscriberConnection::controlDeadline(const std::shared_ptr<ControlWrite>& cw) {
    const auto end = send_.controlDeadline(cw);
    if (end.timedOut) closeNow();
    auto done = std::move(cw->done);
    if (done) done(end.result);
}

}  // namespace metricfeed::websocket
