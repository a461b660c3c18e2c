// The live-feed endpoint: the handshake, then the subscription, which lasts
// as long as the subscriber's connection is being read.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "server/handlers.hpp"
#include "server/origin.hpp"
#include "server/relay_state.hpp"
#include "server/subset.hpp"
#include "websocket/upgrade.hpp"

namespace metricfeed::server {
namespace {

const websocket::UpgradeSettings upgradeSettings{.checkOrigin = originAllowed};

}  // namespace

asio::awaitable<void> handleWebSocket(RelayState& relay, http::ResponseWriter& response,
                                      const http::Request& request) {
    std::string error;
    // The part of each batch asked for; a malformed query is refused before
    // the handshake is looked at.
    std::optional<Subset> subset = Subset::fromQuery(request.query, error);
    if (!subset) {
        co_await http::refuse(response, 400, "Bad Request\n");
        log::error("Error upgrading connection", {log::err("error", error)});
        co_return;
    }
    std::shared_ptr<websocket::SubscriberConnection> conn =
        co_await websocket::upgrade(response, request, upgradeSettings, error);
    if (!conn) {
        log::error("Error upgrading connection", {log::err("error", error)});
        co_return;
    }
    log::debug("New connection", {log::addr("address", conn->peer())});
    relay.addSubscriber(conn, std::move(*subset));
    // The read goes on without this handler, so that the HTTP layer's state
    // for the request is freed now rather than held for the subscriber's life.
    // However the read ends, the connection leaves the list first and its
    // transport closes after, so a client that sees the close is no longer listed.
    websocket::SubscriberConnection* c = conn.get();
    c->startRead(
        [c, &relay](int code, std::string_view) {
            log::debug("Connection closed",
                       {log::addr("address", c->peer()), log::num("code", code)});
            relay.removeSubscriber(*c);
        },
        [c, &relay] { relay.endSubscription(c->shared_from_this()); });
}

}  // namespace metricfeed::server
