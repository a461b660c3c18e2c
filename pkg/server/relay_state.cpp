#include "server/relay_state.hpp"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "log/log.hpp"

namespace metricfeed::server {
namespace {

// Where each entry of a batch's bytes lies, worked out from the bytes: they
// are the encoder's own output, which decodes and encodes to itself.
std::shared_ptr<const valuelist::BatchIndex> indexOf(std::string_view bytes) {
    auto index = std::make_shared<valuelist::BatchIndex>();
    valuelist::BatchDecoder decoder;
    auto status = decoder.feed(bytes);
    if (status == valuelist::BatchDecoder::Status::needMore) status = decoder.finish();
    std::string again, error;
    if (status != valuelist::BatchDecoder::Status::done ||
        !decoder.encode(again, error, index.get()) || again != bytes)
        index->clear();  // not a batch of the encoder's: no entry matches a subset
    return index;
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
        case MembershipChange::Kind::join:
            join(change);
            return;
        case MembershipChange::Kind::leave:
            leave(change.who);
            return;
        case MembershipChange::Kind::end:
            leave(change.who);
            change.conn->closeTransport();
            return;
    }
}

void RelayState::join(const MembershipChange& change) {
    std::shared_ptr<const websocket::OutgoingMessage> latest;
    if (!change.subset || change.subset->all()) {
        std::lock_guard relay(relayLock_);
        everyone_.members.add(change.conn);
        latest = everyone_.latest;
    } else {
        // A new subset's group starts with its part of the latest batch.
        const Subset& subset = *change.subset;
        const bool fresh = subsets_.find(subset) == subsets_.end();
        std::shared_ptr<const websocket::OutgoingMessage> part;
        if (fresh && everyone_.latest) {
            if (!latestIndex_) latestIndex_ = indexOf(everyone_.latest->bytes());
            if (auto bytes = subsetBytes(everyone_.latest->bytes(), *latestIndex_, subset))
                part = websocket::makeMessage(std::move(bytes));
        }
        std::lock_guard relay(relayLock_);
        auto [at, added] = subsets_.try_emplace(subset);
        SubscriberGroup& group = at->second;
        if (added) {
            group.subset = subset;
            group.latest = std::move(part);
            subsetGroups_.store(subsets_.size(), std::memory_order_relaxed);
        }
        group.members.add(change.conn);
        auto& membership =
            inSubset_.try_emplace(change.who, SubsetMembership{&group, 0}).first->second;
        ++membership.entries;
        latest = group.latest;
    }
    if (latest) change.conn->send(latest, failures_);
}

void RelayState::leave(const websocket::SubscriberConnection* who) {
    std::lock_guard relay(relayLock_);
    const auto found = inSubset_.find(who);
    if (found == inSubset_.end()) {
        everyone_.members.remove(who);
        return;
    }
    SubscriberGroup* group = found->second.group;
    group->members.remove(who);
    if (--found->second.entries == 0) inSubset_.erase(found);
    if (group->members.size() != 0) return;
    // A subset without members costs nothing more.
    const Subset key = group->subset;
    subsets_.erase(key);
    subsetGroups_.store(subsets_.size(), std::memory_order_relaxed);
}

void RelayState::addSubscriber(std::shared_ptr<websocket::SubscriberConnection> conn,
                               Subset subset) {
    const auto* who = conn.get();
    auto wanted = subset.all() ? nullptr : std::make_shared<const Subset>(std::move(subset));
    inOrder(
        MembershipChange{MembershipChange::Kind::join, who, std::move(conn), std::move(wanted)});
}

void RelayState::removeSubscriber(const websocket::SubscriberConnection& conn) {
    inOrder(MembershipChange{MembershipChange::Kind::leave, &conn, nullptr, nullptr});
}

void RelayState::endSubscription(std::shared_ptr<websocket::SubscriberConnection> conn) {
    const auto* who = conn.get();
    inOrder(MembershipChange{MembershipChange::Kind::end, who, std::move(conn), nullptr});
}

asio::awaitable<void> RelayState::publishBatch(std::shared_ptr<const std::string> bytes,
                                               std::shared_ptr<const valuelist::BatchIndex> index) {
    auto completion = std::make_shared<PublishCompletion>(*failures_);
    if (jobs_.push(
            Publish{websocket::makeMessage(std::move(bytes)), std::move(index), completion})) {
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
    for (std::size_t p = 0; p < publishes.size(); ++p)
        deliveries[0].add(p, publishes[p].msg, publishes[p].completion);
    {
        std::lock_guard relay(relayLock_);
        everyone_.latest = publishes.back().msg;
        latestIndex_ = publishes.back().index;
        deliveries[0].targets = everyone_.members.entries();
    }
    if (!subsets_.empty()) cutForSubsets(publishes, deliveries);
    const auto helper = [&] {
        std::size_t size = 0;
        for (const auto& d : deliveries) size += d.targets.size();
        return size >= splitAt_ ? nextWorker(workers_) : std::nullopt;
    }();
    const bool split = helper.has_value();
    auto fanOut =
        std::make_shared<FanOut>(std::move(publishes), std::move(deliveries), split ? 2 : 1);
    const std::size_t size = fanOut->size();
    if (!split) return fanOut->sendPart(0, 0, size);
    asio::post(*helper, [this, fanOut, size] {
        if (fanOut->sendPart(1, size / 2, size)) resumeJobs();
    });
    return fanOut->sendPart(0, 0, size / 2);
}

// Per subset, not per subscriber: its part of each batch is cut once, and
// only a subset that gets something lists its members for the sends.
void RelayState::cutForSubsets(PublishGroup& publishes, std::vector<Delivery>& deliveries) {
    for (auto& p : publishes)
        if (!p.index) p.index = indexOf(p.msg->bytes());
    {
        std::lock_guard relay(relayLock_);
        latestIndex_ = publishes.back().index;
    }
    for (auto& [subset, group] : subsets_) {
        Delivery d;
        std::shared_ptr<const websocket::OutgoingMessage> part;
        for (std::size_t p = 0; p < publishes.size(); ++p) {
            auto bytes = subsetBytes(publishes[p].msg->bytes(), *publishes[p].index, subset);
            part = bytes ? websocket::makeMessage(std::move(bytes)) : nullptr;
            if (part) d.add(p, part, publishes[p].completion);
        }
        std::lock_guard relay(relayLock_);
        group.latest = std::move(part);
        if (d.count == 0) continue;
        d.targets = group.members.entries();
        deliveries.push_back(std::move(d));
    }
}

std::size_t RelayState::subscriberCount() const {
    std::lock_guard relay(relayLock_);
    std::size_t count = everyone_.members.size();
    for (const auto& [subset, group] : subsets_) count += group.members.size();
    return count;
}

std::vector<std::shared_ptr<websocket::SubscriberConnection>> RelayState::subscribers() const {
    std::lock_guard relay(relayLock_);
    auto out = everyone_.members.entries();
    for (const auto& [subset, group] : subsets_) {
        auto more = group.members.entries();
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

std::shared_ptr<const std::string> RelayState::latest() const {
    std::lock_guard relay(relayLock_);
    return everyone_.latest ? everyone_.latest->sharedBytes() : nullptr;
}

}  // namespace metricfeed::server
