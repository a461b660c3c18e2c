/*
 * Runs the server side of the WebSocket handshake against a fake HTTP response writer and checks
 * both ways an answer can leave it. Refusals go through the writer, which records status, headers
 * and body; once takeover has handed over the socket, the outcome shows only on the client end of
 * a real loopback pair. Each test builds a request from one valid baseline, drives the upgrade
 * coroutine to its end on a local io_context, and then inspects the returned connection or error
 * together with the recorded answer. A recorded status of 0 therefore means that nothing was
 * answered through the HTTP layer.
 */
#include "websocket/upgrade.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <map>
#include <optional>

#include "websocket/ws_peer.hpp"

namespace metricfeed::websocket {
namespace {

using testing::SocketPair;

// Records what the handshake answers through the HTTP layer; takeover hands
// over a real socket, or fails.
class FakeResponse : public http::ResponseWriter {
  public:
    std::map<std::string, std::string> headers;
    int status = 0;
    std::string body;
    std::optional<http::TakenConnection> connection;
    // Copied into the connection at takeover, standing for bytes the client sent before the
    // handshake finished.
    std::string pending;
    bool takeoverFails = false;

    void setHeader(std::string_view name, std::string_view value) override {
        headers[std::string(name)] = value;
    }
    // The first status wins: after setStatus(400), neither a later setStatus nor a write changes
    // it.
    void setStatus(int s) override {
        if (status == 0) status = s;
    }
    asio::awaitable<void> write(std::string_view bytes) override {
        // A body written before any status counts as 200, so a forgotten setStatus shows up in the
        // status checks.
        if (status == 0) status = 200;
        body += bytes;
        co_return;
    }
    // Succeeds at most once per stored connection; a call without one fails just as takeoverFails
    // does.
    std::optional<http::TakenConnection> takeover(std::error_code& ec) override {
        if (takeoverFails || !connection) {
            ec = std::make_error_code(std::errc::not_connected);
            return std::nullopt;
        }
        connection->pending = pending;
        auto out = std::move(connection);
        // Moving from an optional leaves it engaged, so without this reset a second takeover would
        // hand out a moved-from socket.
        connection.reset();
        return out;
    }
};

http::Request handshakeRequest(std::vector<http::Field> extra = {}) {
    http::Request r;
    r.method = "GET";
    r.path = r.target = "/api/metrics/live";
    r.fields = {{"Host", "127.0.0.1:7777"},
                {"Connection", "Upgrade"},
                {"Upgrade", "websocket"},
                {"Sec-WebSocket-Version", "13"},
                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    // Extras are appended, not substituted: passing a name that is already in the baseline yields
    // two fields with that name.
    for (auto& f : extra) r.fields.push_back(f);
    return r;
}

struct Outcome {
    std::shared_ptr<SubscriberConnection> conn;
    std::string error;
};

// Blocks until the coroutine is done. The lambda captures by reference, which holds because run()
// returns only when no work is left, while out and the caller's temporaries are still alive.
Outcome runUpgrade(asio::io_context& ioc, FakeResponse& response, const http::Request& request,
                   const UpgradeSettings& settings = {}) {
    Outcome out;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            out.conn = co_await upgrade(response, request, settings, out.error);
        },
        asio::detached);
    ioc.run();
    // run() leaves the context stopped once it is out of work; restart lets the caller run it
    // again.
    ioc.restart();
    return out;
}

// Takes the list by value, so the caller's baseline stays intact for the next case.
std::vector<http::Field> without(std::vector<http::Field> fields, std::string_view name) {
    std::erase_if(fields, [&](const http::Field& f) { return f.name == name; });
    return fields;
}

struct FailureCase {
    std::string_view what;
    std::string_view method;
    std::vector<http::Field> fields;
    int status;
    std::string_view body;
    std::string error;
};

TEST(UpgradeTest, RefusalsAnswerWithStatusBodyAndHeaders) {
    const auto base = handshakeRequest().fields;
    auto replace = [&](std::string_view name, std::string_view value) {
        auto f = without(base, name);
        f.push_back({name, value});
        return f;
    };
    const std::string notWs = "websocket: the client is not using the websocket protocol: ";
    const std::string badKey =
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
        "encoded value of 16-byte in length";
    // The two POST rows pin the order of checks: with the upgrade headers the method is refused
    // with 405, without them the missing token is reported first with 400. The key rows sit on
    // either side of 16 bytes: 20 Base64 characters decode to 15 bytes, and 24 with a single '='
    // to 17.
    const FailureCase cases[] = {
        {"plain GET",
         "GET",
         {{"Host", "x"}},
         400,
         "Bad Request\n",
         notWs + "'upgrade' token not found in 'Connection' header"},
        {"no Upgrade", "GET", without(base, "Upgrade"), 400, "Bad Request\n",
         notWs + "'websocket' token not found in 'Upgrade' header"},
        {"POST with upgrade headers", "POST", base, 405, "Method Not Allowed\n",
         notWs + "request method is not GET"},
        {"POST without them",
         "POST",
         {{"Host", "x"}},
         400,
         "Bad Request\n",
         notWs + "'upgrade' token not found in 'Connection' header"},
        {"version 12", "GET", replace("Sec-WebSocket-Version", "12"), 400, "Bad Request\n",
         "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
        {"no key", "GET", without(base, "Sec-WebSocket-Key"), 400, "Bad Request\n", badKey},
        {"empty key", "GET", replace("Sec-WebSocket-Key", ""), 400, "Bad Request\n", badKey},
        {"15-byte key", "GET", replace("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"), 400,
         "Bad Request\n", badKey},
        {"17-byte key", "GET", replace("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="), 400,
         "Bad Request\n", badKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context ioc;
        FakeResponse response;
        auto request = handshakeRequest();
        request.method = c.method;
        request.fields = c.fields;
        auto out = runUpgrade(ioc, response, request);
        EXPECT_EQ(out.conn, nullptr);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        // Map keys are case-sensitive, so this pins the exact spelling sent. A missing header
        // reads as an empty string and fails the comparison.
        EXPECT_EQ(response.headers["Sec-Websocket-Version"], "13");
        EXPECT_EQ(response.headers["Content-Type"], "text/plain; charset=utf-8");
        EXPECT_EQ(response.headers["X-Content-Type-Options"], "nosniff");
    }
}

TEST(UpgradeTest, OriginRuleRefusesWith403) {
    asio::io_context ioc;
    FakeResponse response;
    UpgradeSettings settings;
    // The response holds no connection, so reaching takeover would end in a 500; the 403 shows
    // that the origin is checked earlier.
    settings.checkOrigin = [](const http::Request&) { return false; };
    auto out = runUpgrade(ioc, response, handshakeRequest(), settings);
    EXPECT_EQ(out.conn, nullptr);
    EXPECT_EQ(out.error, "websocket: request origin not allowed");
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "Forbidden\n");
    EXPECT_EQ(response.headers["Sec-Websocket-Version"], "13");
}

TEST(UpgradeTest, FailedTakeoverAnswers500WithTheLayersText) {
    asio::io_context ioc;
    FakeResponse response;
    response.takeoverFails = true;
    auto out = runUpgrade(ioc, response, handshakeRequest());
    EXPECT_EQ(out.conn, nullptr);
    // Compared with the error code's own message, because that text differs between platforms.
    EXPECT_EQ(out.error, std::make_error_code(std::errc::not_connected).message());
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "Internal Server Error\n");
    EXPECT_EQ(response.headers["X-Content-Type-Options"], "nosniff");
}

TEST(UpgradeTest, EarlyClientDataClosesWithoutAnswer) {
    asio::io_context ioc;
    // Declared after ioc so that its socket is destroyed before the context it belongs to.
    SocketPair pair(ioc);
    FakeResponse response;
    response.connection = http::TakenConnection{std::move(pair.server), {}};
    response.pending = "\x81\x80\x00\x00\x00\x00";
    auto out = runUpgrade(ioc, response, handshakeRequest());
    EXPECT_EQ(out.conn, nullptr);
    EXPECT_EQ(out.error, "websocket: client sent data before handshake is complete");
    // The socket has already left the HTTP layer, so no status can be recorded; the client must
    // see a close with no byte before it.
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(testing::closedWithoutData(pair.client));
}

TEST(UpgradeTest, SuccessWritesExactly101Lines) {
    struct Case {
        std::vector<http::Field> extra;
        bool compressed;
    };
    // Besides the plain handshake, these show that a subprotocol offer goes unanswered, that
    // default settings accept a foreign Origin, and that the extension name is matched
    // case-sensitively. The client_max_window_bits offer is not echoed in the answer.
    const Case cases[] = {
        {{}, false},
        {{{"Sec-WebSocket-Protocol", "chat"}, {"Origin", "http://elsewhere"}}, false},
        {{{"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits"}}, true},
        {{{"Sec-WebSocket-Extensions", "Permessage-Deflate"}}, false},
    };
    for (const auto& c : cases) {
        asio::io_context ioc;
        SocketPair pair(ioc);
        FakeResponse response;
        response.connection = http::TakenConnection{std::move(pair.server), {}};
        auto out = runUpgrade(ioc, response, handshakeRequest(c.extra));
        // Must be an ASSERT, since the next line dereferences conn.
        ASSERT_NE(out.conn, nullptr) << out.error;
        EXPECT_EQ(out.conn->compressed(), c.compressed);
        EXPECT_EQ(response.status, 0);
        // The accept value is derived from the fixed key in handshakeRequest; changing that key
        // means changing this line too.
        std::string expected =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
        if (c.compressed)
            expected +=
                "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
                "client_no_context_takeover\r\n";
        expected += "\r\n";
        // Reads as many bytes as expected holds; a shorter answer makes readExact throw instead of
        // hanging the test.
        EXPECT_EQ(testing::readExact(pair.client, expected.size()), expected);
    }
}

}  // namespace
}  // namespace metricfeed::websocket
