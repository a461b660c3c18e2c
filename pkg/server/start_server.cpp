#include "server/start_server.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include "http/memory.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/workers.hpp"
#include "log/log.hpp"
#include "server/descriptors.hpp"
#include "server/relay_state.hpp"
#include "server/routes.hpp"

namespace metricfeed::server {

void StartServer(std::string_view address) {
    // The relay state lives for the whole process: subscriber connections it
    // holds may outlive the server's threads. A large publish splits its sends
    // with the next worker thread of the HTTP layer.
    static RelayState relay(http::Workers::sibling);
    // The route table is filled before listening and only read afterwards.
    http::Router router;
    registerRoutes(router, relay);
    http::configureAllocator();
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
