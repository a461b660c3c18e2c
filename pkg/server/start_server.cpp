// Placeholder until the HTTP layer lands.
#include "server/start_server.hpp"

#include "log/log.hpp"

namespace metricfeed::server {
void StartServer(std::string_view address) {
    log::info("Starting server", {log::str("address", address)});
    log::error("Error starting server", {log::err("error", "not implemented yet")});
}
}  // namespace metricfeed::server
