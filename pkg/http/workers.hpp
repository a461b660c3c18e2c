#pragma once
// The server's threads: one io_context per thread, so a connection's reads,
// parsing and answers stay on the thread it was given (a connection of a
// gathered route moves once, to the first), with no scheduler lock or
// wake-up shared between threads.
#include <asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace metricfeed::http {

class Workers {
public:
    /// threads io_contexts (0: one per core).
    explicit Workers(unsigned threads = 0);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    unsigned size() const { return static_cast<unsigned>(contexts_.size()); }
    asio::io_context& context(unsigned i) { return *contexts_[i]; }
    /// The contexts in turn, to spread connections over the threads; callable
    /// from any thread.
    asio::io_context& next();
    /// Runs every context on a thread of its own, the calling thread running
    /// the first, until stop(); then joins the others.
    void run();
    /// Makes run() return; callable from any thread.
    void stop();

    /// On a thread running one of a Workers' contexts, the next of them, so
    /// work can be split with another core; none elsewhere or with only one.
    static std::optional<asio::io_context::executor_type> sibling();
    /// On a thread running one of a Workers' contexts other than the first,
    /// the first, where gathered routes are served; null elsewhere.
    static asio::io_context* gathering();

private:
    // An io_context whose services can be shut down ahead of its destruction.
    struct Context : asio::io_context {
        Context() : asio::io_context(1) {}
        void shutdownServices() { shutdown(); }
    };

    void runContext(unsigned i);

    std::vector<std::unique_ptr<Context>> contexts_;
    std::atomic<unsigned> next_{0};
};

}  // namespace metricfeed::http
