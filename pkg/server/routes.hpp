#pragma once
#include "http/router.hpp"

namespace metricfeed::server {

/// Registers "/api/metrics/live", "/api/metrics" and the live-view page "/"
/// with their handlers.
void registerRoutes(http::Router& router);

}  // namespace metricfeed::server
