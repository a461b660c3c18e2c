#include "server/relay_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <future>
#include <thread>

#include "http/workers.hpp"
#include "log/logger.hpp"
#include "websocket/ws_peer.hpp"

namespace metricfeed::server {
namespace {

using namespace std::chrono_literals;
using websocket::ConnectionSettings;
using websocket::SubscriberConnection;
using websocket::testing::SocketPair;

// The process logger writes into a pipe that the tests read.
class LogPipe {
  public:
    LogPipe() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
        logger_ = std::make_unique<log::Logger>(log::Level::debug, fds_[1]);
        log::install(logger_.get());
    }
    ~LogPipe() {
        log::install(nullptr);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    /// Lines written since the last call.
    std::string take() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, n);
        return out;
    }

  private:
    int fds_[2];
    std::unique_ptr<log::Logger> logger_;
};

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != text.npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

/// True when fd has no byte waiting (everything sent has been read).
bool drained(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

class RelayStateTest : public ::testing::Test {
  protected:
    RelayStateTest() : runner_([this] { workers_.run(); }) {}
    ~RelayStateTest() override {
        for (auto& c : conns_) c->closeTransport();
        conns_.clear();
        workers_.stop();
        runner_.join();
    }

    /// The worker contexts in turn, as the server hands them to connections.
    asio::io_context& ioc() { return workers_.next(); }

    /// A connection over a new loopback pair (not yet subscribed).
    std::shared_ptr<SubscriberConnection> connection(SocketPair& pair,
                                                     ConnectionSettings settings = {}) {
        auto conn = std::make_shared<SubscriberConnection>(std::move(pair.server),
                                                           pair.clientEndpoint, settings);
        conns_.push_back(conn);
        return conn;
    }

    std::shared_ptr<SubscriberConnection> subscribe(SocketPair& pair,
                                                    ConnectionSettings settings = {}) {
        auto conn = connection(pair, settings);
        state_.addSubscriber(conn);
        return conn;
    }

    /// Starts a publish on a strand of its own; the future is ready when it returns.
    std::future<void> startPublish(std::string bytes) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        asio::co_spawn(
            asio::make_strand(ioc()),
            [this, done,
             b = std::make_shared<const std::string>(std::move(bytes))]() -> asio::awaitable<void> {
                co_await state_.publishBatch(b);
                done->set_value();
            },
            asio::detached);
        return future;
    }

    void publish(std::string bytes) { startPublish(std::move(bytes)).get(); }

    LogPipe log_;
    // Four threads, one io_context each, as the server runs them.
    http::Workers workers_{4};
    // Its connections go before the io_contexts they live on. Publishes to
    // four or more subscribers are sent by two threads.
    RelayState state_{workers_.executors(), 4};
    std::thread runner_;
    std::vector<std::shared_ptr<SubscriberConnection>> conns_;
};

TEST_F(RelayStateTest, PublishWithoutSubscribersStoresTheLatestBatch) {
    EXPECT_EQ(state_.latest(), nullptr);
    publish("[1]");
    publish("[2]");
    ASSERT_NE(state_.latest(), nullptr);
    EXPECT_EQ(*state_.latest(), "[2]");
    EXPECT_EQ(state_.subscriberCount(), 0u);
}

TEST_F(RelayStateTest, NewSubscriberGetsTheLatestBatchFirstIfThereIsOne) {
    SocketPair early(ioc()), late(ioc());
    subscribe(early);
    publish("null");
    subscribe(late, {.compressed = true});
    publish("[]");
    // The early one got nothing at joining: its first message is the next publish.
    EXPECT_EQ(websocket::testing::readMessage(early.client), "null");
    EXPECT_EQ(websocket::testing::readMessage(early.client), "[]");
    EXPECT_EQ(websocket::testing::readMessage(late.client), "null");
    EXPECT_EQ(websocket::testing::readMessage(late.client), "[]");
}

TEST_F(RelayStateTest, FailedSubscriberIsLoggedOnceClosedAndRemoved) {
    SocketPair healthy(ioc()), broken(ioc()), brokenAtJoin(ioc());
    auto keep = subscribe(healthy);
    subscribe(broken);
    broken.resetClient();
    log_.take();
    publish("[1]");
    publish("[2]");
    EXPECT_EQ(websocket::testing::readMessage(healthy.client), "[1]");
    EXPECT_EQ(websocket::testing::readMessage(healthy.client), "[2]");
    EXPECT_EQ(count(log_.take(), "Error sending message"), 1u);
    EXPECT_EQ(state_.subscribers(), std::vector{keep});

    // The same for a failed first send.
    brokenAtJoin.resetClient();
    auto conn = subscribe(brokenAtJoin);
    publish("[3]");
    EXPECT_EQ(websocket::testing::readMessage(healthy.client), "[3]");
    EXPECT_EQ(count(log_.take(), "Error sending message"), 1u);
    EXPECT_EQ(state_.subscribers(), std::vector{keep});
}

TEST_F(RelayStateTest, FailedSubscriberTransportIsClosed) {
    // A subscriber that stops reading: its send runs over the bound and the
    // connection is closed, which its client sees as the end of the stream.
    SocketPair stuck(ioc(), 4096);
    subscribe(stuck, {.sendTimeout = 100ms});
    publish(std::string(8 << 20, 'x'));
    EXPECT_EQ(state_.subscriberCount(), 0u);
    bool ended = false;
    try {
        for (;;) websocket::testing::readExact(stuck.client, 1 << 16);
    } catch (const std::runtime_error& e) {
        ended = std::string_view(e.what()) == "end of stream";
    }
    EXPECT_TRUE(ended);
}

TEST_F(RelayStateTest, RemoveKeepsTheOrderOfTheOthers) {
    SocketPair a(ioc()), b(ioc()), c(ioc()), stranger(ioc());
    auto ca = subscribe(a), cb = subscribe(b), cc = subscribe(c);
    auto cs = connection(stranger);
    state_.removeSubscriber(*cs);
    EXPECT_EQ(state_.subscribers(), (std::vector{ca, cb, cc}));
    state_.removeSubscriber(*cb);
    EXPECT_EQ(state_.subscribers(), (std::vector{ca, cc}));
    state_.removeSubscriber(*cb);
    EXPECT_EQ(state_.subscribers(), (std::vector{ca, cc}));
}

TEST_F(RelayStateTest, PublishReturnsOnlyAfterEverySendFinished) {
    // Small socket buffers: the batch cannot leave before the client reads it.
    SocketPair fast(ioc()), slow(ioc(), 4096);
    subscribe(fast);
    subscribe(slow, {.sendTimeout = 60s});
    const std::string batch(4 << 20, 'b');
    auto published = startPublish(batch);
    EXPECT_EQ(websocket::testing::readMessage(fast.client), batch);
    websocket::testing::readExact(slow.client, 1 << 20);
    EXPECT_EQ(published.wait_for(0s), std::future_status::timeout);
    websocket::testing::readExact(slow.client, batch.size() + 10 - (1 << 20));
    published.get();
}

Subset subsetOf(std::string_view query) {
    std::string error;
    return *Subset::fromQuery(query, error);
}

// Subscribers of one subset share a group: each gets its part of a batch, a
// batch with nothing for it sends it nothing, a new member first gets its
// part of the latest batch (or nothing when that batch has none), and the
// subscribers of the whole batch get it byte for byte.
TEST_F(RelayStateTest, SubsetsGetTheirPartOfEachBatch) {
    const std::string a = R"({"values":[1],"dstypes":["gauge"],"dsnames":["0"],"time":1.000,)"
                          R"("interval":10.000,"host":"a","plugin":"cpu","type":"t"})";
    const std::string b = R"({"values":[2],"dstypes":["gauge"],"dsnames":["0"],"time":1.000,)"
                          R"("interval":10.000,"host":"b","plugin":"cpu","type":"t"})";
    const std::string both = "[" + a + ",null," + b + "]";
    SocketPair whole(ioc()), onlyA(ioc()), alsoA(ioc(), 0), onlyB(ioc()), lateA(ioc()),
        lateB(ioc());
    subscribe(whole);
    state_.addSubscriber(connection(onlyA), subsetOf("host=a"));
    state_.addSubscriber(connection(alsoA, {.compressed = true}), subsetOf("x=1&host=a&host=a"));
    state_.addSubscriber(connection(onlyB), subsetOf("host=b&plugin=cpu"));
    EXPECT_EQ(state_.subscriberCount(), 4u);
    publish(both);
    publish("[" + b + "]");
    state_.addSubscriber(connection(lateA), subsetOf("host=a"));
    state_.addSubscriber(connection(lateB), subsetOf("host=b"));
    publish("[" + a + "]");
    for (int fd : {onlyA.client, alsoA.client}) {
        EXPECT_EQ(websocket::testing::readMessage(fd), "[" + a + "]");
        EXPECT_EQ(websocket::testing::readMessage(fd), "[" + a + "]");
        EXPECT_TRUE(drained(fd));
    }
    EXPECT_EQ(websocket::testing::readMessage(onlyB.client), "[" + b + "]");
    EXPECT_EQ(websocket::testing::readMessage(onlyB.client), "[" + b + "]");
    EXPECT_TRUE(drained(onlyB.client));
    // Joined while "[b]" was latest: the subset of a got nothing of it.
    EXPECT_EQ(websocket::testing::readMessage(lateA.client), "[" + a + "]");
    EXPECT_TRUE(drained(lateA.client));
    EXPECT_EQ(websocket::testing::readMessage(lateB.client), "[" + b + "]");
    EXPECT_TRUE(drained(lateB.client));
    EXPECT_EQ(websocket::testing::readMessage(whole.client), both);
    EXPECT_EQ(websocket::testing::readMessage(whole.client), "[" + b + "]");
    EXPECT_EQ(websocket::testing::readMessage(whole.client), "[" + a + "]");
}

// Publishes from several posters race with joins and leaves from two threads,
// the workers run on four threads. Every subscriber must see a gap-free run of the
// batches in the order they became latest; one still subscribed at the end
// ends with the latest batch.
TEST_F(RelayStateTest, BatchesArriveInTheOrderTheyBecameLatest) {
    constexpr int kPosters = 4, kPerPoster = 100, kJoiners = 300;
    SocketPair first(ioc());
    subscribe(first);
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<std::shared_ptr<SubscriberConnection>> joiners;
    std::vector<bool> left;
    for (int j = 0; j < kJoiners; ++j) {
        pairs.push_back(std::make_unique<SocketPair>(ioc()));
        joiners.push_back(connection(*pairs.back(), {.compressed = j % 2 == 1}));
        left.push_back(j % 4 == 3);
    }

    std::vector<std::thread> threads;
    for (int p = 0; p < kPosters; ++p) {
        threads.emplace_back([this, p] {
            for (int k = 0; k < kPerPoster; ++k)
                publish("[" + std::to_string(p) + "," + std::to_string(k) + "]");
        });
    }
    for (int half = 0; half < 2; ++half) {
        threads.emplace_back([&, half] {
            while (!state_.latest()) std::this_thread::yield();  // join while publishing
            for (int j = half; j < kJoiners; j += 2) {
                state_.addSubscriber(joiners[j]);
                if (left[j]) state_.removeSubscriber(*joiners[j]);
                std::this_thread::yield();
            }
        });
    }
    for (auto& t : threads) t.join();

    const std::string latest = *state_.latest();
    std::vector<std::string> order;  // as the first subscriber saw them
    do order.push_back(websocket::testing::readMessage(first.client));
    while (order.back() != latest);
    ASSERT_EQ(order.size(), std::size_t{kPosters * kPerPoster});
    EXPECT_TRUE(drained(first.client));
    // Each poster's batches became latest in the order it posted them.
    for (int p = 0; p < kPosters; ++p) {
        std::vector<std::string> mine;
        for (const auto& b : order)
            if (b.starts_with("[" + std::to_string(p) + ",")) mine.push_back(b);
        for (int k = 0; k < kPerPoster; ++k)
            EXPECT_EQ(mine[k], "[" + std::to_string(p) + "," + std::to_string(k) + "]");
    }

    for (int j = 0; j < kJoiners; ++j) {
        SCOPED_TRACE(j);
        std::vector<std::string> got;
        int fd = pairs[j]->client;
        if (left[j]) {
            while (!drained(fd)) got.push_back(websocket::testing::readMessage(fd));
        } else {
            do got.push_back(websocket::testing::readMessage(fd));
            while (got.back() != latest);
            EXPECT_TRUE(drained(fd));
        }
        if (got.empty()) continue;
        auto start = std::find(order.begin(), order.end(), got.front());
        ASSERT_NE(start, order.end());
        ASSERT_LE(got.size(), static_cast<std::size_t>(order.end() - start));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), start));
    }
}

// Where a large publish sends its second half, asked from a thread of each
// worker: the next worker; none with a single worker or off the workers' threads.
TEST(NextWorkerTest, IsTheWorkerAfterTheCallingOneAndNoneOffTheWorkerThreads) {
    for (unsigned count : {1u, 3u}) {
        http::Workers workers(count);
        const auto executors = workers.executors();
        EXPECT_FALSE(nextWorker(executors).has_value());
        std::thread runner([&] { workers.run(); });
        for (unsigned i = 0; i < count; ++i) {
            std::promise<std::optional<asio::io_context::executor_type>> asked;
            asio::post(workers.context(i), [&] { asked.set_value(nextWorker(executors)); });
            const auto next = asked.get_future().get();
            if (count == 1) {
                EXPECT_FALSE(next.has_value());
            } else {
                ASSERT_TRUE(next.has_value()) << i;
                EXPECT_EQ(&next->context(), &workers.context((i + 1) % count)) << i;
            }
        }
        workers.stop();
        runner.join();
        EXPECT_FALSE(nextWorker(executors).has_value());
    }
}

}  // namespace
}  // namespace metricfeed::server
