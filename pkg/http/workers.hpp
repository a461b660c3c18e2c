#pragma once
// The server's threads: one io_context per thread, so a connection's reads,
// parsing and answers stay on the thread it was given (a connection of a
// gathered route moves once, to the first), with no scheduler lock or
// wake-up shared between threads.
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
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

    /// The contexts' executors, in order.
    std::vector<asio::io_context::executor_type> executors() const;

  private:
    // An io_context whose services can be shut down ahead of its destruction.
    struct Context : asio::io_context {
        Context() : asio::io_context(1) {}
        void shutdownServices() { shutdown(); }
    };

    std::vector<std::unique_ptr<Context>> contexts_;
    std::atomic<unsigned> next_{0};
};

}  // namespace metricfeed::http
