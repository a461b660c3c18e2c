#pragma once
// The relay's job queue and its fan-out: how joins, leaves and publishes are
// put in order, and how one publish (or several queued together) reaches
// every subscriber. RelayState owns one JobQueue and runs what it hands out;
// each publish's sends go through a FanOut and are counted by the publish's
// PublishCompletion.
//
// The rules:
//   1. One order. Every join, leave, close and publish is a Job, queued in
//      the order it was asked for and run one at a time in that order
//      (JobQueue). No caller blocks: one that finds a job running leaves its
//      own to the thread that is running jobs. A publish counts as run once
//      all its sends were *issued* (a split publish: both halves); the next
//      job waits for that, not for the sends to finish.
//   2. Order per subscriber. Each subscriber's sends are issued in the order
//      in which batches became latest, and SubscriberConnection keeps that
//      order on the wire: a subscriber never gets a batch twice, never
//      misses one published while it was listed, and never gets an older one
//      after a newer one.
//   3. Latest first on join. A join makes the subscriber a member and sends
//      it the batch that is latest at that moment, if any, in the same job:
//      that batch goes before any batch published after the join was asked
//      for. A leave takes effect after everything asked for before it; a
//      close (endSubscription) closes the transport after the leave.
//   4. Publishes sent together. Publishes that wait next to each other in the
//      queue go out as one group: each becomes latest in turn (so the last
//      of them stays latest), and each subscriber gets all of them in one
//      SubscriberConnection::sendMany, in queue order. A group ends at the
//      first job in the queue that is not a publish (a join, leave or close
//      between two publishes splits them into two groups, so rule 3 holds),
//      or when it holds kMaxGroup publishes.
//   5. When a poster is answered. A publish's PublishCompletion counts the
//      sends of its own message that did not go whole at once; the poster
//      resumes once every one of them has completed or failed, never before
//      and exactly once, whatever group its publish went out in. Sends of
//      the same group that belong to other publishes do not hold it up.
//   6. Failed sends. A send that fails ends that subscription: the failure
//      is reported once per connection, the transport is closed and a leave
//      is queued (SendFailures).
//   7. Groups of subscribers. Subscribers are kept in SubscriberGroups, one
//      per subset (server/subset.hpp) and one for the whole batch; every
//      member of a group gets the same message for a publish, built once per
//      group (and deflated once, on the first compressed send). A FanOut sends
//      each group its own messages (Delivery); a group that gets nothing from
//      any publish of a publish group has no Delivery, so it costs its
//      members nothing, only the group the cut of each batch. A subset's
//      "latest" is its part of the latest batch, or nothing when that batch
//      has none: a new member gets it first (rule 3). Subscribers of the
//      whole batch get exactly the bytes the poster's batch became.
//   8. Threads. A large fan-out (splitAt subscribers or more) is sent by two
//      threads, the second half by the next worker; the half that ends last
//      tells each completion how many of its sends were queued and runs the
//      next job. Nothing on the per-subscriber path takes a lock or
//      allocates: the messages and their trackers are laid out once per group.
#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>
#include <vector>

#include "server/subscriber_list.hpp"
#include "server/subset.hpp"
#include "valuelist/valuelist.hpp"
#include "websocket/connection.hpp"

namespace metricfeed::server {

/// Told of a send that failed; ends that subscription (rule 6).
class SendFailures {
  public:
    virtual ~SendFailures() = default;
    virtual void sendFailed(websocket::SubscriberConnection& conn, std::string_view error) = 0;
};

/// Counts one publish's sends that did not go whole at once, and wakes the
/// poster after the last has completed or failed (rule 5).
///
/// The count: each finished send takes one off, and the publish adds how many
/// sends it queued once it has issued them all (expect). Sends run on the
/// subscribers' strands and may finish before the publish has counted them,
/// so the count may run below zero until expect; after expect it only falls,
/// and the poster is woken when it reaches zero. The rule is checked in every
/// build: expect a second time, a send finishing once the count has reached
/// zero after expect, or a second wake-up abort the process.
class PublishCompletion : public websocket::SendTracker {
  public:
    explicit PublishCompletion(SendFailures& failures) : failures_(failures) {}

    void sendFinished(websocket::SubscriberConnection& conn, std::string_view error) override;

    /// Says how many sends were queued; called once, after all were issued.
    void expect(std::size_t queued);

    /// True once every queued send has finished (the poster need not wait).
    bool finished() const;

    /// Completes once every queued send has finished; awaited at most once.
    asio::awaitable<void> wait();

  private:
    void settle(std::ptrdiff_t change);

    SendFailures& failures_;
    mutable std::mutex mutex_;      ///< guards the fields below
    std::ptrdiff_t remaining_ = 0;  ///< expected minus finished; may be < 0 before expect
    bool counted_ = false;          ///< expect has been called
    bool done_ = false;             ///< the count reached zero after expect
    std::function<void()> resume_;  ///< the waiting poster, if it waits
};

/// One publish: its message (the whole batch), where each entry lies in the
/// batch bytes (null when the poster did not note it; it is worked out when
/// a subset needs it), and what tells its poster the sends ended.
struct Publish {
    std::shared_ptr<const websocket::OutgoingMessage> msg;
    std::shared_ptr<const valuelist::BatchIndex> index;
    std::shared_ptr<PublishCompletion> completion;
};

/// A join, a leave, or the end of a subscription (a leave, then the
/// transport closes).
struct MembershipChange {
    enum class Kind { join, leave, end };
    Kind kind;
    const websocket::SubscriberConnection* who;             ///< compared by identity
    std::shared_ptr<websocket::SubscriberConnection> conn;  ///< held for join and end
    std::shared_ptr<const Subset> subset;  ///< join: the part asked for; null for all of it
};

using Job = std::variant<MembershipChange, Publish>;

/// At most this many publishes go out as one group: each subscriber gets
/// them in one sendMany, which takes at most kMaxSendMany messages.
inline constexpr std::size_t kMaxGroup = websocket::SubscriberConnection::kMaxSendMany;

/// Publishes that went out together, in queue order (rule 4).
using PublishGroup = std::vector<Publish>;

/// The queue of rule 1. Thread-safe; its lock is held only to move jobs.
class JobQueue {
  public:
    /// Queues job; true when the caller found no job running and must now
    /// run the queue (take until it hands out nothing).
    bool push(Job job);

    /// What the thread running jobs does next: nothing (the queue is empty
    /// and no job counts as running any more), one membership change, or the
    /// publishes at the head of the queue, up to kMaxGroup.
    using Turn = std::variant<std::monostate, MembershipChange, PublishGroup>;
    Turn take();

  private:
    std::mutex lock_;  ///< guards the fields below
    std::deque<Job> jobs_;
    bool running_ = false;
};

/// Subscribers that get the same message for each publish (rule 7), and the
/// message a new member gets first. Not synchronised: its owner guards it.
struct SubscriberGroup {
    Subset subset;  ///< what its members asked for
    SubscriberList<websocket::SubscriberConnection> members;
    std::shared_ptr<const websocket::OutgoingMessage> latest;
};

/// One subscriber group's share of a fan-out: its members at the time, and
/// the message of each publish for them, laid out as sendMany takes them.
/// Publishes that give this group nothing have no slot.
struct Delivery {
    std::vector<std::shared_ptr<websocket::SubscriberConnection>> targets;
    std::size_t count = 0;  ///< slots used below
    std::array<std::shared_ptr<const websocket::OutgoingMessage>, kMaxGroup> msgs;
    std::array<std::shared_ptr<websocket::SendTracker>, kMaxGroup> trackers;
    std::array<std::size_t, kMaxGroup> publish{};  ///< slot -> index in the publish group

    /// Appends publish index at of the group with the message for these members.
    void add(std::size_t at, std::shared_ptr<const websocket::OutgoingMessage> msg,
             std::shared_ptr<websocket::SendTracker> tracker);
};

/// The sends of one publish group, in one part or in two parts sent by two
/// threads (rule 8). The part that ends last tells each publish's completion
/// how many of its sends were queued.
class FanOut {
  public:
    /// parts is 1 or 2.
    FanOut(PublishGroup publishes, std::vector<Delivery> deliveries, int parts);

    /// Subscribers over all deliveries, in order.
    std::size_t size() const { return size_; }

    /// Sends to subscribers [begin, end) of all deliveries, in order, as part
    /// `part` (0 or 1). True for the part that ended last, once it has told
    /// the completions.
    bool sendPart(int part, std::size_t begin, std::size_t end);

  private:
    PublishGroup publishes_;
    std::vector<Delivery> deliveries_;
    std::size_t size_ = 0;
    /// Sends queued per publish, by part; each part writes only its own row.
    std::array<std::array<std::size_t, kMaxGroup>, 2> queued_{};
    std::atomic<int> partsLeft_;
};

}  // namespace metricfeed::server
