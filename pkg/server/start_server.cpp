#include "server/start_server.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "server/descriptors.hpp"
#include "server/routes.hpp"

namespace metricfeed::server {

void StartServer(std::string_view address) {
    // The route table is filled before listening and only read afterwards.
    http::Router router;
    registerRoutes(router);
    log::info("Starting server", {log::str("address", address)});
    // Before any worker thread starts: every connection takes one descriptor.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    const DescriptorRoom room = raiseDescriptorLimit(workers);
    if (room.subscribers < kSubscribersWanted)
        log::warn("File descriptor limit allows fewer than 10000 subscribers",
                  {log::num("subscribers", static_cast<std::int64_t>(room.subscribers)),
                   log::num("limit", static_cast<std::int64_t>(room.limit))});
    const std::string error = http::serve(address, router);
    log::error("Error starting server", {log::err("error", error)});
}

}  // namespace metricfeed::server
