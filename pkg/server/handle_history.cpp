// "/api/metrics/history": the points of the last hour that the relay holds,
// for a page that opens or comes back after a loss.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "history/history.hpp"
#include "http/gzip.hpp"
#include "log/log.hpp"
#include "server/handlers.hpp"
#include "server/origin.hpp"
#include "server/relay_state.hpp"
#include "server/subset.hpp"

namespace metricfeed::server {
namespace {

// The answer is written in pieces of whole series of at least this size (a
// piece is larger when one series is), and sent a piece at a time,
// compressed or not, so that the relay's memory for it stays small whatever
// the answer's size.
constexpr std::size_t kAnswerPiece = 64u << 10;

asio::awaitable<void> refuseForeign(http::ResponseWriter& response, std::string_view what,
                                    std::string_view value) {
    co_await http::refuse(response, 403, "Forbidden\n");
    std::string text(what);
    text += " not allowed: ";
    text += value;
    log::warn("Request refused", {log::err("error", text)});
}

}  // namespace

asio::awaitable<void> handleHistory(RelayState& relay, http::ResponseWriter& response,
                                    const http::Request& request) {
    if (request.method != "GET" && request.method != "HEAD") {
        response.setHeader("Allow", "GET, HEAD");
        co_await http::refuse(response, 405, "Method Not Allowed\n");
        co_return;
    }
    // A page of another site may reach this route through the browser, by
    // its own origin or by a DNS name of its own rebound to 127.0.0.1.
    if (auto origin = foreignOrigin(request)) {
        co_await refuseForeign(response, "origin", *origin);
        co_return;
    }
    if (auto host = foreignHost(request)) {
        co_await refuseForeign(response, "host", *host);
        co_return;
    }
    std::string error;
    const std::optional<Subset> subset = Subset::fromQuery(request.query, error);
    std::uint64_t since = 0;
    std::uint64_t step = 0;
    if (subset) {
        if (auto text = queryValue(request.query, "since");
            text && !history::sinceFromText(*text, since)) {
            error = "malformed query: since is not a number";
        } else if (text = queryValue(request.query, "step");
                   text && (!history::sinceFromText(*text, step) || step == 0)) {
            error = "malformed query: step is not a positive number";
        }
    }
    if (!error.empty()) {
        co_await http::refuse(response, 400, "Bad Request\n");
        log::warn("Request refused", {log::err("error", error)});
        co_return;
    }

    const bool gzip = http::acceptsGzip(request);
    response.setHeader("Content-Type", "application/json");
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Vary", "Accept-Encoding");
    if (gzip) response.setHeader("Content-Encoding", "gzip");
    response.setStatus(200);
    if (request.method == "HEAD") co_return;

    // Written and sent a piece at a time: whatever the history holds, the
    // relay has about one piece of it (plain, and compressed) in memory.
    const auto matches = [&s = *subset](std::string_view h, std::string_view p) {
        return s.matches(h, p);
    };
    history::HistoryStore::AnswerWriter answer(relay.history(), since, matches, history::nowNanos(),
                                               step);
    std::string piece;
    if (gzip) {
        http::GzipWriter writer;
        std::string out;
        while (answer.next(piece, kAnswerPiece)) {
            // Each piece is sent as soon as it is compressed, flushed, so that
            // the reader can decode it while the next is written.
            writer.write(piece, out);
            writer.flush(out);
            piece.clear();
            co_await response.write(out);
            out.clear();
        }
        writer.finish(out);
        co_await response.write(out);
        co_return;
    }
    while (answer.next(piece, kAnswerPiece)) {
        co_await response.write(piece);
        piece.clear();
    }
}

}  // namespace metricfeed::server
