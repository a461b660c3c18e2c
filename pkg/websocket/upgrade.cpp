/*
 * Answers a WebSocket upgrade request and hands back a SubscriberConnection on the same socket.
 * The request is checked first, and until the takeover a refusal goes out as an ordinary HTTP
 * response. After the takeover the socket is used directly, so a failure there closes it, sets
 * error and returns null. The order matters: whatever is needed from the request is read before
 * the socket changes hands.
 */
#include "websocket/upgrade.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "websocket/handshake.hpp"

namespace metricfeed::websocket {
namespace {

// Any status other than 403, 405 and 500 gets the Bad Request text.
asio::awaitable<void> refuse(http::ResponseWriter& response, int status) {
    std::string_view body = status == 403   ? "Forbidden\n"
                            : status == 405 ? "Method Not Allowed\n"
                            : status == 500 ? "Internal Server Error\n"
                                            : "Bad Request\n";
    response.setHeader("Sec-Websocket-Version", "13");
    co_await http::refuse(response, status, body);
}

}  // namespace

asio::awaitable<std::shared_ptr<SubscriberConnection>> upgrade(http::ResponseWriter& response,
                                                               const http::Request& request,
                                                               const UpgradeSettings& settings,
                                                               std::string& error) {
    HandshakeRefusal refusal = checkHandshake(request, settings.checkOrigin);
    const int status = refusal.status;
    error = std::move(refusal.error);
    if (status != 0) {
        co_await refuse(response, status);
        co_return nullptr;
    }

    // The dereference relies on checkHandshake having refused a request without this field.
    const std::string_view key = *request.field("Sec-WebSocket-Key");
    const bool compressed = offersPermessageDeflate(request.fields);
    // The answer is built before the takeover: the request's views belong to
    // the HTTP layer's buffer.
    const std::string answer = switchingProtocolsAnswer(acceptValue(key), compressed);
    const auto peer = request.remote;

    std::error_code ec;
    auto taken = response.takeover(ec);
    if (!taken) {
        // The takeover can yield nothing with ec clear, so a fixed text keeps error from being
        // blank.
        error = ec ? ec.message() : "websocket: connection cannot be taken over";
        co_await refuse(response, 500);
        co_return nullptr;
    }
    // Bytes past the request came before the 101 answer, when the client must still wait, so the
    // socket is closed unanswered.
    if (!taken->pending.empty()) {
        taken->socket.close(ec);
        error = "websocket: client sent data before handshake is complete";
        co_return nullptr;
    }
    co_await asio::async_write(taken->socket, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        error = ec.message();
        std::error_code ignored;
        taken->socket.close(ignored);
        co_return nullptr;
    }
    ConnectionSettings connSettings{compressed, settings.sendTimeout, settings.controlTimeout};
    // Built only once the whole answer is written, so no frame can go out ahead of it.
    co_return std::make_shared<SubscriberConnection>(std::move(taken->socket), peer, connSettings);
}

}  // namespace metricfeed::websocket
