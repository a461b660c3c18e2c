// The intake handler against a scripted body stream: how much of the body it
// reads, what it answers and what it publishes.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/handlers.hpp"
#include "server/relay_state.hpp"

namespace metricfeed::server {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Plays back a fixed list of pieces, one per read, so a test decides where the body is split and
// can count how far the handler went. It keeps the list by reference and returns views into it, so
// the list must outlive the reader.
class ScriptedBody : public http::BodyReader {
  public:
    ScriptedBody(const std::vector<std::string>& pieces, std::optional<std::size_t> failAt)
        : pieces_(pieces), failAt_(failAt) {}
    asio::awaitable<std::string_view> read(std::error_code& ec) override {
        ++reads;
        // Tested on the index of the next piece: with failAt 1, piece 0 is delivered and the
        // second read fails. next_ stays put, so further reads would fail the same way.
        if (failAt_ && next_ == *failAt_) {
            ec = std::make_error_code(std::errc::connection_reset);
            co_return std::string_view{};
        }
        // An empty view with ec left alone marks the end of the body. The call has already been
        // counted, so an empty body costs one read and an unfinished "[nu" two.
        if (next_ == pieces_.size()) co_return std::string_view{};
        co_return std::string_view(pieces_[next_++]);
    }
    int reads = 0;

  private:
    const std::vector<std::string>& pieces_;
    std::optional<std::size_t> failAt_;
    std::size_t next_ = 0;
};

class RecordingWriter : public http::ResponseWriter {
  public:
    void setHeader(std::string_view name, std::string_view value) override {
        headers.emplace_back(name, value);
    }
    void setStatus(int s) override {
        // The first status stays, so the 200 implied by write() takes effect only when the handler
        // set none before its body.
        if (status == 0) status = s;
    }
    asio::awaitable<void> write(std::string_view bytes) override {
        setStatus(200);
        body += bytes;
        co_return;
    }
    std::optional<http::TakenConnection> takeover(std::error_code& ec) override {
        ec = std::make_error_code(std::errc::operation_not_supported);
        return std::nullopt;
    }
    Fields headers;
    int status = 0;
    std::string body;
};

// What one post left behind. latest is the batch the relay holds afterwards, or "(none)" when it
// holds none.
struct Outcome {
    int status;
    std::string body;
    Fields headers;
    int reads;
    std::string latest;
};

// A relay state of its own for a test: publishes are sent on the posting thread.
struct TestRelay : RelayState {
    explicit TestRelay(std::uint64_t intakeBudget = kIntakeBudget)
        : RelayState(std::vector<asio::io_context::executor_type>{}, 1024, intakeBudget) {}
};

// Runs the handler to its end on an io_context of its own, so the answer is complete and the relay
// can be examined when this returns. failAt is the index of the read that fails, counted from
// zero.
Outcome post(RelayState& relay, const std::vector<std::string>& pieces,
             std::vector<http::Field> fields = {},
             std::optional<std::size_t> failAt = std::nullopt) {
    ScriptedBody body(pieces, failAt);
    http::Request request;
    request.method = "POST";
    request.path = "/api/metrics";
    request.fields = std::move(fields);
    // The HTTP layer hands the handler the announced length parsed.
    for (const auto& f : request.fields)
        if (f.name == "Content-Length") request.contentLength = std::stoull(std::string(f.value));
    request.body = &body;
    RecordingWriter writer;
    asio::io_context io;
    // An exception from the handler is thrown again out of io.run() and fails the test instead of
    // being lost with the coroutine.
    asio::co_spawn(io, handleMetrics(relay, writer, request), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    auto latest = relay.latest();
    return {writer.status, writer.body, writer.headers, body.reads, latest ? *latest : "(none)"};
}

const Fields kPlainText = {{"Content-Type", "text/plain; charset=utf-8"},
                           {"X-Content-Type-Options", "nosniff"}};
constexpr std::size_t kLimit = 64u << 20;

TEST(HandleMetricsTest, ReadsOnlyWhatTheBatchNeeds) {
    // Two bytes short of the limit, so one pair of brackets around it makes a value of exactly
    // kLimit bytes, 67,108,864.
    const std::string spaces(kLimit - 2, ' ');
    const std::string limitLength = std::to_string(kLimit);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<http::Field> fields;
        std::string latest;
        int reads;
    };
    // The read counts are exact: the handler stops at the bracket that closes the batch, so three
    // pieces take three reads, with no fourth to see the end. latest shows the batch without its
    // white space, so the padded brackets are stored as "[]".
    const std::vector<Case> cases = {
        {"value split over pieces", {"[nu", "ll", "]"}, {}, "[null]", 3},
        {"bytes after the value are not read", {"[]", "never read"}, {}, "[]", 1},
        {"bytes after the value in the same piece", {"[null]xyz"}, {}, "[null]", 1},
        {"value ends on the limit's last byte", {"[" + spaces + "]"}, {}, "[]", 1},
        {"piece runs past the limit after the value", {"[" + spaces + "]  [1]"}, {}, "[]", 1},
        {"announced length at the limit",
         {"[" + spaces, "]"},
         {{"Content-Length", limitLength}},
         "[]",
         2},
        {"loopback origin", {"[]"}, {{"Origin", "http://localhost:8080"}}, "[]", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay;
        Outcome got = post(relay, c.pieces, c.fields);
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "OK");
        EXPECT_TRUE(got.headers.empty());
        EXPECT_EQ(got.reads, c.reads);
        EXPECT_EQ(got.latest, c.latest);
    }
}

TEST(HandleMetricsTest, RefusalsPublishNothing) {
    const std::string spaces(kLimit - 2, ' ');
    const std::string overLength = std::to_string(kLimit + 1);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<http::Field> fields;
        std::optional<std::size_t> failAt;
        int status;
        std::string body;
        int reads;
    };
    // The padding now goes one byte over: " [" + spaces + "]" is 2 + (kLimit - 2) + 1 = kLimit + 1
    // bytes. In the split case the first two pieces fill kLimit exactly, so the refusal comes only
    // with the third read. Cases with zero reads are refused from the request's fields alone,
    // before the body is touched.
    const std::vector<Case> cases = {
        {"empty body", {}, {}, {}, 400, "Failed to parse metrics\n", 1},
        {"not a batch", {"{}"}, {}, {}, 400, "Failed to parse metrics\n", 1},
        {"body ends inside the value", {"[nu"}, {}, {}, 400, "Failed to parse metrics\n", 2},
        {"body read fails", {"[nu", "ll]"}, {}, 1, 400, "Failed to parse metrics\n", 2},
        {"value runs one byte past the limit",
         {" [" + spaces + "]"},
         {},
         {},
         413,
         "Request Entity Too Large\n",
         1},
        {"limit reached across pieces",
         {"[", spaces + " ", "]"},
         {},
         {},
         413,
         "Request Entity Too Large\n",
         3},
        {"announced length over the limit",
         {"[]"},
         {{"Content-Length", overLength}},
         {},
         413,
         "Request Entity Too Large\n",
         0},
        {"foreign origin", {"[]"}, {{"Origin", "http://example.com"}}, {}, 403, "Forbidden\n", 0},
        {"opaque origin", {"[]"}, {{"Origin", "null"}}, {}, 403, "Forbidden\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay;
        // A batch is stored first, so that finding it unchanged at the end shows that the refused
        // post did not replace it.
        ASSERT_EQ(post(relay, {"[null,null]"}).status, 200);
        Outcome got = post(relay, c.pieces, c.fields, c.failAt);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.headers, kPlainText);
        EXPECT_EQ(got.reads, c.reads);
        EXPECT_EQ(got.latest, "[null,null]");
    }
}

// Each relay draws on its own intake budget: one whose budget is spent
// refuses a large body with 503, while another in the same process takes the
// same body, and the first one's budget is whole again once its post ended.
TEST(HandleMetricsTest, EachRelayHasItsOwnIntakeBudget) {
    const std::string body = "[" + std::string(1 << 20, ' ') + "]";
    TestRelay spent(0), other;
    const Outcome refused = post(spent, {body});
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.latest, "(none)");
    EXPECT_EQ(post(other, {body}).status, 200);
    EXPECT_EQ(other.intakeBudget().left(), kIntakeBudget);
    EXPECT_EQ(spent.intakeBudget().left(), 0u);
    EXPECT_EQ(post(spent, {"[null]"}).status, 200);  // small bodies need no share
}

}  // namespace
}  // namespace metricfeed::server
