#pragma once
#include "http/router.hpp"

namespace metricfeed::server {

class RelayState;

/// Registers "/api/metrics/live" and then "/api/metrics" with their handlers,
/// which share relay; relay must outlive every request the router serves.
void registerRoutes(http::Router& router, RelayState& relay);

}  // namespace metricfeed::server
