// The intake endpoint: a batch is decoded while its body arrives, encoded
// once into the batch bytes and published; the poster's "OK" waits for the
// publish to reach every subscriber.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "http/memory.hpp"
#include "log/log.hpp"
#include "server/handlers.hpp"
#include "server/intake_budget.hpp"
#include "server/origin.hpp"
#include "server/relay_state.hpp"
#include "valuelist/valuelist.hpp"

namespace metricfeed::server {
namespace {

// collectd's write_http posts a few kilobytes at a time (its buffer is 4 KiB
// by default). 64 MiB leaves any real producer ample room while keeping one
// request from making the relay decode and hold an unbounded batch.
constexpr std::uint64_t kBodyLimit = 64u << 20;
// The decoded state of one body has a bound of its own: it can be many times
// the body ("{}," is three bytes and a whole value list once decoded), but
// for a body of long texts it is the texts plus a little bookkeeping, so a
// body at the byte limit that is one value list with a host name of nearly
// 64 MiB holds 64 MiB and 139 bytes once decoded. The extra MiB is room for
// that bookkeeping; a body beyond it gets 413 like one beyond kBodyLimit.
constexpr std::uint64_t kDecodedLimit = kBodyLimit + (1u << 20);
// Each intake request may hold this much before it draws on the relay's
// intake budget (kIntakeBudget, intake_budget.hpp), in steps of kShareStep.
constexpr std::uint64_t kFreeBody = 64u << 10;
constexpr std::uint64_t kShareStep = 1u << 20;
// A body alone is never refused for the budget: it may hold kDecodedLimit.
static_assert(kIntakeBudget + kFreeBody >= kDecodedLimit);

enum class Outcome { decoded, failed, tooLarge, busy };

// Feeds the body to the decoder piece by piece and stops reading at the end
// of the first JSON value. Only the first kBodyLimit bytes are ever fed: a
// value that has not ended by then makes the body too large, and so does
// decoded state beyond kDecodedLimit (it may pass the bound by one growth
// step of its storage before it is noticed).
asio::awaitable<Outcome> readBatch(http::BodyReader* body, valuelist::BatchDecoder& decoder,
                                   IntakeShare& share, std::uint64_t& fed, std::string& error) {
    using Status = valuelist::BatchDecoder::Status;
    for (;;) {
        std::string_view piece;
        if (body) {
            std::error_code ec;
            piece = co_await body->read(ec);
            if (ec) {
                error = ec.message();
                co_return Outcome::failed;
            }
        }
        Status status;
        if (piece.empty()) {
            status = decoder.finish();
        } else {
            const std::uint64_t room = kBodyLimit - fed;
            const bool over = piece.size() > room;
            if (over) piece = piece.substr(0, static_cast<std::size_t>(room));
            if (!share.cover(fed + piece.size())) co_return Outcome::busy;
            fed += piece.size();
            status = piece.empty() ? Status::needMore : decoder.feed(piece);
            if (over && status == Status::needMore) co_return Outcome::tooLarge;
            // The decoded state counts too: it can be many times the input.
            const std::uint64_t held = decoder.heldBytes();
            if (held > kDecodedLimit) co_return Outcome::tooLarge;
            if (!share.cover(held)) co_return Outcome::busy;
        }
        if (status == Status::done) co_return Outcome::decoded;
        if (status == Status::failed || piece.empty()) {
            error = decoder.error();
            co_return Outcome::failed;
        }
    }
}

}  // namespace

asio::awaitable<void> handleMetrics(RelayState& relay, http::ResponseWriter& response,
                                    const http::Request& request) {
    if (auto origin = foreignOrigin(request)) {
        co_await http::refuse(response, 403, "Forbidden\n");
        std::string text = "origin not allowed: ";
        text += *origin;
        log::warn("Request refused", {log::err("error", text)});
        co_return;
    }

    valuelist::BatchDecoder decoder;
    IntakeShare share(relay.intakeBudget(), kFreeBody, kShareStep);
    std::uint64_t fed = 0;
    std::string error;
    Outcome outcome = Outcome::tooLarge;
    if (!request.contentLength || *request.contentLength <= kBodyLimit)
        outcome = co_await readBatch(request.body, decoder, share, fed, error);
    // A large decoded state goes back to the system as soon as it is done
    // with; a small one goes back to the thread's pool when the handler ends.
    auto dropLargeState = [&] {
        if (const std::uint64_t held = std::max<std::uint64_t>(fed, decoder.heldBytes());
            held > kFreeBody) {
            decoder = valuelist::BatchDecoder();
            share.release();
            http::memoryReleased(held);
        }
    };
    // A refused body costs no more than its answer: its state goes before
    // the answer is written.
    if (outcome != Outcome::decoded) dropLargeState();
    if (outcome == Outcome::tooLarge) {
        co_await http::refuse(response, 413, "Request Entity Too Large\n");
        log::warn("Error parsing metrics", {log::err("error", "request body too large")});
        co_return;
    }
    if (outcome == Outcome::busy) {
        response.setHeader("Retry-After", "1");
        co_await http::refuse(response, 503, "Service Unavailable\n");
        log::warn("Error parsing metrics",
                  {log::err("error", "request bodies in flight exceed the intake budget")});
        co_return;
    }
    if (outcome == Outcome::failed) {
        co_await http::refuse(response, 400, "Failed to parse metrics\n");
        log::warn("Error parsing metrics", {log::err("error", error)});
        co_return;
    }

    auto bytes = std::make_shared<std::string>();
    const auto count = static_cast<std::int64_t>(decoder.entryCount());
    // Where each entry lies, for the subscribers of subsets, if there are any.
    std::shared_ptr<valuelist::BatchIndex> index;
    if (relay.wantsIndex()) index = std::make_shared<valuelist::BatchIndex>();
    if (!decoder.encode(*bytes, error, index.get())) {
        log::warn("Error marshalling JSON", {log::err("error", error)});
        co_return;
    }
    // The history takes its points from the decoder's storage in place.
    if (const valuelist::FlatBatch* flat = decoder.flat()) relay.history().append(*flat);
    // Nor is it kept while the publish waits on subscribers.
    dropLargeState();
    log::debug("Received metrics", {log::num("count", count)});
    co_await relay.publishBatch(std::move(bytes), std::move(index));
    response.setStatus(200);
    co_await response.write("OK");
}

}  // namespace metricfeed::server
