#pragma once
// The state that request handlers share: the subscribed connections, in the
// order they joined, and the latest published batch.
#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "websocket/connection.hpp"

namespace metricfeed::server {

class RelayState {
  public:
    /// Appends the connection and queues the latest batch to it, if there is one,
    /// ahead of any batch published after this call.
    void addSubscriber(std::shared_ptr<websocket::SubscriberConnection> conn);

    /// Removes the first entry that is this connection; does nothing when none is.
    void removeSubscriber(const websocket::SubscriberConnection& conn);

    /// Makes bytes the latest batch and sends them to every subscriber; returns
    /// when every send has completed or failed. A subscriber whose send fails is
    /// logged once, closed and removed.
    asio::awaitable<void> publishBatch(std::shared_ptr<const std::string> bytes);

    /// Number of subscribers.
    std::size_t subscriberCount() const;
    /// The subscribers, in order.
    std::vector<std::shared_ptr<websocket::SubscriberConnection>> subscribers() const;
    /// The latest batch's bytes; null before the first publish.
    std::shared_ptr<const std::string> latest() const;

  private:
    class SendFailureHandler;
    class PublishCompletion;

    mutable std::mutex relayLock_;  ///< guards subscribers_ and latest_; never held across a wait
    std::vector<std::shared_ptr<websocket::SubscriberConnection>> subscribers_;
    std::shared_ptr<const websocket::OutgoingMessage> latest_;
    /// Orders publishes and joins: held while latest_ changes and the sends of
    /// one batch are queued, so queues receive batches in the order they became latest.
    std::mutex publishLock_;
};

/// The process's one relay state.
RelayState& relayState();

}  // namespace metricfeed::server
