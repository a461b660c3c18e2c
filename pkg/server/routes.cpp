// Placeholder handlers until the relay lands: both answer 200 with an empty body.
#include "server/routes.hpp"

namespace metricfeed::server {
namespace {
asio::awaitable<void> placeholder(http::ResponseWriter&, const http::Request&) { co_return; }
}  // namespace

void registerRoutes(http::Router& router) {
    router.add("/api/metrics/live", placeholder);
    router.add("/api/metrics", placeholder);
}
}  // namespace metricfeed::server
