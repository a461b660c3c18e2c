#include "server/start_server.hpp"

#include <string>

#include "http/memory.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "server/routes.hpp"

namespace metricfeed::server {

void StartServer(std::string_view address) {
    // The route table is filled before listening and only read afterwards.
    http::Router router;
    registerRoutes(router);
    http::configureAllocator();
    log::info("Starting server", {log::str("address", address)});
    const std::string error = http::serve(address, router);
    log::error("Error starting server", {log::err("error", error)});
}

}  // namespace metricfeed::server
