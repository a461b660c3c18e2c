// The logger's costs: a record below the minimum level (no clock, no
// formatting, no allocation, no lock) and whole lines written to /dev/null
// from one and two threads, next to a bare write(2) of a ready line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>

#include "log/log.hpp"
#include "log/logger.hpp"

namespace {
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> clockReads{0};
}  // namespace

// Replacing the global allocation functions to count allocations: GCC pairs
// the inlined malloc with the free in delete and warns, wrongly, about a
// mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace metricfeed;

std::chrono::system_clock::time_point countingNow() noexcept {
    clockReads.fetch_add(1, std::memory_order_relaxed);
    return std::chrono::system_clock::now();
}

int devNull() {
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

log::Logger& logger() {
    static log::Logger instance(log::Level::info, devNull(), &countingNow);
    log::install(&instance);
    return instance;
}

const log::NetAddress kPeer{{127, 0, 0, 1}, false, 53112};

void BM_DroppedRecord(benchmark::State& state) {
    logger();
    const std::size_t allocsBefore = allocations.load();
    const std::size_t readsBefore = clockReads.load();
    for (auto _ : state) {
        log::debug("Connection closed", {log::addr("address", kPeer), log::num("code", 1000)});
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["allocs_per_record"] =
        static_cast<double>(allocations.load() - allocsBefore) / n;
    state.counters["clock_reads_per_record"] =
        static_cast<double>(clockReads.load() - readsBefore) / n;
}
BENCHMARK(BM_DroppedRecord);

void BM_WrittenLine(benchmark::State& state) {
    logger();
    const std::size_t allocsBefore = allocations.load();
    for (auto _ : state) {
        log::warn("Error sending message",
                  {log::addr("address", kPeer), log::err("error", "write: broken pipe")});
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Counts every thread's allocations: the first line of each thread grows its buffer.
        state.counters["allocs_total"] = static_cast<double>(allocations.load() - allocsBefore);
    }
}
BENCHMARK(BM_WrittenLine)->Threads(1)->Threads(2)->UseRealTime();

// Baseline: the same line, already formatted, written under a mutex.
void BM_RawWriteBaseline(benchmark::State& state) {
    static std::mutex mutex;
    constexpr std::string_view line =
        "time=2025-03-14T08:27:10.004Z level=WARN msg=\"Error sending message\" "
        "address=127.0.0.1:53112 error=\"write: broken pipe\"\n";
    for (auto _ : state) {
        std::lock_guard lock(mutex);
        benchmark::DoNotOptimize(::write(devNull(), line.data(), line.size()));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawWriteBaseline)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
