#include "server/relay_state.hpp"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "log/log.hpp"

namespace metricfeed::server {

std::optional<asio::io_context::executor_type> nextWorker(
    const std::vector<asio::io_context::executor_type>& workers) {
    const std::size_t count = workers.size();
    if (count < 2) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i)
        if (workers[i].running_in_this_thread()) return workers[(i + 1) % count];
    return std::nullopt;
}

// Ends the subscription of a connection whose send failed (fan_out.hpp,
// rule 6). It also tracks the first send of a new subscriber.
class RelayState::FailureHandler : public websocket::SendTracker, public SendFailures {
  public:
    explicit FailureHandler(RelayState& state) : state_(state) {}
    void sendFinished(websocket::SubscriberConnection& conn, std::string_view error) override {
        if (!error.empty()) sendFailed(conn, error);
    }
    // The connection's first failure is logged, and it is closed and removed,
    // so later publishes do not try it again.
    void sendFailed(websocket::SubscriberConnection& conn, std::string_view error) override {
        if (!conn.claimFailureReport()) return;
        log::warn("Error sending message", {log::err("error", error)});
        conn.closeTransport();
        state_.removeSubscriber(conn);
    }

  private:
    RelayState& state_;
};

RelayState::RelayState(std::vector<asio::io_context::executor_type> workers, std::size_t splitAt,
                       std::uint64_t intakeBudget)
    : failures_(std::make_shared<FailureHandler>(*this)),
      workers_(std::move(workers)),
      splitAt_(splitAt),
      intakeBudget_(intakeBudget) {}

void RelayState::inOrder(Job job) {
    if (jobs_.push(std::move(job))) resumeJobs();
}

void RelayState::resumeJobs() {
    for (;;) {
        auto turn = jobs_.take();
        if (std::holds_alternative<std::monostate>(turn)) return;
        if (auto* c = std::get_if<MembershipChange>(&turn)) {
            change(*c);
        } else if (!publishGroup(std::move(std::get<PublishGroup>(turn)))) {
            return;  // the thread sending the second half calls resumeJobs()
        }
    }
}

void RelayState::change(const MembershipChange& change) {
    switch (change.kind) {
        case MembershipChange::Kind::join: {
            std::shared_ptr<const websocket::OutgoingMessage> latest;
            {
                std::lock_guard relay(relayLock_);
                everyone_.members.add(change.conn);
                latest = everyone_.latest;
            }
            if (latest) change.conn->send(latest, failures_);
            return;
        }
        case MembershipChange::Kind::leave:
        case MembershipChange::Kind::end: {
            {
                std::lock_guard relay(relayLock_);
                everyone_.members.remove(change.who);
            }
            if (change.kind == MembershipChange::Kind::end) change.conn->closeTransport();
            return;
        }
    }
}

void RelayState::addSubscriber(std::shared_ptr<websocket::SubscriberConnection> conn) {
    const auto* who = conn.get();
    inOrder(MembershipChange{MembershipChange::Kind::join, who, std::move(conn)});
}

void RelayState::removeSubscriber(const websocket::SubscriberConnection& conn) {
    inOrder(MembershipChange{MembershipChange::Kind::leave, &conn, nullptr});
}

void RelayState::endSubscription(std::shared_ptr<websocket::SubscriberConnection> conn) {
    const auto* who = conn.get();
    inOrder(MembershipChange{MembershipChange::Kind::end, who, std::move(conn)});
}

asio::awaitable<void> RelayState::publishBatch(std::shared_ptr<const std::string> bytes) {
    auto completion = std::make_shared<PublishCompletion>(*failures_);
    if (jobs_.push(Publish{websocket::makeMessage(std::move(bytes)), completion})) {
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
bool RelayState::publishGroup(PublishGroup publishes) {
    std::vector<Delivery> deliveries(1);
    Delivery& all = deliveries.front();
    for (std::size_t p = 0; p < publishes.size(); ++p)
        all.add(p, publishes[p].msg, publishes[p].completion);
    {
        std::lock_guard relay(relayLock_);
        everyone_.latest = publishes.back().msg;
        all.targets = everyone_.members.entries();
    }
    const std::size_t size = all.targets.size();
    const auto helper = size >= splitAt_ ? nextWorker(workers_) : std::nullopt;
    const bool split = helper.has_value();
    auto fanOut =
        std::make_shared<FanOut>(std::move(publishes), std::move(deliveries), split ? 2 : 1);
    if (!split) return fanOut->sendPart(0, 0, size);
    asio::post(*helper, [this, fanOut, size] {
        if (fanOut->sendPart(1, size / 2, size)) resumeJobs();
    });
    return fanOut->sendPart(0, 0, size / 2);
}

std::size_t RelayState::subscriberCount() const {
    std::lock_guard relay(relayLock_);
    return everyone_.members.size();
}

std::vector<std::shared_ptr<websocket::SubscriberConnection>> RelayState::subscribers() const {
    std::lock_guard relay(relayLock_);
    return everyone_.members.entries();
}

std::shared_ptr<const std::string> RelayState::latest() const {
    std::lock_guard relay(relayLock_);
    return everyone_.latest ? everyone_.latest->sharedBytes() : nullptr;
}

}  // namespace metricfeed::server
