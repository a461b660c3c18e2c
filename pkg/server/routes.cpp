#include "server/routes.hpp"

#include "server/handlers.hpp"

namespace metricfeed::server {

void registerRoutes(http::Router& router) {
    router.add("/api/metrics/live", handleWebSocket);
    router.add("/api/metrics", handleMetrics);
}

}  // namespace metricfeed::server
