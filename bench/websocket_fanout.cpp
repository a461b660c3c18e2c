// One publish fanned out to many in-process subscribers over loopback: wall
// time per publish and the process's CPU time per publish (all threads), with
// and without compression. The clients are drained between publishes, outside
// the measured span.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <cstdlib>
#include <future>
#include <thread>

#include "fixtures.hpp"
#include "server/relay_state.hpp"

namespace {

using metricfeed::server::RelayState;
using metricfeed::websocket::ConnectionSettings;
using metricfeed::websocket::SubscriberConnection;

std::vector<std::shared_ptr<const std::string>> loadBatches() {
    std::vector<std::shared_ptr<const std::string>> out;
    for (auto& text : metricfeed::bench::loadBatches(METRICFEED_BATCH_DIR))
        out.push_back(std::make_shared<const std::string>(std::move(text)));
    return out;
}

// RUSAGE_SELF covers every thread of the process, so work on the two ioc threads counts too. User
// and system time are summed: 1 s + 250000 us and 2 s + 500000 us give 3.75.
double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_PublishFanOut(benchmark::State& state) {
    const auto subscribers = static_cast<int>(state.range(0));
    const bool compressed = state.range(1) != 0;
    const auto batches = loadBatches();

    asio::io_context ioc;
    // Without the guard, run() could return before the first coroutine is spawned, leaving no
    // thread to run publishes.
    auto guard = asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });

    // Publishes run on a thread of ioc, which has no worker to split with.
    RelayState relay(std::vector<asio::io_context::executor_type>{});
    // Port 0 lets the system choose a free port, which local_endpoint() then reports to the
    // clients.
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
    std::vector<int> clients;
    std::vector<std::shared_ptr<SubscriberConnection>> conns;
    for (int i = 0; i < subscribers; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        auto local = acceptor.local_endpoint();
        // This blocking connect finishes against the listen queue, so one thread can connect first
        // and accept afterwards. Pairing them one at a time keeps that queue short.
        if (::connect(fd, local.data(), static_cast<socklen_t>(local.size())) != 0) {
            state.SkipWithError("connect failed");
            break;
        }
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        // Two threads run ioc, so each accepted socket gets its own strand to keep its handlers
        // from overlapping.
        asio::ip::tcp::socket server(asio::make_strand(ioc));
        acceptor.accept(server);
        auto peer = server.remote_endpoint();
        auto conn = std::make_shared<SubscriberConnection>(
            std::move(server), peer, ConnectionSettings{.compressed = compressed});
        relay.addSubscriber(conn);
        conns.push_back(conn);
        clients.push_back(fd);
    }

    std::vector<char> sink(1 << 16);
    double cpu = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        const double before = processCpuSeconds();
        // A promise can be fulfilled only once, hence a new one per publish. Waiting on it also
        // keeps the locals captured by reference alive while the coroutine uses them.
        std::promise<void> done;
        asio::co_spawn(
            asio::make_strand(ioc),
            [&]() -> asio::awaitable<void> {
                // The index runs on across iterations and wraps: three batches go out as 0, 1, 2,
                // 0.
                co_await relay.publishBatch(batches[next++ % batches.size()]);
                done.set_value();
            },
            asio::detached);
        done.get_future().get();
        // Taken before the drain, because PauseTiming stops only the library's clock and not this
        // sum.
        cpu += processCpuSeconds() - before;
        state.PauseTiming();
        for (int fd : clients)
            while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
            }
        state.ResumeTiming();
    }
    // Seconds become microseconds per publish: 0.5 s over 1000 iterations reads 500.
    state.counters["cpu_us_per_publish"] =
        benchmark::Counter(cpu * 1e6 / static_cast<double>(state.iterations()));

    for (auto& c : conns) c->closeTransport();
    conns.clear();
    // run() can return only once the guard is gone and the remaining work has ended, so this must
    // precede the joins.
    guard.reset();
    for (auto& t : threads) t.join();
    for (int fd : clients) ::close(fd);
}
// FANOUT_PUBLISHES=N makes every case exactly N publishes: two counts run
// under callgrind and subtracted give the instructions of one publish, which
// the machine's noise does not move.
void registerPublishFanOut() {
    // The arguments arrive as range(0) and range(1). Real time is used because the publish runs on
    // the ioc threads while this one waits.
    auto* b = benchmark::RegisterBenchmark("BM_PublishFanOut", BM_PublishFanOut)
                  ->ArgNames({"subscribers", "compressed"})
                  ->Args({1000, 0})
                  ->Args({1000, 1})
                  ->UseRealTime()
                  ->Unit(benchmark::kMicrosecond);
    if (const char* n = std::getenv("FANOUT_PUBLISHES")) b->Iterations(std::atoll(n));
}

}  // namespace

int main(int argc, char** argv) {
    // Registration has to come before the run, which sees only benchmarks already registered.
    registerPublishFanOut();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
