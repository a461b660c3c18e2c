#pragma once
// The state that request handlers share: the subscribed connections, in the
// order they joined, the latest published batch, and the intake budget. Joins,
// leaves and publishes run in order through the job queue of fan_out.hpp,
// whose rules are written at its top.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "history/history.hpp"
#include "server/fan_out.hpp"
#include "server/intake_budget.hpp"
#include "websocket/connection.hpp"

namespace metricfeed::server {

/// Among the executors of workers (each run by a thread of its own), the one
/// after the calling thread's, so that work can be split with another core;
/// none when the calling thread runs none of them or there is only one.
std::optional<asio::io_context::executor_type> nextWorker(
    const std::vector<asio::io_context::executor_type>& workers);

class RelayState {
  public:
    /// A publish to at least splitAt subscribers is sent by two threads at
    /// once: one of workers (the server's threads, each running one of them)
    /// publishes, and the next of them sends the second half. A publish from
    /// any other thread, or with fewer than two workers, is sent by the
    /// publishing thread alone.
    explicit RelayState(std::vector<asio::io_context::executor_type> workers,
                        std::size_t splitAt = 1024, std::uint64_t intakeBudget = kIntakeBudget);

    /// Appends the connection and sends it the latest batch, if there is one,
    /// ahead of any batch published after this call.
    /// With a subset that is not all(), the connection gets only its part of
    /// each batch, and nothing of a batch without one (fan_out.hpp, rule 7).
    void addSubscriber(std::shared_ptr<websocket::SubscriberConnection> conn, Subset subset = {});

    /// Removes the first entry that is this connection; does nothing when none is.
    /// Takes effect after the joins and publishes asked for before it.
    void removeSubscriber(const websocket::SubscriberConnection& conn);

    /// Removes the connection as removeSubscriber does, then closes its transport.
    void endSubscription(std::shared_ptr<websocket::SubscriberConnection> conn);

    /// Makes bytes the latest batch and sends them to every subscriber; returns
    /// when every send has completed or failed. A subscriber whose send fails is
    /// logged once, closed and removed. Publishes asked for together (by
    /// handlers that ran between this one's call and its turn) go out
    /// together: in order, one write per subscriber for all of them.
    /// index, when given, is where each entry lies in bytes; without it the
    /// relay works it out when a subscriber of a subset needs it.
    asio::awaitable<void> publishBatch(std::shared_ptr<const std::string> bytes,
                                       std::shared_ptr<const valuelist::BatchIndex> index = {});

    /// True while some subscriber asked for a subset: a poster then notes
    /// the batch's index as it encodes it (cheaper than working it out again).
    bool wantsIndex() const { return subsetGroups_.load(std::memory_order_relaxed) != 0; }

    /// The budget that the bodies of intake requests in flight share; one
    /// per relay, so that two relays in one process share nothing.
    IntakeBudget& intakeBudget() { return intakeBudget_; }

    /// The points of the last hour of every series published (appended by
    /// the intake before it publishes, read by the history route).
    history::HistoryStore& history() { return history_; }

    // Observers. The relay never asks for these; the tests use them to see
    // what the operations above did to the state (who is still subscribed,
    // which batch is latest) without going through a subscriber's socket.

    /// Number of subscribers, of subsets too.
    std::size_t subscriberCount() const;
    /// The subscribers of the whole batch in order, then those of each subset.
    std::vector<std::shared_ptr<websocket::SubscriberConnection>> subscribers() const;
    /// The latest batch's bytes; null before the first publish.
    std::shared_ptr<const std::string> latest() const;

  private:
    class FailureHandler;

    /// Queues the job and runs the queue when no job was running.
    void inOrder(Job job);
    /// Runs the waiting jobs until none is left or a split publish goes on
    /// on another thread (which then calls resumeJobs once it is done).
    void resumeJobs();
    void change(const MembershipChange& change);
    void join(const MembershipChange& change);
    void leave(const websocket::SubscriberConnection* who);
    /// Sends the publishes as one group (fan_out.hpp, rule 4); false when
    /// its second half is still being sent by another thread.
    bool publishGroup(PublishGroup publishes);
    /// Adds a Delivery for each subset group that gets something from the
    /// publishes, and makes each group's part of the last one its latest.
    void cutForSubsets(PublishGroup& publishes, std::vector<Delivery>& deliveries);

    /// Where a member of a subset group is listed.
    struct SubsetMembership {
        SubscriberGroup* group;
        std::size_t entries;  ///< how often the connection is listed there
    };

    // Changed only by jobs, which run one at a time; relayLock_ is for the
    // observers and is held only for pointer operations, never across a wait.
    mutable std::mutex relayLock_;  ///< guards the fields below
    /// The subscribers of the whole batch.
    SubscriberGroup everyone_;
    /// The index of everyone_.latest, once worked out.
    std::shared_ptr<const valuelist::BatchIndex> latestIndex_;
    /// One group per subset that has members.
    std::unordered_map<Subset, SubscriberGroup> subsets_;
    std::unordered_map<const websocket::SubscriberConnection*, SubsetMembership> inSubset_;

    std::atomic<std::size_t> subsetGroups_{0};  ///< subsets_.size(), read without the lock
    std::shared_ptr<FailureHandler> failures_;
    std::vector<asio::io_context::executor_type> workers_;
    std::size_t splitAt_;
    JobQueue jobs_;
    IntakeBudget intakeBudget_;
    history::HistoryStore history_;
};

}  // namespace metricfeed::server
