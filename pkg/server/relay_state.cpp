#include "server/relay_state.hpp"

#include <algorithm>
#include <array>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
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

std::optional<asio::io_context::executor_type> nextWorker(
    const std::vector<asio::io_context::executor_type>& workers) {
    const std::size_t count = workers.size();
    if (count < 2) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i)
        if (workers[i].running_in_this_thread()) return workers[(i + 1) % count];
    return std::nullopt;
}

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

    /// True once every queued send has finished.
    bool finished() {
        std::lock_guard lock(mutex_);
        return counted_ && remaining_ == 0;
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

// The sends of one publish (or of several published together), in one part
// or in two halves sent by two threads. The part that ends last finishes the
// publish.
class RelayState::FanOut {
  public:
    FanOut(std::vector<std::shared_ptr<websocket::SubscriberConnection>> targets,
           std::vector<std::shared_ptr<const websocket::OutgoingMessage>> msgs,
           std::vector<std::shared_ptr<PublishCompletion>> completions, int parts)
        : targets_(std::move(targets)),
          msgs_(std::move(msgs)),
          completions_(std::move(completions)),
          trackers_(completions_.begin(), completions_.end()),
          queued_(msgs_.size()),
          partsLeft_(parts) {}

    /// Sends to targets [begin, end); true for the part that ended last,
    /// after it told each completion how many of its sends were queued.
    bool sendRange(std::size_t begin, std::size_t end) {
        std::array<std::ptrdiff_t, websocket::SubscriberConnection::kMaxSendMany> queued{};
        const std::size_t count = msgs_.size();
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t whole = targets_[i]->sendMany(msgs_, trackers_);
            for (std::size_t m = whole; m < count; ++m) ++queued[m];
        }
        for (std::size_t m = 0; m < count; ++m) queued_[m] += queued[m];
        if (--partsLeft_ != 0) return false;
        for (std::size_t m = 0; m < count; ++m) completions_[m]->expect(queued_[m].load());
        return true;
    }

  private:
    std::vector<std::shared_ptr<websocket::SubscriberConnection>> targets_;
    std::vector<std::shared_ptr<const websocket::OutgoingMessage>> msgs_;
    std::vector<std::shared_ptr<PublishCompletion>> completions_;
    std::vector<std::shared_ptr<websocket::SendTracker>> trackers_;
    std::vector<std::atomic<std::ptrdiff_t>> queued_;
    std::atomic<int> partsLeft_;
};

RelayState::RelayState(std::vector<asio::io_context::executor_type> workers, std::size_t splitAt)
    : firstSendTracker_(std::make_shared<SendFailureHandler>(*this)),
      workers_(std::move(workers)),
      splitAt_(splitAt) {}

bool RelayState::enqueue(Job job) {
    std::lock_guard lock(jobsLock_);
    jobs_.push_back(std::move(job));
    if (jobRunning_) return false;  // the thread running jobs runs this one too
    jobRunning_ = true;
    return true;
}

void RelayState::inOrder(std::function<bool()> job) {
    if (enqueue(Job{std::move(job), nullptr, nullptr})) resumeJobs();
}

void RelayState::resumeJobs() {
    for (;;) {
        Job job;
        std::vector<Job> publishes;
        {
            std::lock_guard lock(jobsLock_);
            if (jobs_.empty()) {
                jobRunning_ = false;
                return;
            }
            if (jobs_.front().msg) {
                // Publishes next to each other go out as one.
                while (!jobs_.empty() && jobs_.front().msg &&
                       publishes.size() < websocket::SubscriberConnection::kMaxSendMany) {
                    publishes.push_back(std::move(jobs_.front()));
                    jobs_.pop_front();
                }
            } else {
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
        }
        const bool done = publishes.empty() ? job.run() : publishJob(std::move(publishes));
        if (!done) return;  // it calls resumeJobs() when it is done
    }
}

void RelayState::addSubscriber(std::shared_ptr<websocket::SubscriberConnection> conn) {
    inOrder([this, conn = std::move(conn)] {
        std::shared_ptr<const websocket::OutgoingMessage> latest;
        {
            std::lock_guard relay(relayLock_);
            subscribers_.add(conn);
            latest = latest_;
        }
        if (latest) conn->send(latest, firstSendTracker_);
        return true;
    });
}

void RelayState::removeSubscriber(const websocket::SubscriberConnection& conn) {
    inOrder([this, c = &conn] {
        std::lock_guard relay(relayLock_);
        subscribers_.remove(c);
        return true;
    });
}

void RelayState::endSubscription(std::shared_ptr<websocket::SubscriberConnection> conn) {
    removeSubscriber(*conn);
    inOrder([conn = std::move(conn)] {
        conn->closeTransport();
        return true;
    });
}

asio::awaitable<void> RelayState::publishBatch(std::shared_ptr<const std::string> bytes) {
    auto completion = std::make_shared<PublishCompletion>(*this);
    if (enqueue(Job{{}, websocket::makeMessage(std::move(bytes)), completion})) {
        // Let the handlers that are ready to run go first: posts that arrived
        // together then queue behind this one and go out with it.
        co_await asio::post(asio::use_awaitable);
        resumeJobs();
    }
    // Usually every send was written at once and nothing is left to wait for.
    if (!completion->finished()) co_await completion->wait();
}

// Makes the batches latest, one after the other, and sends them to every
// subscriber, all of them in one write where the socket takes them. A large
// publish is sent by two threads, the second half by the next worker thread:
// the kernel's work per send dominates, so two cores halve the time until the
// last subscriber has the batch.
bool RelayState::publishJob(std::vector<Job> publishes) {
    std::vector<std::shared_ptr<const websocket::OutgoingMessage>> msgs;
    std::vector<std::shared_ptr<PublishCompletion>> completions;
    msgs.reserve(publishes.size());
    completions.reserve(publishes.size());
    for (auto& p : publishes) {
        msgs.push_back(std::move(p.msg));
        completions.push_back(std::move(p.completion));
    }
    std::vector<std::shared_ptr<websocket::SubscriberConnection>> targets;
    {
        std::lock_guard relay(relayLock_);
        latest_ = msgs.back();
        targets = subscribers_.entries();
    }
    const std::size_t size = targets.size();
    const auto helper = size >= splitAt_ ? nextWorker(workers_) : std::nullopt;
    const bool split = helper.has_value();
    auto fanOut = std::make_shared<FanOut>(std::move(targets), std::move(msgs),
                                           std::move(completions), split ? 2 : 1);
    if (!split) return fanOut->sendRange(0, size);
    asio::post(*helper, [this, fanOut, size] {
        if (fanOut->sendRange(size / 2, size)) resumeJobs();
    });
    return fanOut->sendRange(0, size / 2);
}

std::size_t RelayState::subscriberCount() const {
    std::lock_guard relay(relayLock_);
    return subscribers_.size();
}

std::vector<std::shared_ptr<websocket::SubscriberConnection>> RelayState::subscribers() const {
    std::lock_guard relay(relayLock_);
    return subscribers_.entries();
}

std::shared_ptr<const std::string> RelayState::latest() const {
    std::lock_guard relay(relayLock_);
    return latest_ ? latest_->sharedBytes() : nullptr;
}

}  // namespace metricfeed::server
