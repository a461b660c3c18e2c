#pragma once
// The state that request handlers share: the subscribed connections, in the
// order they joined, and the latest published batch.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "history/history.hpp"
#include "server/subscriber_list.hpp"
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
                        std::size_t splitAt = 1024);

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

    /// The points of the last hour of every series published (appended by
    /// the intake before it publishes, read by the history route).
    history::HistoryStore& history() { return history_; }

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
    class SendFailureHandler;
    class PublishCompletion;

    class FanOut;
    /// A join, leave or close (run returns true when it is done, false when
    /// it will call resumeJobs() once done), or a publish (msg set, run empty).
    struct Job {
        std::function<bool()> run;
        std::shared_ptr<const websocket::OutgoingMessage> msg;
        std::shared_ptr<PublishCompletion> completion;
    };

    /// Runs job after every job asked for before it, one at a time. No caller
    /// waits for another: one that finds a job running leaves its own to the
    /// thread running it.
    void inOrder(std::function<bool()> job);
    /// Queues job; true when the caller must run the jobs (resumeJobs).
    bool enqueue(Job job);
    /// Runs the waiting jobs until none is left or one goes on elsewhere.
    void resumeJobs();
    /// Publishes batches waiting next to each other in the queue as one: each
    /// subscriber gets them all in one write. Returns as a job's run does.
    bool publishJob(std::vector<Job> publishes);

    mutable std::mutex relayLock_;  ///< guards subscribers_ and latest_; never held across a wait
    SubscriberList<websocket::SubscriberConnection> subscribers_;
    std::shared_ptr<const websocket::OutgoingMessage> latest_;
    std::shared_ptr<SendFailureHandler> firstSendTracker_;
    std::vector<asio::io_context::executor_type> workers_;
    std::size_t splitAt_;
    history::HistoryStore history_;

    /// Joins, leaves and publishes, in the order asked for, so that every
    /// subscriber's sends follow the order in which batches became latest.
    std::mutex jobsLock_;  ///< guards jobs_ and jobRunning_ only
    std::deque<Job> jobs_;
    bool jobRunning_ = false;
};

}  // namespace metricfeed::server
