// The pieces of the fan-out on their own: a publish's completion count, the
// job queue's grouping of publishes, and a fan-out sent in two parts.
#include "server/fan_out.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "websocket/ws_peer.hpp"

namespace metricfeed::server {
namespace {

using websocket::SubscriberConnection;
using websocket::testing::SocketPair;

struct RecordedFailures : SendFailures {
    void sendFailed(SubscriberConnection&, std::string_view error) override {
        errors.emplace_back(error);
    }
    std::vector<std::string> errors;
};

/// A poster waiting on a completion, on an io_context the test runs by hand.
struct Poster {
    explicit Poster(PublishCompletion& completion) {
        asio::co_spawn(
            io,
            [this, &completion]() -> asio::awaitable<void> {
                co_await completion.wait();
                ++woken;
            },
            asio::detached);
        io.poll();
    }
    int poll() {
        io.restart();
        io.poll();
        return woken;
    }
    asio::io_context io;
    int woken = 0;
};

class PublishCompletionTest : public ::testing::Test {
  protected:
    asio::io_context ioc_;
    SocketPair pair_{ioc_};
    std::shared_ptr<SubscriberConnection> conn_ = std::make_shared<SubscriberConnection>(
        std::move(pair_.server), pair_.clientEndpoint, websocket::ConnectionSettings{});
    RecordedFailures failures_;
};

// The poster is woken once, right after the last queued send has ended,
// however the sends and the count interleave: every send may end before the
// count is given, some before and some after, or all after.
TEST_F(PublishCompletionTest, WakesThePosterOnceAfterTheLastSendWhateverTheOrder) {
    struct Case {
        std::size_t queued;
        std::size_t endedBeforeCount;
    };
    for (const Case c :
         {Case{3, 0}, Case{3, 1}, Case{3, 2}, Case{3, 3}, Case{1, 0}, Case{1, 1}, Case{0, 0}}) {
        SCOPED_TRACE(testing::Message()
                     << c.queued << " queued, " << c.endedBeforeCount << " ended before the count");
        PublishCompletion completion(failures_);
        Poster poster(completion);
        for (std::size_t i = 0; i < c.endedBeforeCount; ++i) {
            completion.sendFinished(*conn_, {});
            EXPECT_FALSE(completion.finished());
            EXPECT_EQ(poster.poll(), 0);
        }
        completion.expect(c.queued);
        for (std::size_t i = c.endedBeforeCount; i < c.queued; ++i) {
            EXPECT_FALSE(completion.finished());
            EXPECT_EQ(poster.poll(), 0);
            completion.sendFinished(*conn_, {});
        }
        EXPECT_TRUE(completion.finished());
        EXPECT_EQ(poster.poll(), 1);
        EXPECT_EQ(poster.poll(), 1);
    }
}

// A poster that comes to wait after the last send has ended goes on at once.
TEST_F(PublishCompletionTest, APosterArrivingAfterTheLastSendGoesOnAtOnce) {
    PublishCompletion completion(failures_);
    completion.sendFinished(*conn_, {});
    completion.expect(1);
    Poster poster(completion);
    EXPECT_EQ(poster.poll(), 1);
}

// A failed send counts as ended, and its failure goes to the relay, which
// ends that subscription.
TEST_F(PublishCompletionTest, AFailedSendEndsAndIsReported) {
    PublishCompletion completion(failures_);
    Poster poster(completion);
    completion.expect(2);
    completion.sendFinished(*conn_, "broken pipe");
    EXPECT_EQ(poster.poll(), 0);
    completion.sendFinished(*conn_, {});
    EXPECT_EQ(poster.poll(), 1);
    EXPECT_EQ(failures_.errors, std::vector<std::string>{"broken pipe"});
}

// Anything that would wake a poster a second time, or count a send twice,
// stops the process: a fault here would answer a poster early or twice.
using PublishCompletionDeathTest = PublishCompletionTest;
TEST_F(PublishCompletionDeathTest, ASecondWakeOrCountIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            PublishCompletion completion(failures_);
            completion.expect(1);
            completion.sendFinished(*conn_, {});
            completion.sendFinished(*conn_, {});  // one more than was queued
        },
        "a send finished after the last one it was counted for");
    EXPECT_DEATH(
        {
            PublishCompletion completion(failures_);
            completion.expect(0);
            completion.expect(0);
        },
        "the count of queued sends was given twice");
    EXPECT_DEATH(
        {
            // Two sends ended before the count said there was one.
            PublishCompletion completion(failures_);
            completion.sendFinished(*conn_, {});
            completion.sendFinished(*conn_, {});
            completion.expect(1);
        },
        "a send finished after the last one it was counted for");
}

Publish publish(std::string bytes, SendFailures& failures) {
    return {websocket::makeMessage(std::make_shared<const std::string>(std::move(bytes))), nullptr,
            std::make_shared<PublishCompletion>(failures)};
}

MembershipChange leave() { return {MembershipChange::Kind::leave, nullptr, nullptr, nullptr}; }

/// The queue's turns, as text: "P3" for three publishes, "M" for a change.
std::vector<std::string> turns(JobQueue& queue) {
    std::vector<std::string> out;
    for (;;) {
        auto turn = queue.take();
        if (std::holds_alternative<std::monostate>(turn)) return out;
        if (auto* group = std::get_if<PublishGroup>(&turn)) {
            out.push_back("P" + std::to_string(group->size()));
        } else {
            out.emplace_back("M");
        }
    }
}

// Publishes next to each other go out as one group; a join, leave or close
// between them ends the group, and so does the group's cap.
TEST(JobQueueTest, GroupsPublishesUntilAChangeOrTheCap) {
    RecordedFailures failures;
    JobQueue queue;
    EXPECT_TRUE(queue.push(publish("[1]", failures)));  // the first caller runs the queue
    EXPECT_FALSE(queue.push(publish("[2]", failures)));
    EXPECT_FALSE(queue.push(leave()));
    EXPECT_FALSE(queue.push(publish("[3]", failures)));
    EXPECT_FALSE(queue.push(leave()));
    EXPECT_FALSE(queue.push(leave()));
    for (std::size_t i = 0; i < kMaxGroup + 2; ++i)
        EXPECT_FALSE(queue.push(publish("[4]", failures)));
    EXPECT_EQ(turns(queue), (std::vector<std::string>{"P2", "M", "P1", "M", "M",
                                                      "P" + std::to_string(kMaxGroup), "P2"}));
    // Empty and no longer running: the next caller runs the queue again.
    EXPECT_TRUE(queue.push(leave()));
}

// The order of the publishes in a group is the order they were queued in.
TEST(JobQueueTest, KeepsTheOrderOfTheGroup) {
    RecordedFailures failures;
    JobQueue queue;
    for (int i = 0; i < 5; ++i) queue.push(publish(std::to_string(i), failures));
    auto group = std::get<PublishGroup>(queue.take());
    ASSERT_EQ(group.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(group[i].msg->bytes(), std::to_string(i));
}

// A fan-out in two parts: only the part that ends last tells the
// completions, whichever part that is, and each completion gets the count of
// its own queued sends (one subscriber's socket takes nothing at once).
TEST(FanOutTest, ThePartThatEndsLastCountsEachPublishsQueuedSends) {
    asio::io_context ioc;
    RecordedFailures failures;
    SocketPair open(ioc), stuck(ioc, 4096);
    auto conn = [](SocketPair& p) {
        return std::make_shared<SubscriberConnection>(std::move(p.server), p.clientEndpoint,
                                                      websocket::ConnectionSettings{});
    };
    auto a = conn(open), b = conn(stuck);
    for (int lastPart : {1, 0}) {
        SCOPED_TRACE(lastPart);
        const std::string big(1 << 20, 'x');
        PublishGroup group{publish("[1]", failures), publish(big, failures)};
        std::vector<Delivery> deliveries(2);
        deliveries[0].targets = {a};
        deliveries[1].targets = {b};
        for (auto& d : deliveries)
            for (std::size_t p = 0; p < group.size(); ++p)
                d.add(p, group[p].msg, group[p].completion);
        auto completions = std::vector{group[0].completion, group[1].completion};
        FanOut fanOut(std::move(group), std::move(deliveries), 2);
        ASSERT_EQ(fanOut.size(), 2u);
        // Part 0 sends to a, part 1 to b.
        EXPECT_FALSE(fanOut.sendPart(1 - lastPart, 1 - lastPart, 2 - lastPart));
        EXPECT_FALSE(completions[0]->finished());
        EXPECT_TRUE(fanOut.sendPart(lastPart, lastPart, lastPart + 1));
        // "[1]" went whole to both; the large one waits for b's reader.
        EXPECT_TRUE(completions[0]->finished());
        EXPECT_FALSE(completions[1]->finished());
        std::thread reader([&] {
            for (int k = 0; k < 2; ++k) {
                EXPECT_EQ(websocket::testing::readMessage(open.client), k ? big : "[1]");
                EXPECT_EQ(websocket::testing::readMessage(stuck.client), k ? big : "[1]");
            }
        });
        while (!completions[1]->finished()) ioc.run_one();
        reader.join();
        ioc.restart();
    }
    EXPECT_TRUE(failures.errors.empty());
    a->closeTransport();
    b->closeTransport();
    ioc.poll();
}

}  // namespace
}  // namespace metricfeed::server
