#include "websocket/send_state.hpp"

#include <algorithm>

namespace metricfeed::websocket {

void SendState::closed() {
    std::lock_guard lock(mutex_);
    directOpen_ = false;
    closed_ = true;
}

bool SendState::admit(std::span<Pending> items, std::error_code directError) {
    {
        std::lock_guard lock(mutex_);
        --postsInFlight_;
        if (items.front().written != 0) partialInFlight_ = false;
    }
    if (directError) fail(directError.message());
    if (failed()) return false;
    const bool wasEmpty = head_ == queue_.size();
    for (auto& item : items) queue_.push_back(std::move(item));
    if (wasEmpty) sent_ = queue_[head_].written;
    return true;
}

void SendState::fail(std::string_view text) {
    if (failure_.empty()) failure_ = text;
    std::lock_guard lock(mutex_);
    directOpen_ = false;
}

// Whether the current message stopped inside a frame, where no control frame may go.
bool SendState::midFrame() const {
    if (sent_ == 0 || head_ >= queue_.size()) return false;
    if (!compressed_) return true;
    const auto& ends = queue_[head_].msg->compressedFrames().ends;
    return std::find(ends.begin(), ends.end(), sent_) == ends.end();
}

// A waiting control frame goes first, between frames only; then the rest of
// the current or the next data message.
SendState::Step SendState::next() {
    if (writing_) return Step::wait;
    if (failed()) return Step::failAll;
    const bool data = head_ < queue_.size();
    if (control_ || data) {
        {
            // Take the socket from the sender. A message cut mid-frame that
            // is still on its way here must go first.
            std::lock_guard lock(mutex_);
            directOpen_ = false;
            if (partialInFlight_) return Step::wait;
        }
        return control_ && !midFrame() ? Step::control : Step::data;
    }
    // Idle: hold no timer and only a small queue, and let the sender write directly.
    queue_.clear();
    head_ = 0;
    sent_ = 0;
    if (queue_.capacity() > 4) std::vector<Pending>().swap(queue_);
    timer_.reset();
    std::lock_guard lock(mutex_);
    if (postsInFlight_ == 0 && !closed_) directOpen_ = true;
    return Step::idle;
}

std::vector<SendState::Pending> SendState::dataWritten(std::error_code ec, std::size_t n) {
    writing_ = false;
    if (ec) fail(ec.message());
    std::vector<Pending> done;
    if (failed()) return done;
    // The write may have ended several messages and part of the next.
    for (;;) {
        const std::size_t size = queue_[head_].msg->wireSize(compressed_);
        if (sent_ + n < size) {
            sent_ += n;
            break;
        }
        n -= size - sent_;
        done.push_back(std::move(queue_[head_]));
        ++head_;
        sent_ = head_ < queue_.size() ? queue_[head_].written : 0;
        if (head_ == queue_.size() || n == 0) break;
    }
    if (!done.empty()) disarmTimer();
    return done;
}

std::vector<SendState::Pending> SendState::takeFailed() {
    std::vector<Pending> out;
    out.reserve(queue_.size() - head_);
    for (std::size_t i = head_; i < queue_.size(); ++i) out.push_back(std::move(queue_[i]));
    std::vector<Pending>().swap(queue_);
    head_ = 0;
    sent_ = 0;
    disarmTimer();
    timer_.reset();
    if (control_) {
        auto cw = std::move(control_);
        cw->error = failure_;
        cw->state = ControlWrite::State::done;
        cw->timer.cancel();
    }
    return out;
}

void SendState::disarmTimer() {
    timing_ = false;
    ++timerSeq_;
    if (timer_) timer_->cancel();
}

void SendState::queueControl(std::shared_ptr<ControlWrite> cw) { control_ = std::move(cw); }

std::shared_ptr<ControlWrite> SendState::beginControl() {
    auto cw = std::move(control_);
    cw->state = ControlWrite::State::writing;
    writing_ = true;
    return cw;
}

void SendState::controlWritten(ControlWrite& cw, std::error_code ec) {
    writing_ = false;
    if (ec) {
        fail(ec.message());
        cw.error = failure_;
    } else if (cw.opcode == kClose) {
        fail(kCloseSentError);
    }
    cw.state = ControlWrite::State::done;
    cw.timer.cancel();
}

SendState::ControlEnd SendState::controlDeadline(const std::shared_ptr<ControlWrite>& cw) {
    switch (cw->state) {
        case ControlWrite::State::done:
            return {cw->error.empty() ? ControlResult::written : ControlResult::failed};
        case ControlWrite::State::queued:
            if (control_ == cw) control_.reset();
            return {ControlResult::dropped};
        case ControlWrite::State::writing:
            break;
    }
    fail("websocket: control frame write timed out");
    return {ControlResult::failed, true};
}

}  // namespace metricfeed::websocket
