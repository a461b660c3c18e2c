#pragma once
#include "http/router.hpp"

namespace metricfeed::server {

/// Registers "/api/metrics/live" and then "/api/metrics" with their handlers.
void registerRoutes(http::Router& router);

}  // namespace metricfeed::server
