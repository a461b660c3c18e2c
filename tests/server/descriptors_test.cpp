#include "server/descriptors.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace metricfeed::server {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 1024)
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit low{1024, before.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    const DescriptorRoom room = raiseDescriptorLimit(2);

    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    if (before.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(after.rlim_cur, before.rlim_max);
    }
    EXPECT_GT(after.rlim_cur, 1024u);
    EXPECT_EQ(room.limit, after.rlim_cur);
    // Three standard streams and a few of the test's own are open; the rest,
    // less the workers' and the margin, is room for subscribers.
    EXPECT_LT(room.subscribers, room.limit - 2 * kDescriptorsPerWorker - kDescriptorMargin - 2);
    EXPECT_GT(room.subscribers, room.limit - 2 * kDescriptorsPerWorker - kDescriptorMargin - 64);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(DescriptorLimit, RoomIsWhatTheRelayDoesNotUseItself) {
    struct Case {
        std::uint64_t limit, open, workers, room;
    };
    const std::uint64_t own = kDescriptorMargin;
    for (const Case& c : {Case{1024, 3, 2, 1024 - 3 - 2 * kDescriptorsPerWorker - own},
                          Case{65536, 10, 64, 65536 - 10 - 64 * kDescriptorsPerWorker - own},
                          Case{40, 3, 2, 0},  // less than the relay's own: none
                          Case{0, 3, 1, 0}}) {
        EXPECT_EQ(subscriberRoom(c.limit, c.open, c.workers), c.room) << c.limit;
    }
}

}  // namespace
}  // namespace metricfeed::server
