#include "http/memory.hpp"

#include <malloc.h>

#include <atomic>

namespace metricfeed::http {
namespace {

// Blocks of this size and above are mapped on their own; free space at the
// top of a heap beyond the trim threshold goes back at once.
constexpr int kMmapThreshold = 256 * 1024;
constexpr int kTrimThreshold = 1024 * 1024;
// What must have been freed since the last trim before the next one: a trim
// walks every heap, so it is kept for releases that matter.
constexpr std::size_t kTrimAfter = 4 * 1024 * 1024;

std::atomic<std::size_t> releasedSinceTrim{0};
std::atomic<bool> trimming{false};

}  // namespace

// Called once, before the worker threads start, so no other thread allocates
// while the thresholds change.
void configureAllocator() {
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);  // NOLINT(concurrency-mt-unsafe): see above
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);  // NOLINT(concurrency-mt-unsafe): see above
}

void memoryReleased(std::size_t bytes) {
    if (releasedSinceTrim.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfter) return;
    if (trimming.exchange(true, std::memory_order_acquire)) return;
    releasedSinceTrim.store(0, std::memory_order_relaxed);
    ::malloc_trim(0);
    trimming.store(false, std::memory_order_release);
}

}  // namespace metricfeed::http
