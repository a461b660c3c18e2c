#include "server/routes.hpp"

#include "server/handlers.hpp"
#include "server/relay_state.hpp"

namespace metricfeed::server {

void registerRoutes(http::Router& router, RelayState& relay) {
    router.add("/api/metrics/live", [&relay](http::ResponseWriter& w, const http::Request& r) {
        return handleWebSocket(relay, w, r);
    });
    // Posting connections are gathered on one worker thread. Publishes are
    // run one at a time by the relay state anyway, and the relay's posters
    // are local processes sharing its cores: on one event loop, a poster's
    // next request is mostly waiting by the time the last one is answered,
    // where posting connections spread over threads each put their thread to
    // sleep and wake it again for every batch.
    router.add(
        "/api/metrics",
        [&relay](http::ResponseWriter& w, const http::Request& r) {
            return handleMetrics(relay, w, r);
        },
        http::Placement::gathered);
    router.add("/api/metrics/history", [&relay](http::ResponseWriter& w, const http::Request& r) {
        return handleHistory(relay, w, r);
    });
    router.add("/", [headers = makePageHeaders()](http::ResponseWriter& w, const http::Request& r) {
        return handlePage(headers, w, r);
    });
}

}  // namespace metricfeed::server
