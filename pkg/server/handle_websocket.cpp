// The live-feed endpoint: one handler per subscriber, alive for as long as
// the subscriber's connection is being read.
#include <memory>
#include <string>
#include <string_view>

#include "log/log.hpp"
#include "server/handlers.hpp"
#include "server/origin.hpp"
#include "server/relay_state.hpp"
#include "websocket/upgrade.hpp"

namespace metricfeed::server {
namespace {

const websocket::UpgradeSettings upgradeSettings{.checkOrigin = originAllowed};

// Ends a subscription when its handler ends, however it ends: the connection
// leaves the list (a no-op after a close frame already removed it) and then
// its transport closes, so a client that sees the close is no longer listed.
class Subscription {
public:
    explicit Subscription(websocket::SubscriberConnection& conn) : conn_(conn) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() {
        relayState().removeSubscriber(conn_);
        conn_.closeTransport();
    }

private:
    websocket::SubscriberConnection& conn_;
};

}  // namespace

asio::awaitable<void> handleWebSocket(http::ResponseWriter& response, const http::Request& request) {
    std::string error;
    std::shared_ptr<websocket::SubscriberConnection> conn =
        co_await websocket::upgrade(response, request, upgradeSettings, error);
    if (!conn) {
        log::error("Error upgrading connection", {log::err("error", error)});
        co_return;
    }
    websocket::SubscriberConnection& c = *conn;
    log::debug("New connection", {log::addr("address", c.peer())});
    Subscription subscription(c);
    relayState().addSubscriber(conn);
    co_await c.read([&c](int code, std::string_view) {
        log::debug("Connection closed", {log::addr("address", c.peer()), log::num("code", code)});
        relayState().removeSubscriber(c);
    });
}

}  // namespace metricfeed::server
