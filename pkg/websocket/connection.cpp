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

struct SubscriberConnection::ControlWrite {
    enum class State { queued, writing, done };
    explicit ControlWrite(const asio::any_io_executor& ex) : timer(ex) {}
    std::array<std::uint8_t, 2 + kMaxControlPayload> frame{};
    std::size_t size = 0;
    std::uint8_t opcode = 0;
    State state = State::queued;
    std::string error;         ///< set when the write failed
    asio::steady_timer timer;  ///< the frame's deadline; cancelled when the write ends
    std::function<void(SubscriberConnection::ControlResult)> done;
};

namespace {
// Bytes of the message on the wire, headers included.
std::size_t wireSize(const OutgoingMessage& msg, bool compressed) {
    return compressed ? msg.compressedFrames().wire.size()
                      : msg.plainHeader().size() + msg.bytes().size();
}
}  // namespace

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
      reader_(settings.compressed) {}

bool SubscriberConnection::send(const std::shared_ptr<const OutgoingMessage>& msg,
                                const std::shared_ptr<SendTracker>& tracker) {
    std::size_t written = 0;
    std::error_code ec;
    {
        std::lock_guard lock(wireMutex_);
        if (directOpen_) {
            // Most sends find an empty socket buffer: writing here spares the
            // hand-off to the strand, a timer and the completion.
            written = writeDirect(*msg, ec);
            if (!ec && written == wireSize(*msg, settings_.compressed)) return true;
            directOpen_ = false;
            partialInFlight_ = written != 0;
        }
        ++postsInFlight_;
    }
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), item = QueuedSend{msg, tracker, written}, ec]() mutable {
                   self->enqueue(std::move(item), ec);
               });
    return false;
}

std::size_t SubscriberConnection::writeDirect(const OutgoingMessage& msg, std::error_code& ec) {
    iovec iov[2];
    std::size_t count = 1;
    if (settings_.compressed) {
        const auto& wire = msg.compressedFrames().wire;
        iov[0] = {const_cast<char*>(wire.data()), wire.size()};
    } else {
        iov[0] = {const_cast<std::uint8_t*>(msg.plainHeader().data()), msg.plainHeader().size()};
        iov[1] = {const_cast<char*>(msg.bytes().data()), msg.bytes().size()};
        count = 2;
    }
    msghdr header{};
    header.msg_iov = iov;
    header.msg_iovlen = count;
    for (;;) {
        const ssize_t n =
            ::sendmsg(socket_.native_handle(), &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            ec = std::error_code(errno, asio::error::get_system_category());
        return 0;
    }
}

void SubscriberConnection::closeTransport() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void SubscriberConnection::closeNow() {
    {
        std::lock_guard lock(wireMutex_);
        directOpen_ = false;
        closed_ = true;
    }
    std::error_code ignored;
    socket_.close(ignored);
}

void SubscriberConnection::enqueue(QueuedSend item, std::error_code directError) {
    {
        std::lock_guard lock(wireMutex_);
        --postsInFlight_;
        if (item.written != 0) partialInFlight_ = false;
    }
    if (directError) setFailure(directError.message());
    if (!failure_.empty()) {
        item.tracker->sendFinished(*this, failure_);
        pump();
        return;
    }
    queue_.push_back(std::move(item));
    if (head_ + 1 == queue_.size()) sent_ = queue_[head_].written;
    pump();
}

void SubscriberConnection::setFailure(std::string_view text) {
    if (failure_.empty()) failure_ = text;
    std::lock_guard lock(wireMutex_);
    directOpen_ = false;
}

// Whether the current message stopped inside a frame, where no control frame may go.
bool SubscriberConnection::midFrame() const {
    if (sent_ == 0 || head_ >= queue_.size()) return false;
    const auto& msg = *queue_[head_].msg;
    if (!settings_.compressed) return true;
    const auto& ends = msg.compressedFrames().ends;
    return std::find(ends.begin(), ends.end(), sent_) == ends.end();
}

// Takes the socket from the direct path before the strand writes. False
// while a message cut mid-frame is still on its way here: it must go first.
bool SubscriberConnection::claimWire() {
    std::lock_guard lock(wireMutex_);
    directOpen_ = false;
    return !partialInFlight_;
}

// Starts the next write when none is on the socket: a waiting control frame
// first (between frames only), then the rest of the current or the next data message.
void SubscriberConnection::pump() {
    if (writing_) return;
    if (!failure_.empty()) {
        failQueued();
        return;
    }
    const bool data = head_ < queue_.size();
    if (control_ || data) {
        if (!claimWire()) return;
        if (control_ && !midFrame()) {
            writeControlFrame();
        } else {
            writeNextDataFrame();
        }
        return;
    }
    // Idle: hold no timer and only a small queue, and let senders write directly.
    queue_.clear();
    head_ = 0;
    sent_ = 0;
    if (queue_.capacity() > 4) std::vector<QueuedSend>().swap(queue_);
    sendTimer_.reset();
    std::lock_guard lock(wireMutex_);
    if (postsInFlight_ == 0 && !closed_) directOpen_ = true;
}

void SubscriberConnection::writeNextDataFrame() {
    const auto& msg = *queue_[head_].msg;
    if (!timing_) armSendTimer();
    writing_ = true;
    auto self = shared_from_this();
    auto done = [self](std::error_code ec, std::size_t n) { self->onDataWritten(ec, n); };
    if (!settings_.compressed) {
        // Header and the shared batch bytes in one gather write, no copy.
        const auto header = msg.plainHeader();
        const std::size_t skipHeader = std::min(sent_, header.size());
        std::array<asio::const_buffer, 2> buffers{
            asio::buffer(header.data() + skipHeader, header.size() - skipHeader),
            asio::buffer(msg.bytes()) + (sent_ - skipHeader)};
        asio::async_write(socket_, buffers, std::move(done));
        return;
    }
    // One frame at a time (or the rest of one), so control frames can go between.
    const auto& frames = msg.compressedFrames();
    const std::size_t end = *std::upper_bound(frames.ends.begin(), frames.ends.end(), sent_);
    asio::async_write(socket_, asio::buffer(frames.wire.data() + sent_, end - sent_),
                      std::move(done));
}

void SubscriberConnection::onDataWritten(std::error_code ec, std::size_t n) {
    writing_ = false;
    sent_ += n;
    if (ec) setFailure(ec.message());
    if (failure_.empty() && sent_ == wireSize(*queue_[head_].msg, settings_.compressed)) {
        QueuedSend done = std::move(queue_[head_]);
        ++head_;
        sent_ = head_ < queue_.size() ? queue_[head_].written : 0;
        disarmSendTimer();
        done.tracker->sendFinished(*this, {});
    }
    pump();
}

void SubscriberConnection::writeControlFrame() {
    auto cw = std::move(control_);
    cw->state = ControlWrite::State::writing;
    writing_ = true;
    asio::async_write(socket_, asio::buffer(cw->frame.data(), cw->size),
                      [self = shared_from_this(), cw](std::error_code ec, std::size_t) {
                          self->writing_ = false;
                          if (ec) {
                              self->setFailure(ec.message());
                              cw->error = self->failure_;
                          } else if (cw->opcode == kClose) {
                              self->setFailure(kCloseSentError);
                          }
                          cw->state = ControlWrite::State::done;
                          cw->timer.cancel();
                          self->pump();
                      });
}

// Fails every waiting send, the current one included, with the sticky failure.
void SubscriberConnection::failQueued() {
    std::vector<QueuedSend> failed;
    failed.reserve(queue_.size() - head_);
    for (std::size_t i = head_; i < queue_.size(); ++i) failed.push_back(std::move(queue_[i]));
    std::vector<QueuedSend>().swap(queue_);
    head_ = 0;
    sent_ = 0;
    disarmSendTimer();
    sendTimer_.reset();
    if (control_) {
        auto cw = std::move(control_);
        cw->error = failure_;
        cw->state = ControlWrite::State::done;
        cw->timer.cancel();
    }
    const std::string failure = failure_;
    for (auto& item : failed) item.tracker->sendFinished(*this, failure);
}

void SubscriberConnection::armSendTimer() {
    timing_ = true;
    if (!sendTimer_) sendTimer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    auto seq = ++sendSeq_;
    sendTimer_->expires_after(settings_.sendTimeout);
    sendTimer_->async_wait([self = shared_from_this(), seq](std::error_code ec) {
        if (ec || seq != self->sendSeq_) return;
        self->setFailure("websocket: send timed out");
        self->closeNow();  // the write in flight then ends with an error
    });
}

void SubscriberConnection::disarmSendTimer() {
    timing_ = false;
    ++sendSeq_;
    if (sendTimer_) sendTimer_->cancel();
}

// Writes one control frame between data frames. It waits for its turn and
// for its write until controlTimeout: a frame that does not get its turn in
// time is dropped; one whose write runs over fails the connection. done is
// called exactly once, from the deadline timer's handler.
void SubscriberConnection::sendControl(std::uint8_t opcode, std::string_view payload,
                                       std::function<void(ControlResult)> done) {
    if (!failure_.empty()) {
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
    control_ = cw;
    pump();
}

// Runs when the control frame's timer fires or is cancelled because its write ended.
void SubscriberConnection::controlDeadline(const std::shared_ptr<ControlWrite>& cw) {
    ControlResult result = ControlResult::failed;
    switch (cw->state) {
        case ControlWrite::State::done:
            result = cw->error.empty() ? ControlResult::written : ControlResult::failed;
            break;
        case ControlWrite::State::queued:
            if (control_ == cw) control_.reset();
            result = ControlResult::dropped;
            break;
        case ControlWrite::State::writing:
            setFailure("websocket: control frame write timed out");
            closeNow();
            break;
    }
    auto done = std::move(cw->done);
    if (done) done(result);
}

}  // namespace metricfeed::websocket
