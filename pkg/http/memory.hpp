#pragma once
// Giving memory back to the system. glibc keeps freed memory in its heaps,
// and by default raises its mmap threshold (and with it the trim threshold)
// after the first large block is freed, so later large blocks come from the
// heaps and stay there. The relay fixes both thresholds, so large buffers
// are mapped on their own and unmapped when freed, and trims the heaps after
// it has let go of much at once (a refused large body, many connections).
#include <cstddef>

namespace metricfeed::http {

/// Fixes the allocator's thresholds; called once before serving.
void configureAllocator();

/// Notes that about `bytes` were freed. Once enough has been noted, the
/// heaps' free pages are handed back (one trim at a time, the caller's
/// thread doing it).
void memoryReleased(std::size_t bytes);

}  // namespace metricfeed::http
