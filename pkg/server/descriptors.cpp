/*
 * Raises the soft descriptor limit as far as the hard limit allows, then works out how many
 * subscribers fit once the descriptors already open and those set aside for the event loops are
 * taken off.
 */
#include "server/descriptors.hpp"

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace metricfeed::server {
namespace {

// Descriptors open in this process now (the listing's own excepted).
std::uint64_t openDescriptors() {
    std::error_code error;
    std::filesystem::directory_iterator it("/proc/self/fd", error);
    // Without a listing, count just standard input, output and error.
    if (error) return 3;
    std::uint64_t n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return 3;
        ++n;
    }
    return n > 0 ? n - 1 : 0;
}

rlim_t kernelMaximum(rlim_t fallback) {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long value = 0;
    if (in >> value && value > 0) return static_cast<rlim_t>(value);
    return fallback;
}

}  // namespace

std::uint64_t subscriberRoom(std::uint64_t limit, std::uint64_t open, std::uint64_t workers) {
    const std::uint64_t reserved = open + workers * kDescriptorsPerWorker + kDescriptorMargin;
    // Compared before subtracting, as the values are unsigned: limit 1024 with 10 open and 4
    // workers leaves 1024 - (10 + 12 + 32) = 970, while limit 40 gives 0 instead of wrapping.
    return limit > reserved ? limit - reserved : 0;
}

DescriptorRoom raiseDescriptorLimit(std::uint64_t workers) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        rlim_t target = lim.rlim_max;
        if (target == RLIM_INFINITY) target = kernelMaximum(lim.rlim_cur);
        if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur < target) {
            rlimit raised{target, lim.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = target;
        }
    }
    const std::uint64_t limit = lim.rlim_cur;
    return {limit, subscriberRoom(limit, openDescriptors(), workers)};
}

}  // namespace metricfeed::server
