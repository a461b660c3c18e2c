#include "server/intake_budget.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace metricfeed::server {
namespace {

TEST(IntakeBudgetTest, SharesGrowInStepsBeyondTheFreeBytesAndComeBack) {
    IntakeBudget budget(10);
    {
        IntakeShare a(budget, 4, 3);
        EXPECT_TRUE(a.cover(4));  // within the free bytes: nothing taken
        EXPECT_EQ(budget.left(), 10u);
        EXPECT_TRUE(a.cover(5));  // one step
        EXPECT_EQ(a.held(), 3u);
        EXPECT_TRUE(a.cover(10));  // two steps
        EXPECT_EQ(budget.left(), 4u);

        IntakeShare b(budget, 4, 3);
        EXPECT_TRUE(b.cover(7));
        EXPECT_EQ(budget.left(), 1u);
        EXPECT_FALSE(b.cover(8));  // a step no longer fits: refused, nothing taken
        EXPECT_EQ(budget.left(), 1u);
        EXPECT_EQ(b.held(), 3u);

        a.release();  // a request that ends early gives its share back at once
        EXPECT_EQ(budget.left(), 7u);
        EXPECT_TRUE(b.cover(10));
        EXPECT_EQ(budget.left(), 4u);
    }
    EXPECT_EQ(budget.left(), 10u);  // and every share comes back when it ends
}

TEST(IntakeBudgetConcurrencyTest, SharesTakenAndGivenFromManyThreadsBalance) {
    static constexpr std::uint64_t kTotal = 1000;
    IntakeBudget budget(kTotal);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&budget] {
            for (int i = 0; i < 20000; ++i) {
                IntakeShare share(budget, 0, 7);
                if (share.cover(static_cast<std::uint64_t>(i % 400))) {
                    EXPECT_LE(budget.left(), kTotal);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(budget.left(), kTotal);
}

}  // namespace
}  // namespace metricfeed::server
