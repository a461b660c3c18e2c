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
/// loopExecutor. A request for a gathered route first moves the connection to
/// gathering (socket, loop and handlers), unless loopExecutor is already
/// gathering's. Never throws for the client's or a handler's faults.
void serveConnection(asio::ip::tcp::socket socket,
                     const asio::io_context::executor_type& loopExecutor,
                     asio::io_context& gathering, const Router& router);

}  // namespace metricfeed::http
