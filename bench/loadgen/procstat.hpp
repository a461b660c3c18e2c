// Memory and CPU readings of the server's process tree, from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace metricfeed::loadgen {

/// Memory of a process tree, summed over its processes, in KiB.
struct Memory {
    int64_t rss_kb = 0;  ///< VmRSS
    int64_t hwm_kb = 0;  ///< VmHWM
    int64_t pss_kb = 0;  ///< Pss of smaps_rollup (pages shared between processes counted once)
    int processes = 0;
};

/// The given processes and all their descendants that exist now.
std::vector<pid_t> process_tree(const std::vector<pid_t>& roots);

/// Memory of the tree under `roots`.
Memory read_memory(const std::vector<pid_t>& roots);

/// User plus system CPU seconds of the tree under `roots`.
double cpu_seconds(const std::vector<pid_t>& roots);

/// Busy CPU seconds of the whole machine (all cores, /proc/stat: all but idle and iowait).
double machine_busy_seconds();

/// Waits up to `limit_s` until the tree has used under 2 % of one core for
/// half a second; returns false if it never did.
bool wait_idle(const std::vector<pid_t>& roots, double limit_s);

}  // namespace metricfeed::loadgen
