#pragma once
// The relay's route handlers.
#include <asio/awaitable.hpp>
#include <string>

#include "http/handler.hpp"

namespace metricfeed::server {

class RelayState;

/// "/api/metrics": decodes the posted batch as it arrives, re-encodes it and
/// publishes it to every subscriber of relay; answers "OK" or a plain-text refusal.
asio::awaitable<void> handleMetrics(RelayState& relay, http::ResponseWriter& response,
                                    const http::Request& request);

/// "/api/metrics/live": upgrades to WebSocket, subscribes the connection to
/// the batches published on relay and reads from it until the client leaves.
asio::awaitable<void> handleWebSocket(RelayState& relay, http::ResponseWriter& response,
                                      const http::Request& request);

/// "/api/metrics/history": GET and HEAD get the points the relay holds of the
/// last hour, as JSON (gzip-compressed when the request accepts it), since
/// the query's `since` and of the series its `host` and `plugin` name; a
/// foreign Origin or Host gets 403, other methods 405.
asio::awaitable<void> handleHistory(RelayState& relay, http::ResponseWriter& response,
                                    const http::Request& request);

/// The page's headers that are worked out from its bytes, once, when the
/// routes are registered.
struct PageHeaders {
    std::string policy;  ///< Content-Security-Policy
    std::string length;  ///< Content-Length
};
PageHeaders makePageHeaders();

/// "/": the live-view page for GET and HEAD; 405 with "Allow: GET, HEAD"
/// for every other method.
asio::awaitable<void> handlePage(const PageHeaders& headers, http::ResponseWriter& response,
                                 const http::Request& request);

}  // namespace metricfeed::server
