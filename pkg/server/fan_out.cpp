/*
 * Queues jobs in order, sends groups of publishes to their subscribers and wakes each poster when
 * its sends have ended. JobQueue hands publishes out in groups; FanOut issues their sends and
 * counts, per publish, those that did not go whole. The part that ends last passes these counts to
 * each PublishCompletion, which sets them against the sends reported finished.
 */
#include "server/fan_out.hpp"

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace metricfeed::server {
namespace {

// A broken rule of the completion count is a fault that would answer a
// poster early or twice: stop at once, in every build, with the rule's text.
void require(bool holds, const char* rule) {
    if (holds) return;
    std::fprintf(stderr, "metricfeed: publish completion: %s\n", rule);
    std::abort();
}

}  // namespace

void PublishCompletion::sendFinished(websocket::SubscriberConnection& conn,
                                     std::string_view error) {
    // Reported before the count drops, so sendFailed has returned before this send can wake the
    // poster.
    if (!error.empty()) failures_.sendFailed(conn, error);
    settle(-1);
}

void PublishCompletion::expect(std::size_t queued) {
    {
        std::lock_guard lock(mutex_);
        require(!counted_, "the count of queued sends was given twice");
        counted_ = true;
    }
    // If two of three queued sends finish first, the count is -2; adding 3 leaves 1, and the last
    // send wakes the poster. With nothing queued, this call itself completes the publish.
    settle(static_cast<std::ptrdiff_t>(queued));
}

bool PublishCompletion::finished() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void PublishCompletion::settle(std::ptrdiff_t change) {
    std::function<void()> resume;
    {
        std::lock_guard lock(mutex_);
        remaining_ += change;
        if (!counted_) return;  // below zero is fine until the count is known
        require(remaining_ >= 0, "a send finished after the last one it was counted for");
        if (remaining_ != 0) return;
        require(!done_, "the poster was woken twice");
        done_ = true;
        resume = std::move(resume_);
    }
    // Called with the lock released and as the last step: the poster may already be running on
    // another thread.
    if (resume) resume();
}

asio::awaitable<void> PublishCompletion::wait() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
            using Handler = decltype(handler);
            // std::function needs a copyable callable but the handler can only be moved, so it is
            // held through a shared pointer.
            auto held = std::make_shared<Handler>(std::move(handler));
            auto resume = [held] {
                auto executor = asio::get_associated_executor(*held);
                asio::post(executor, std::move(*held));
            };
            {
                std::lock_guard lock(mutex_);
                require(!resume_, "two waits on one publish");
                // Tested under the lock that settle sets done_ under, so a wake-up cannot slip in
                // between the test and storing resume_.
                if (!done_) {
                    resume_ = std::move(resume);
                    return;
                }
            }
            resume();
        },
        asio::use_awaitable);
}

bool JobQueue::push(Job job) {
    std::lock_guard lock(lock_);
    jobs_.push_back(std::move(job));
    if (running_) return false;  // the thread running jobs runs this one too
    running_ = true;
    return true;
}

JobQueue::Turn JobQueue::take() {
    std::lock_guard lock(lock_);
    if (jobs_.empty()) {
        // Cleared under the same lock as the empty test: a concurrent push is either seen here or
        // told to run the queue, so no job is stranded.
        running_ = false;
        return std::monostate{};
    }
    if (auto* change = std::get_if<MembershipChange>(&jobs_.front())) {
        MembershipChange out = std::move(*change);
        jobs_.pop_front();
        return out;
    }
    PublishGroup group;
    while (!jobs_.empty() && group.size() < kMaxGroup) {
        auto* publish = std::get_if<Publish>(&jobs_.front());
        if (!publish) break;  // a join, leave or close ends the group
        group.push_back(std::move(*publish));
        jobs_.pop_front();
    }
    return group;
}

void Delivery::add(std::size_t at, std::shared_ptr<const websocket::OutgoingMessage> msg,
                   std::shared_ptr<websocket::SendTracker> tracker) {
    // The caller keeps count below kMaxGroup; the arrays are not bounds-checked here.
    msgs[count] = std::move(msg);
    trackers[count] = std::move(tracker);
    publish[count] = at;
    ++count;
}

FanOut::FanOut(PublishGroup publishes, std::vector<Delivery> deliveries, int parts)
    : publishes_(std::move(publishes)), deliveries_(std::move(deliveries)), partsLeft_(parts) {
    for (const auto& d : deliveries_) size_ += d.targets.size();
}

bool FanOut::sendPart(int part, std::size_t begin, std::size_t end) {
    auto& queued = queued_[static_cast<std::size_t>(part)];
    std::size_t first = 0;  // index of the delivery's first subscriber over all deliveries
    for (auto& d : deliveries_) {
        const std::size_t size = d.targets.size();
        if (d.count == 0) {  // nothing for this group in these publishes
            first += size;
            continue;
        }
        // With deliveries of 3 and 5 targets, part [4, 8) gets the empty range 4 to 3 in the
        // first, and targets 1 to 4 of the second.
        const std::size_t from = std::max(begin, first), to = std::min(end, first + size);
        const std::span msgs(d.msgs.data(), d.count);
        const std::span trackers(d.trackers.data(), d.count);
        for (std::size_t i = from; i < to; ++i) {
            const std::size_t whole = d.targets[i - first]->sendMany(msgs, trackers);
            // Slots from whole onwards were queued: of three messages with whole = 1, slots 1 and
            // 2 are counted, each for the publish it maps to.
            for (std::size_t m = whole; m < d.count; ++m) ++queued[d.publish[m]];
        }
        first += size;
    }
    // Acquire-release order lets the last part read the row of counts the other part wrote.
    if (partsLeft_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    for (std::size_t p = 0; p < publishes_.size(); ++p)
        publishes_[p].completion->expect(queued_[0][p] + queued_[1][p]);
    return true;
}

}  // namespace metricfeed::server
