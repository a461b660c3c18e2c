#include "server/start_server.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include "http/memory.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "server/descriptors.hpp"
#include "server/relay_state.hpp"
#include "server/routes.hpp"

namespace metricfeed::server {

void StartServer(std::string_view address) {
    // The route table is filled before listening and only read afterwards.
    http::Router router;
    http::configureAllocator();
    log::info("Starting server", {log::str("address", address)});
    // Before the server's event loops exist: every connection takes one
    // descriptor, and the loops' own are counted apart.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    const DescriptorRoom room = raiseDescriptorLimit(workers);
    if (room.subscribers < kSubscribersWanted)
        log::warn("File descriptor limit allows fewer than 10000 subscribers",
                  {log::num("subscribers", static_cast<std::int64_t>(room.subscribers)),
                   log::num("limit", static_cast<std::int64_t>(room.limit))});
    http::Server server(router, workers);
    // A large publish splits its sends with the next worker thread of the
    // server. The relay state is declared after the server so that it goes
    // first, once the threads have stopped: the subscriber connections it
    // holds are freed while the contexts their sockets belong to still exist.
    RelayState relay(server.workers().executors());
    registerRoutes(router, relay);
    std::string error = server.listen(address);
    if (error.empty()) error = server.run();
    log::error("Error starting server", {log::err("error", error)});
}

}  // namespace metricfeed::server
