#include "http/workers.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <thread>

namespace metricfeed::http {

Workers::Workers(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    contexts_.reserve(threads);
    // Each context is run by exactly one thread.
    for (unsigned i = 0; i < threads; ++i) contexts_.push_back(std::make_unique<Context>());
}

Workers::~Workers() {
    // A handler left in one context may own a socket of another (a connection
    // in a publish's work, say). Every context drops its handlers first, while
    // all of them still exist; only then are they destroyed.
    for (auto& c : contexts_) c->shutdownServices();
}

asio::io_context& Workers::next() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % size()];
}

std::vector<asio::io_context::executor_type> Workers::executors() const {
    std::vector<asio::io_context::executor_type> all;
    all.reserve(contexts_.size());
    for (const auto& c : contexts_) all.push_back(c->get_executor());
    return all;
}

void Workers::run() {
    // A context with no connection yet must not return from run().
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    for (auto& c : contexts_) keep.push_back(asio::make_work_guard(*c));
    std::vector<std::thread> threads;
    threads.reserve(size() - 1);
    for (unsigned i = 1; i < size(); ++i) threads.emplace_back([this, i] { contexts_[i]->run(); });
    contexts_[0]->run();
    for (auto& t : threads) t.join();
}

void Workers::stop() {
    for (auto& c : contexts_) c->stop();
}

}  // namespace metricfeed::http
