#include "server/relay_state.hpp"

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>

#include "log/log.hpp"

namespace metricfeed::server {
namespace {

// A failed send ends the subscription: the connection's first failure is
// logged, and it is closed and removed, so later publishes do not try it again.
void dropFailedSubscriber(RelayState& state, websocket::SubscriberConnection& conn,
                          std::string_view error) {
    if (!conn.claimFailureReport()) return;
    log::warn("Error sending message", {log::err("error", error)});
    conn.closeTransport();
    state.removeSubscriber(conn);
}

}  // namespace

// Tracks the first send of a new subscriber.
class RelayState::SendFailureHandler : public websocket::SendTracker {
  public:
    explicit SendFailureHandler(RelayState& state) : state_(state) {}
    void sendFinished(websocket::SubscriberConnection& conn, std::string_view error) override {
        if (!error.empty()) dropFailedSubscriber(state_, conn, error);
    }

  private:
    RelayState& state_;
};

// Counts the queued sends of one publish down and wakes the poster after the
// last. Sends may finish before the publish has counted how many it queued.
class RelayState::PublishCompletion : public websocket::SendTracker {
  public:
    explicit PublishCompletion(RelayState& state) : state_(state) {}

    void sendFinished(websocket::SubscriberConnection& conn, std::string_view error) override {
        if (!error.empty()) dropFailedSubscriber(state_, conn, error);
        settle(-1);
    }

    /// Says how many sends were queued; after this the count can reach zero.
    void expect(std::ptrdiff_t queued) {
        {
            std::lock_guard lock(mutex_);
            counted_ = true;
        }
        settle(queued);
    }

    /// Completes once every queued send has finished.
    asio::awaitable<void> wait() {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                using Handler = decltype(handler);
                auto held = std::make_shared<Handler>(std::move(handler));
                auto resume = [held] {
                    auto executor = asio::get_associated_executor(*held);
                    asio::post(executor, std::move(*held));
                };
                {
                    std::lock_guard lock(mutex_);
                    if (!counted_ || remaining_ != 0) {
                        resume_ = std::move(resume);
                        return;
                    }
                }
                resume();
            },
            asio::use_awaitable);
    }

  private:
    void settle(std::ptrdiff_t change) {
        std::function<void()> resume;
        {
            std::lock_guard lock(mutex_);
            remaining_ += change;
            if (!counted_ || remaining_ != 0) return;
            resume = std::move(resume_);
        }
        if (resume) resume();
    }

    RelayState& state_;
    std::mutex mutex_;  ///< guards the fields below
    std::ptrdiff_t remaining_ = 0;
    bool counted_ = false;
    std::function<void()> resume_;
};

RelayState::RelayState() : firstSendTracker_(std::make_shared<SendFailureHandler>(*this)) {}

void RelayState::inOrder(std::function<void()> job) {
    {
        std::lock_guard lock(jobsLock_);
        if (jobRunning_) {
            jobs_.push_back(std::move(job));
            return;
        }
        jobRunning_ = true;
    }
    for (;;) {
        job();
        std::lock_guard lock(jobsLock_);
        if (jobs_.empty()) {
            jobRunning_ = false;
            return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
}

void RelayState::addSubscriber(std::shared_ptr<websocket::SubscriberConnection> conn) {
    inOrder([this, conn = std::move(conn)] {
        std::shared_ptr<const websocket::OutgoingMessage> latest;
        {
            std::lock_guard relay(relayLock_);
            subscribers_.push_back(conn);
            latest = latest_;
        }
        if (latest) conn->send(latest, firstSendTracker_);
    });
}

void RelayState::removeSubscriber(const websocket::SubscriberConnection& conn) {
    inOrder([this, c = &conn] {
        std::lock_guard relay(relayLock_);
        auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                               [&](const auto& entry) { return entry.get() == c; });
        if (it != subscribers_.end()) subscribers_.erase(it);
    });
}

void RelayState::endSubscription(std::shared_ptr<websocket::SubscriberConnection> conn) {
    removeSubscriber(*conn);
    inOrder([conn = std::move(conn)] { conn->closeTransport(); });
}

asio::awaitable<void> RelayState::publishBatch(std::shared_ptr<const std::string> bytes) {
    auto completion = std::make_shared<PublishCompletion>(*this);
    inOrder([this, completion, msg = websocket::makeMessage(std::move(bytes))] {
        std::vector<std::shared_ptr<websocket::SubscriberConnection>> targets;
        {
            std::lock_guard relay(relayLock_);
            latest_ = msg;
            targets = subscribers_;
        }
        std::ptrdiff_t queued = 0;
        for (const auto& conn : targets)
            if (!conn->send(msg, completion)) ++queued;
        completion->expect(queued);
    });
    co_await completion->wait();
}

std::size_t RelayState::subscriberCount() const {
    std::lock_guard relay(relayLock_);
    return subscribers_.size();
}

std::vector<std::shared_ptr<websocket::SubscriberConnection>> RelayState::subscribers() const {
    std::lock_guard relay(relayLock_);
    return subscribers_;
}

std::shared_ptr<const std::string> RelayState::latest() const {
    std::lock_guard relay(relayLock_);
    return latest_ ? latest_->sharedBytes() : nullptr;
}

RelayState& relayState() {
    static RelayState state;
    return state;
}

}  // namespace metricfeed::server
