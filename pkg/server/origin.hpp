#pragma once
// Which web pages may reach the relay: only those served from this machine.
// The relay listens on loopback, but a browser on the same machine would
// otherwise let any site post batches or read the live feed.
#include <optional>
#include <string_view>

#include "http/handler.hpp"

namespace metricfeed::server {

/// True when origin, an Origin header value ("scheme://host[:port]"), names an
/// http or https page on a loopback host: localhost, 127.0.0.0/8 or [::1].
bool isLoopbackOrigin(std::string_view origin);

/// The first Origin header value of the request that is not a loopback origin.
std::optional<std::string_view> foreignOrigin(const http::Request& request);

/// True when host, a Host header value ("host[:port]"), names a loopback
/// host: localhost, 127.0.0.0/8 or [::1], with or without a port.
bool isLoopbackHostField(std::string_view host);

/// The first Host header value of the request that does not name a loopback
/// host. A page whose DNS name was rebound to 127.0.0.1 sends its own name.
std::optional<std::string_view> foreignHost(const http::Request& request);

/// The origin rule of both endpoints: no Origin header, or only loopback ones.
inline bool originAllowed(const http::Request& request) { return !foreignOrigin(request); }

}  // namespace metricfeed::server
