#include "http/workers.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <future>
#include <memory>
#include <thread>

namespace metricfeed::http {
namespace {

// Which context sibling() names, asked from a thread of each context.
TEST(WorkersTest, SiblingIsTheNextContextAndNoneOffTheWorkerThreads) {
    EXPECT_FALSE(Workers::sibling().has_value());
    for (unsigned count : {1u, 3u}) {
        Workers workers(count);
        std::thread runner([&] { workers.run(); });
        for (unsigned i = 0; i < count; ++i) {
            std::promise<std::optional<asio::io_context::executor_type>> asked;
            asio::post(workers.context(i), [&] { asked.set_value(Workers::sibling()); });
            const auto sibling = asked.get_future().get();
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
