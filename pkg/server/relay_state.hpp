#pragma once
// The state that request handlers share: the subscribed connections, in the
// order they joined, the latest published batch, and the intake budget. Joins,
// leaves and publishes run in order through the job queue of fan_out.hpp,
// whose rules are written at its top.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
    void addSubscriber(std::shared_ptr<websocket::SubscriberConnection> conn);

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
    asio::awaitable<void> publishBatch(std::shared_ptr<const std::string> bytes);

    /// The budget that the bodies of intake requests in flight share; one
    /// per relay, so that two relays in one process share nothing.
    IntakeBudget& intakeBudget() { return intakeBudget_; }

    // Observers. The relay never asks for these; the tests use them to see
    // what the operations above did to the state (who is still subscribed,
    // which batch is latest) without going through a subscriber's socket.

    /// Number of subscribers.
    std::size_t subscriberCount() const;
    /// The subscribers, in order.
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
    /// Sends the publishes as one group (fan_out.hpp, rule 4); false when
    /// its second half is still being sent by another thread.
    bool publishGroup(PublishGroup publishes);

    mutable std::mutex relayLock_;  ///< guards everyone_; never held across a wait
    /// Every subscriber: each gets the whole batch.
    SubscriberGroup everyone_;
    std::shared_ptr<FailureHandler> failures_;
    std::vector<asio::io_context::executor_type> workers_;
    std::size_t splitAt_;
    JobQueue jobs_;
    IntakeBudget intakeBudget_;
};

}  // namespace metricfeed::server
