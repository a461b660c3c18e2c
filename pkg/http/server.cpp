/*
 * Turns a "host:port" text into a listening socket and deals accepted connections out to worker
 * contexts. Control goes from listen() to run(), which spawns the accept loop on context 0 and
 * then blocks in the workers until they are stopped. The loop retries errors that can pass; on
 * others it leaves its text in failure_, which run() returns. listen() also fills address_, which
 * the loop quotes in its messages, so it has to succeed before run().
 */
#include "http/server.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>

#include "http/connection.hpp"
#include "log/log.hpp"
#include "text/ascii.hpp"

namespace metricfeed::http {
namespace {

using namespace std::chrono_literals;

// The system's text for an error, with a lower-case first letter
// ("address already in use").
std::string reason(const std::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] + 32);
    return text;
}

// Resolves "host:port"; on failure returns false with the error text.
bool resolve(std::string_view address, asio::ip::tcp::endpoint& out, std::string& error) {
    const std::string quoted(address);
    std::string_view host, port;
    if (!address.empty() && address[0] == '[') {
        const std::size_t close = address.find(']');
        if (close == std::string_view::npos) {
            error = "listen tcp: address " + quoted + ": missing ']' in address";
            return false;
        }
        // For "[::1]:80" the bracket closes at index 4, so the host is the three bytes "::1" and
        // the port starts at index 6.
        host = address.substr(1, close - 1);
        if (close + 1 >= address.size() || address[close + 1] != ':') {
            error = "listen tcp: address " + quoted + ": missing port in address";
            return false;
        }
        port = address.substr(close + 2);
    } else {
        // The last colon splits, so "::1:80" gives host "::1" and port "80".
        const std::size_t colon = address.rfind(':');
        if (colon == std::string_view::npos) {
            error = "listen tcp: address " + quoted + ": missing port in address";
            return false;
        }
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    unsigned number = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), number);
    // from_chars stops at the first non-digit, so its end pointer is compared too: "80x" parses as
    // 80 yet is refused. Port 0 passes and lets the system pick one at bind.
    if (port.empty() || r.ec != std::errc{} || r.ptr != port.data() + port.size() ||
        number > 65535) {
        error = "listen tcp: address " + quoted + ": invalid port";
        return false;
    }
    asio::ip::address ip;
    std::error_code ec;
    if (host.empty()) {
        ip = asio::ip::address_v4::any();
    } else {
        // A literal address needs no lookup. Otherwise the name is resolved synchronously, which
        // blocks the caller but needs no running io_context, and the first result is taken.
        ip = asio::ip::make_address(std::string(host), ec);
        if (ec) {
            asio::io_context lookupContext;
            asio::ip::tcp::resolver resolver(lookupContext);
            auto results = resolver.resolve(std::string(host), std::string(port), ec);
            if (ec || results.empty()) {
                error = "listen tcp: lookup " + std::string(host) + ": " +
                        (ec ? reason(ec) : std::string("no such host"));
                return false;
            }
            ip = results.begin()->endpoint().address();
        }
    }
    out = asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(number));
    return true;
}

bool transient(const std::error_code& ec) {
    // The errno constants below mean something only in the system category; another category may
    // use the same numbers for other errors.
    if (ec.category() != asio::system_category()) return false;
    const int e = ec.value();
    return e == EMFILE || e == ENFILE || e == EINTR || e == ETIMEDOUT || e == EAGAIN;
}

std::string durationText(std::chrono::milliseconds d) {
    // Whole seconds are cut, not rounded: 1000 ms gives "1s", while 640 ms stays "640ms".
    if (d >= 1s) return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

}  // namespace

// The router is held by reference and must outlive the server. acceptor_ is built on a context of
// workers_, so workers_ must stay declared before it.
Server::Server(const Router& router, unsigned threads)
    : router_(router), workers_(threads), acceptor_(workers_.context(0)) {}

std::string Server::listen(std::string_view address) {
    asio::ip::tcp::endpoint endpoint;
    std::string error;
    if (!resolve(address, endpoint, error)) return error;
    // Set before the socket calls because their error texts quote it.
    address_ = text::endpointText(endpoint.address().to_string(), endpoint.port());
    const std::string prefix = "listen tcp " + address_ + ": ";
    std::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return prefix + "socket: " + reason(ec);
    // This has to precede bind() to have an effect on it.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return prefix + "setsockopt: " + reason(ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return prefix + "bind: " + reason(ec);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return prefix + "listen: " + reason(ec);
    // Reads the address back because a requested port 0 has been replaced by a real one.
    const auto local = acceptor_.local_endpoint(ec);
    address_ = text::endpointText(local.address().to_string(), local.port());
    return {};
}

asio::ip::tcp::endpoint Server::localEndpoint() const {
    std::error_code ec;
    return acceptor_.local_endpoint(ec);
}

asio::awaitable<void> Server::acceptLoop() {
    asio::steady_timer timer(workers_.context(0));
    std::chrono::milliseconds delay{0};
    while (true) {
        std::error_code ec;
        // The connection lives on one thread from here on (or, once it asks
        // for a gathered route, on the first).
        asio::io_context& home = workers_.next();
        asio::ip::tcp::socket socket = co_await acceptor_.async_accept(
            asio::make_strand(home), asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            // One success ends the row of failures, so the next wait starts at 5 ms again.
            delay = 0ms;
            serveConnection(std::move(socket), home.get_executor(), workers_.context(0), router_);
            continue;
        }
        if (ec == asio::error::connection_aborted) continue;  // the client gave up first
        if (ec == asio::error::operation_aborted) co_return;  // stop()
        if (!transient(ec)) {
            failure_ = "accept tcp " + address_ + ": accept4: " + reason(ec);
            co_return;
        }
        // Out of descriptors or interrupted: wait, longer each time in a row.
        delay = delay == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
        // Failures in a row wait 5, 10, 20 ms and so on up to 640 ms, then 1 s each, since
        // doubling 640 would pass the cap.
        log::report("http: Accept error: accept tcp " + address_ + ": accept4: " + reason(ec) +
                    "; retrying in " + durationText(delay) + "\n");
        timer.expires_after(delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

std::string Server::run() {
    // Nothing runs until workers_.run() below. The completion handler stops the workers however
    // the loop ends, by return or by exception; without that run() would keep blocking.
    asio::co_spawn(workers_.context(0), acceptLoop(), [this](const std::exception_ptr& e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                failure_ = ex.what();
            } catch (...) {
                failure_ = "accept loop failed";
            }
        }
        workers_.stop();
    });
    workers_.run();
    return failure_;
}

void Server::stop() {
    // Posted to context 0 because the accept loop uses acceptor_ there and asio sockets are not
    // safe for concurrent use. Closing aborts a pending accept, which the loop treats as a normal
    // end, leaving failure_ empty.
    asio::post(workers_.context(0), [this] {
        std::error_code ec;
        acceptor_.close(ec);
        workers_.stop();
    });
}

}  // namespace metricfeed::http
