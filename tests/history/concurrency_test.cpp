// Readers racing the appender: every series a reader sees is whole and right.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "batch_maker.hpp"
#include "history/history.hpp"

namespace metricfeed::history {
namespace {

using valuelist::DataSourceValue;

// A whole number of milliseconds, as are the steps added to it, so dividing a time by kMs loses
// nothing.
constexpr std::uint64_t kT0 = 1797305722688000000;
constexpr std::uint64_t kMs = 1'000'000;
constexpr int kSeries = 24;

// The values posted for series k at time t; a repeated time posts them again.
std::int64_t deriveAt(int k, std::uint64_t t) {
    // Values depend on the series and time alone, so readers can work out what to expect without
    // sharing a record of what was posted. The product stays near 4.3e13 at most, far inside 64
    // bits.
    return static_cast<std::int64_t>(t / kMs) * (k + 1);
}
double gaugeAt(int k, std::uint64_t t) { return static_cast<double>((t / kMs) % 977) / (k + 3); }

TEST(HistoryConcurrency, ReadersSeeConsistentSeriesWhileAppending) {
    // A small bound, so that chunks are dropped while readers read too.
    HistoryStore store(96 * 1024);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> now{kT0};

    std::thread appender([&] {
        for (std::uint64_t step = 0; step < 3000; ++step) {
            // Each step adds 0 to 6 ms of jitter, which the line below has to swap for that of
            // three steps earlier. Step 5 starts at 5005 ms and goes back 3003 ms to 2002 ms,
            // exactly the time step 2 posted.
            std::uint64_t t = kT0 + step * 1000 * kMs + (step % 7) * kMs;
            // Now and then a time goes back (to one posted before) or repeats.
            if (step % 13 == 5) t -= 3000 * kMs + (step % 7) * kMs - ((step - 3) % 7) * kMs;
            valuelist::FlatBatch b;
            for (int k = 0; k < kSeries; ++k) {
                test::addRecord(b, {.plugin = k % 2 == 0 ? "even" : "odd",
                                    .typeInstance = std::to_string(k),
                                    .time = t,
                                    .values = {DataSourceValue::makeDerive(deriveAt(k, t)),
                                               DataSourceValue::makeGauge(gaugeAt(k, t))}});
            }
            const std::uint64_t n = kT0 + step * 1000 * kMs;
            store.append(b, n);
            // Published after the append, so readers do not ask for a time whose batch is still to
            // come. Relaxed order is enough for a bare number; seeing the points themselves rests
            // on the store.
            now.store(n, std::memory_order_relaxed);
        }
        done.store(true);
    });

    std::atomic<long> seen{0};
    // A failed ASSERT returns from this lambda only, ending one reader; the appender goes on and
    // all threads are still joined.
    auto reader = [&](bool evenOnly) {
        while (!done.load()) {
            const auto filter = [&](std::string_view, std::string_view plugin) {
                return !evenOnly || plugin == "even";
            };
            const auto got = store.read(0, filter, now.load(std::memory_order_relaxed));
            for (const auto& s : got) {
                // The type instance carries the series number, which is all that is needed to
                // recompute the expected values.
                const int k = std::stoi(s.identifier.type_instance);
                ASSERT_TRUE(!evenOnly || k % 2 == 0);
                ASSERT_EQ(s.values.size(), 2u);
                ASSERT_EQ(s.values[0].size(), s.times.size());
                ASSERT_EQ(s.values[1].size(), s.times.size());
                for (std::size_t i = 0; i < s.times.size(); ++i) {
                    if (i > 0) {
                        // Strictly rising, so a repeated time must have replaced its point rather
                        // than added a second.
                        ASSERT_LT(s.times[i - 1], s.times[i]);
                    }
                    ASSERT_EQ(s.values[0][i].derive, deriveAt(k, s.times[i]));
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(s.values[1][i].gauge),
                              std::bit_cast<std::uint64_t>(gaugeAt(k, s.times[i])));
                }
                seen.fetch_add(static_cast<long>(s.times.size()));
            }
            std::string out;
            store.writeAnswer(out, 0, filter, now.load(std::memory_order_relaxed));
            ASSERT_EQ(out.rfind("{\"from\":", 0), 0u);
        }
    };
    std::thread r1(reader, false);
    std::thread r2(reader, true);
    // The appender goes first because it sets done, which lets the readers leave their loops.
    appender.join();
    r1.join();
    r2.join();
    // Without this the test could pass with readers that never met a point.
    EXPECT_GT(seen.load(), 0);
    EXPECT_LE(store.stats().heldBytes, 96u * 1024);
}

}  // namespace
}  // namespace metricfeed::history
