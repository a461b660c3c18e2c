#pragma once
#include <string_view>

namespace metricfeed::server {

/// Registers the routes, logs "Starting server", listens on address
/// (host:port) and serves until listening or accepting fails; then logs
/// "Error starting server" and returns.
void StartServer(std::string_view address);

}  // namespace metricfeed::server
