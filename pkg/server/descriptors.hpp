#pragma once
// The relay holds one file descriptor per connection, so the descriptor limit
// caps the number of subscribers. The usual soft limit (1024) is far below
// what the README promises; the hard limit is what the operator allows.
#include <cstdint>

namespace metricfeed::server {

/// The number of subscribers below which start-up warns.
inline constexpr std::uint64_t kSubscribersWanted = 10000;

/// Descriptors kept aside for the relay's own use: three per worker thread
/// (its event loop's epoll instance, wake-up eventfd and timerfd), and a
/// margin for the listening socket, the collectd connections posting
/// batches and the files that libraries open.
inline constexpr std::uint64_t kDescriptorsPerWorker = 3;
inline constexpr std::uint64_t kDescriptorMargin = 32;

/// What the descriptor limit leaves room for.
struct DescriptorRoom {
    std::uint64_t limit = 0;        ///< the soft limit in force
    std::uint64_t subscribers = 0;  ///< subscribers that fit beside the relay's own descriptors
};

/// Subscribers that fit under `limit` when `open` descriptors are taken
/// already and `workers` event loops will run.
std::uint64_t subscriberRoom(std::uint64_t limit, std::uint64_t open, std::uint64_t workers);

/// Raises the soft RLIMIT_NOFILE to the hard limit, as servers commonly do
/// (an unlimited hard limit counts as the kernel's fs.nr_open), and returns
/// the room it leaves beside `workers` event loops. A limit that cannot be
/// raised stays as it was.
DescriptorRoom raiseDescriptorLimit(std::uint64_t workers);

}  // namespace metricfeed::server
