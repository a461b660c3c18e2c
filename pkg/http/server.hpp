#pragma once
// The listener: accepts connections and serves each on its own chain of
// completion handlers, on one of the io_contexts run by one thread per core.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "http/workers.hpp"

namespace metricfeed::http {

class Server {
  public:
    /// Serves on threads threads (0: one per core, the one calling run()
    /// included).
    explicit Server(const Router& router, unsigned threads = 0);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// Listens on address ("host:port"); returns the failure's text, or
    /// empty on success. The text names the operation, network, address
    /// and reason: "listen tcp 127.0.0.1:7777: bind: address already in use".
    std::string listen(std::string_view address);
    /// The address listened on.
    asio::ip::tcp::endpoint localEndpoint() const;
    /// Accepts and serves until accepting fails with an error that is not
    /// transient, or stop(). Returns that error's text (empty after stop()).
    std::string run();
    /// Makes run() return; callable from any thread.
    void stop();
    /// The threads that serve the connections; the first context is where
    /// gathered routes are served.
    Workers& workers() { return workers_; }

  private:
    asio::awaitable<void> acceptLoop();

    const Router& router_;
    Workers workers_;
    asio::ip::tcp::acceptor acceptor_;
    std::string address_;
    std::string failure_;
};

}  // namespace metricfeed::http
