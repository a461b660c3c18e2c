// State that the main thread, the publisher and the subscriber threads share.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace metricfeed::loadgen {

/// Microseconds of CLOCK_MONOTONIC; the time base of every figure.
inline int64_t now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

/// CPU time of the calling thread, in microseconds.
inline int64_t thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

/// Phases of a run, driven by the main thread.
enum class Phase : int { kConnect, kRun, kClose };

/// What every thread of a run reads.
struct Shared {
    uint32_t run_id = 0;    ///< goes into every marker of this run
    uint64_t last_seq = 0;  ///< highest sequence number that may be posted
    /// When each post's answer arrived (0 until then), for the order check:
    /// with several publisher connections, posts in flight together may be
    /// published in either order, but a post must arrive before every post
    /// sent after it was answered.
    std::unique_ptr<std::atomic<int64_t>[]> answered_us;
    std::atomic<Phase> phase{Phase::kConnect};
    /// Set (release) once publishing has ended and `answered_ok` (by seq) and,
    /// for host watchers, `posts_of_host` (host -> seqs of the posts that held
    /// it, in order) are final: the subscriber threads then count who still
    /// misses an answered post, for the drain.
    std::atomic<bool> drain_ready{false};
    const std::vector<bool>* answered_ok = nullptr;
    const std::vector<std::vector<std::pair<uint64_t, uint32_t>>>* posts_of_host = nullptr;
    std::atomic<bool> abort{false};  ///< the run hit its time bound
};

}  // namespace metricfeed::loadgen
