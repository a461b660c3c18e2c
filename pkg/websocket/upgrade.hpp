#pragma once
// The server side of the WebSocket opening handshake (RFC 6455 section 4.2,
// permessage-deflate negotiation of RFC 7692).
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/handler.hpp"
#include "websocket/connection.hpp"
#include "websocket/handshake.hpp"

namespace metricfeed::websocket {

/// Settings shared by every upgrade.
struct UpgradeSettings {
    OriginRule checkOrigin;                          ///< the origin rule; empty accepts all
    std::chrono::milliseconds sendTimeout{5000};     ///< bound on one data-message send
    std::chrono::milliseconds controlTimeout{1000};  ///< deadline of a pong or close frame
};

/// Performs the handshake. On success the 101 answer has been written (one
/// write) and the connection is returned. On failure the client has been
/// answered (the failure answer form) or its TCP connection closed; returns
/// null and sets error to the failure's text.
asio::awaitable<std::shared_ptr<SubscriberConnection>> upgrade(http::ResponseWriter& response,
                                                               const http::Request& request,
                                                               const UpgradeSettings& settings,
                                                               std::string& error);

}  // namespace metricfeed::websocket
