#include "http/workers.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <future>
#include <memory>
#include <thread>

namespace metricfeed::http {
namespace {

// Which contexts sibling() and gathering() name, asked from a thread of each.
TEST(WorkersTest, SiblingIsTheNextContextGatheringTheFirstAndNoneOffTheWorkerThreads) {
    EXPECT_FALSE(Workers::sibling().has_value());
    for (unsigned count : {1u, 3u}) {
        Workers workers(count);
        std::thread runner([&] { workers.run(); });
        for (unsigned i = 0; i < count; ++i) {
            std::promise<std::optional<asio::io_context::executor_type>> asked;
            std::promise<asio::io_context*> gathering;
            asio::post(workers.context(i), [&] {
                asked.set_value(Workers::sibling());
                gathering.set_value(Workers::gathering());
            });
            const auto sibling = asked.get_future().get();
            EXPECT_EQ(gathering.get_future().get(), i == 0 ? nullptr : &workers.context(0)) << i;
            if (count == 1) {
                EXPECT_FALSE(sibling.has_value());
            } else {
                ASSERT_TRUE(sibling.has_value());
                EXPECT_EQ(&sibling->context(), &workers.context((i + 1) % count)) << i;
            }
        }
        workers.stop();
        runner.join();
        EXPECT_FALSE(Workers::sibling().has_value());
        EXPECT_EQ(Workers::gathering(), nullptr);
    }
}

// A handler still queued on one context may own a socket of another; dropping
// it while the workers are destroyed must not touch a context already gone
// (AddressSanitizer reports the use after free otherwise).
TEST(WorkersTest, DestructionDropsHandlersThatOwnSocketsOfOtherContexts) {
    for (unsigned owner : {0u, 1u}) {
        auto workers = std::make_unique<Workers>(2);
        auto socket = std::make_shared<asio::ip::tcp::socket>(workers->context(owner));
        socket->open(asio::ip::tcp::v4());
        asio::post(workers->context(1 - owner), [socket] { socket->close(); });
        socket.reset();
        workers.reset();  // never run: the handler is destroyed, not called
    }
}

}  // namespace
}  // namespace metricfeed::http
