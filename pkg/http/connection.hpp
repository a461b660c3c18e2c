#pragma once
// One accepted connection: its requests are read and answered one after
// another on the connection's own coroutine.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace metricfeed::http {

/// Serves the requests of socket until the connection closes, fails, or a
/// handler takes it over. Never throws for the client's or a handler's faults.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, const Router& router);

}  // namespace metricfeed::http
