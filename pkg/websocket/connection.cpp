#include "websocket/connection.hpp"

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

void SubscriberConnection::send(std::shared_ptr<const OutgoingMessage> msg,
                                std::shared_ptr<SendTracker> tracker) {
    asio::post(socket_.get_executor(),
               [self = shared_from_this(),
                item = QueuedSend{std::move(msg), std::move(tracker)}]() mutable {
                   self->enqueue(std::move(item));
               });
}

void SubscriberConnection::closeTransport() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void SubscriberConnection::closeNow() {
    std::error_code ignored;
    socket_.close(ignored);
}

void SubscriberConnection::enqueue(QueuedSend item) {
    if (!failure_.empty()) {
        item.tracker->sendFinished(*this, failure_);
        return;
    }
    queue_.push_back(std::move(item));
    pump();
}

void SubscriberConnection::setFailure(std::string_view text) {
    if (failure_.empty()) failure_ = text;
}

// Starts the next write when none is on the socket: a waiting control frame
// first, then the next frame of the current or next data message.
void SubscriberConnection::pump() {
    if (writing_) return;
    if (!failure_.empty()) {
        failQueued();
        return;
    }
    if (control_) {
        writeControlFrame();
    } else if (head_ < queue_.size()) {
        writeNextDataFrame();
    } else {
        // Idle: hold no timer and only a small queue.
        queue_.clear();
        head_ = 0;
        if (queue_.capacity() > 4) std::vector<QueuedSend>().swap(queue_);
        sendTimer_.reset();
    }
}

void SubscriberConnection::writeNextDataFrame() {
    const auto& msg = *queue_[head_].msg;
    if (frameIndex_ == 0) armSendTimer();
    writing_ = true;
    auto self = shared_from_this();
    if (!settings_.compressed) {
        // Header and the shared batch bytes in one gather write, no copy.
        std::array<asio::const_buffer, 2> buffers{
            asio::buffer(msg.plainHeader().data(), msg.plainHeader().size()),
            asio::buffer(msg.bytes())};
        asio::async_write(socket_, buffers, [self](std::error_code ec, std::size_t) {
            self->onDataWritten(ec, true);
        });
        return;
    }
    const auto& frames = msg.compressedFrames();
    auto frame = frames.frame(frameIndex_);
    bool last = ++frameIndex_ == frames.ends.size();
    asio::async_write(socket_, asio::buffer(frame), [self, last](std::error_code ec, std::size_t) {
        self->onDataWritten(ec, last);
    });
}

void SubscriberConnection::onDataWritten(std::error_code ec, bool lastFrame) {
    writing_ = false;
    if (ec) setFailure(ec.message());
    if (failure_.empty() && lastFrame) {
        QueuedSend done = std::move(queue_[head_]);
        ++head_;
        frameIndex_ = 0;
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
    frameIndex_ = 0;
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
