#include "http/workers.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <memory>

namespace metricfeed::http {
namespace {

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
