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

// Counts the sends of one publish down and wakes the poster after the last.
class RelayState::PublishCompletion : public websocket::SendTracker {
  public:
    PublishCompletion(RelayState& state, std::size_t sends) : state_(state), remaining_(sends) {}

    void sendFinished(websocket::SubscriberConnection& conn, std::string_view error) override {
        if (!error.empty()) dropFailedSubscriber(state_, conn, error);
        std::function<void()> resume;
        {
            std::lock_guard lock(mutex_);
            if (--remaining_ != 0) return;
            resume = std::move(resume_);
        }
        if (resume) resume();
    }

    /// Completes once every send has finished.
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
                    if (remaining_ != 0) {
                        resume_ = std::move(resume);
                        return;
                    }
                }
                resume();
            },
            asio::use_awaitable);
    }

  private:
    RelayState& state_;
    std::mutex mutex_;  ///< guards remaining_ and resume_
    std::size_t remaining_;
    std::function<void()> resume_;
};

void RelayState::addSubscriber(std::shared_ptr<websocket::SubscriberConnection> conn) {
    std::lock_guard publish(publishLock_);
    std::shared_ptr<const websocket::OutgoingMessage> latest;
    {
        std::lock_guard relay(relayLock_);
        subscribers_.push_back(conn);
        latest = latest_;
    }
    if (latest) conn->send(std::move(latest), std::make_shared<SendFailureHandler>(*this));
}

void RelayState::removeSubscriber(const websocket::SubscriberConnection& conn) {
    std::lock_guard relay(relayLock_);
    auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                           [&](const auto& entry) { return entry.get() == &conn; });
    if (it != subscribers_.end()) subscribers_.erase(it);
}

asio::awaitable<void> RelayState::publishBatch(std::shared_ptr<const std::string> bytes) {
    auto msg = websocket::makeMessage(std::move(bytes));
    std::shared_ptr<PublishCompletion> completion;
    {
        std::lock_guard publish(publishLock_);
        std::vector<std::shared_ptr<websocket::SubscriberConnection>> targets;
        {
            std::lock_guard relay(relayLock_);
            latest_ = msg;
            targets = subscribers_;
        }
        if (!targets.empty()) {
            completion = std::make_shared<PublishCompletion>(*this, targets.size());
            for (const auto& conn : targets) conn->send(msg, completion);
        }
    }
    if (completion) co_await completion->wait();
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
