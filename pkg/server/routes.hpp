#pragma once
#include "http/router.hpp"

namespace metricfeed::server {

class RelayState;

/// Registers "/api/metrics/live", "/api/metrics" and the live-view page "/"
/// with their handlers. The first two share relay, which must outlive every
/// request the router serves.
void registerRoutes(http::Router& router, RelayState& relay);

}  // namespace metricfeed::server
