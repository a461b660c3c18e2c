#pragma once
// One accepted connection: its requests are read and answered one after
// another.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "http/router.hpp"

namespace metricfeed::http {

/// Starts serving the requests of socket until the connection closes, fails,
/// or a handler takes it over; returns at once. Route handlers run on the
/// socket's executor (a strand), the layer's own reads and writes complete on
/// loopExecutor. Never throws for the client's or a handler's faults.
void serveConnection(asio::ip::tcp::socket socket, asio::io_context::executor_type loopExecutor,
                     const Router& router);

}  // namespace metricfeed::http
