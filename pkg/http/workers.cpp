#include "http/workers.hpp"

#include <asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>

namespace metricfeed::http {
namespace {

// The Workers whose context this thread runs, and which one.
struct Home {
    Workers* workers = nullptr;
    unsigned index = 0;
};
thread_local Home home;

}  // namespace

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

void Workers::runContext(unsigned i) {
    const Home saved = home;
    home = {this, i};
    contexts_[i]->run();
    home = saved;
}

void Workers::run() {
    // A context with no connection yet must not return from run().
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    for (auto& c : contexts_) keep.push_back(asio::make_work_guard(*c));
    std::vector<std::thread> threads;
    threads.reserve(size() - 1);
    for (unsigned i = 1; i < size(); ++i) threads.emplace_back([this, i] { runContext(i); });
    runContext(0);
    for (auto& t : threads) t.join();
}

void Workers::stop() {
    for (auto& c : contexts_) c->stop();
}

std::optional<asio::io_context::executor_type> Workers::sibling() {
    if (home.workers == nullptr || home.workers->size() < 2) return std::nullopt;
    return home.workers->context((home.index + 1) % home.workers->size()).get_executor();
}

asio::io_context* Workers::gathering() {
    if (home.workers == nullptr || home.index == 0) return nullptr;
    return &home.workers->context(0);
}

}  // namespace metricfeed::http
