// The compressed form of points: every value and time comes back bit for bit.
#include "history/chunk.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "valuelist/collectd_time.hpp"

namespace metricfeed::history {
namespace {

using Limits = std::numeric_limits<double>;

// Doubles are compared by their bits because NaN is unequal to itself and -0.0 equals 0.0, so a
// plain comparison would fail on the first and miss a lost sign on the second.
std::uint64_t bitsOf(double d) { return std::bit_cast<std::uint64_t>(d); }

// Millisecond times are read exactly as the relay reads their texts, so a
// chunk of collectd times is kept in milliseconds and comes back unchanged.
TEST(ChunkTime, MillisecondsReadAsTheRelayReadsTheirText) {
    // The larger samples sit at edges in whole seconds: 4294967295999 is the last millisecond
    // before 2^32 s, 17179869183999 the last before 2^34 s, and 17179869184000 is 2^34 s itself.
    const std::uint64_t samples[] = {0,
                                     1,
                                     999,
                                     1000,
                                     1001,
                                     123456789,
                                     1797305722688,
                                     1797305723664,
                                     4294967295999,
                                     17179869183000,
                                     17179869183999,
                                     17179869184000};
    std::vector<std::uint64_t> all(std::begin(samples), std::end(samples));
    // The step of 7 shares no factor with 1000, so the 20 s span, some 2,858 samples, meets every
    // millisecond remainder from 0 to 999.
    for (std::uint64_t ms = 1797305722000; ms < 1797305722000 + 20000; ms += 7) all.push_back(ms);
    for (const std::uint64_t ms : all) {
        char text[64];
        // The fraction is padded to three digits, as 1001 ms must read "1.001"; without the
        // padding it would become "1.1", which is 1100 ms.
        std::snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000),
                      static_cast<unsigned long long>(ms % 1000));
        std::uint64_t ns = 0;
        ASSERT_EQ(valuelist::nanosFromJsonNumber(text, ns), valuelist::NumberFault::none);
        EXPECT_EQ(nanosFromMillis(ms), ns) << text;
        std::uint64_t back = 0;
        ASSERT_TRUE(millisFor(ns, back)) << text;
        // This compares nanoseconds rather than milliseconds, because it has to hold for the
        // samples from 2^34 s on too, where the milliseconds found may differ from those put in.
        EXPECT_EQ(nanosFromMillis(back), ns) << text;
        // From 2^34 s on collectd time keeps only the low bits of the seconds.
        if (ms < 17179869184000) {
            EXPECT_EQ(back, ms) << text;
        }
    }
    // A time with finer parts than milliseconds stays in nanoseconds.
    std::uint64_t ms = 0;
    EXPECT_FALSE(millisFor(1797305722688000123, ms));
    EXPECT_FALSE(millisFor(std::numeric_limits<std::uint64_t>::max(), ms));
}

// One series to encode and decode. The lists must agree in length: values holds times.size() *
// kinds.size() entries, since append is handed a bare pointer into it and nothing here checks the
// end.
struct Case {
    const char* name;
    std::vector<Kind> kinds;
    std::vector<std::uint64_t> times;   // nanoseconds
    // Raw 64-bit patterns, one row per time with one entry per kind: source k of point p is at p *
    // kinds.size() + k. Seven times with three kinds make 21 entries.
    std::vector<std::uint64_t> values;  // point after point
};

std::vector<Case> cases() {
    constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
    // The cast keeps the two's complement bits, so -1 becomes 2^64 - 1 and the smallest derive
    // becomes 2^63.
    const auto i64 = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    // Written as an integer and not passed through a double, because floating-point handling may
    // set the quiet bit on some platforms and so change the pattern under test.
    const std::uint64_t nanPayload = 0x7FF4000000000123;  // a signalling NaN with a payload
    const std::uint64_t t0 = 1797305722688000000;
    return {
        {"gauge specials",
         {Kind::gauge},
         {t0, t0 + 1000000000, t0 + 2000000000, t0 + 3000000000, t0 + 4000000000, t0 + 5000000000,
          t0 + 6000000000, t0 + 7000000000, t0 + 8000000000, t0 + 9000000000},
         {bitsOf(Limits::quiet_NaN()), bitsOf(-0.0), bitsOf(0.0), bitsOf(Limits::infinity()),
          bitsOf(-Limits::infinity()), bitsOf(Limits::denorm_min()), bitsOf(-Limits::denorm_min()),
          nanPayload, bitsOf(Limits::max()), bitsOf(-Limits::lowest())}},
        {"counter extremes and wraps",
         {Kind::counter},
         {1, 2, 3, 4, 5, 6, 7},
         {u64max, 0, u64max, u64max - 1, 1, 0x8000000000000000, 0x7FFFFFFFFFFFFFFF}},
        {"derive extremes",
         {Kind::derive},
         {10, 20, 30, 40, 50, 60},
         {i64(i64min), i64(i64max), i64(i64min), i64(0), i64(-1), i64(i64max)}},
        {"large jumps and irregular steps",
         {Kind::gauge, Kind::derive, Kind::counter},
         {0, 1, 1000000000, 1000000001, 5000000000000000000, 5000000000000000001,
          std::numeric_limits<std::uint64_t>::max()},
         {bitsOf(1.5),
          i64(3),
          7,
          bitsOf(1.5),
          i64(3),
          7,
          bitsOf(-2.25),
          i64(-100),
          100,
          bitsOf(1e300),
          i64(1),
          1,
          bitsOf(1e-300),
          i64(i64max),
          u64max,
          bitsOf(0.1),
          i64(i64min),
          0,
          bitsOf(Limits::quiet_NaN()),
          i64(0),
          0}},
    };
}

// Decodes with the encoder's own count and time unit, but the interval and kinds have to be the
// ones it was started and fed with. Times are returned, in nanoseconds even for a millisecond
// chunk; values come back through the reference.
std::vector<std::uint64_t> decodeAll(const ChunkEncoder& enc, std::uint64_t interval,
                                     const std::vector<Kind>& kinds,
                                     std::vector<std::uint64_t>& values) {
    std::vector<std::uint64_t> times;
    decodeChunk(enc.bytes(), enc.count(), enc.inMillis(), interval, kinds, times, values);
    return times;
}

TEST(Chunk, EveryValueComesBackBitForBit) {
    for (const Case& c : cases()) {
        // An interval of 0 matches no step in the cases, while one second is exactly the step of
        // the gauge case, so both a fitting and an unfitting interval are tried.
        for (const std::uint64_t interval : {std::uint64_t{0}, std::uint64_t{1000000000}}) {
            ChunkEncoder enc;
            // Times go in as nanoseconds, since the cases hold some, such as the largest 64-bit
            // value, that have no millisecond form.
            enc.start(false, interval, c.kinds.size());
            for (std::size_t p = 0; p < c.times.size(); ++p) {
                // The pointer moves on one row a point: with three kinds, point 2 starts at
                // values[6], the bits of -2.25.
                enc.append(c.times[p], c.values.data() + p * c.kinds.size(), c.kinds);
            }
            std::vector<std::uint64_t> values;
            EXPECT_EQ(decodeAll(enc, interval, c.kinds, values), c.times) << c.name;
            EXPECT_EQ(values, c.values) << c.name;
        }
    }
}

// Steady collectd series cost a few bits a point: time steps that repeat,
// constant derives, gauges that do not change.
TEST(Chunk, SteadySeriesAreSmall) {
    ChunkEncoder enc;
    const std::vector<Kind> kinds{Kind::derive, Kind::gauge};
    // With true, append takes milliseconds, yet the interval is still given in nanoseconds:
    // 10'000'000'000 here is the 10000 ms step used below.
    enc.start(true, 10'000'000'000, kinds.size());
    const std::uint64_t firstMs = 1797305722688;
    std::vector<std::uint64_t> times;
    std::vector<std::uint64_t> want;
    for (std::uint64_t p = 0; p < 360; ++p) {
        // Points 7, 57 and so on up to 357 come 4 ms late, so the step into each is 10004 ms and
        // the step out 9996 ms; all others are 10000 ms.
        const std::uint64_t ms = firstMs + p * 10000 + (p % 50 == 7 ? 4 : 0);
        // The derive grows by 37 at each point and the gauge changes just once, at point 200.
        const std::uint64_t raw[] = {1000 + 37 * p, bitsOf(p < 200 ? 0.5 : 0.75)};
        enc.append(ms, raw, kinds);
        times.push_back(nanosFromMillis(ms));
        want.insert(want.end(), std::begin(raw), std::end(raw));
    }
    std::vector<std::uint64_t> values;
    EXPECT_EQ(decodeAll(enc, 10'000'000'000, kinds, values), times);
    EXPECT_EQ(values, want);
    // The limit is 180 bytes for 360 points; as plain 64-bit numbers, the time and two values of
    // each would take 8640.
    EXPECT_LT(enc.bytes().size(), 360u / 2);  // under half a byte a point for both sources
}

}  // namespace
}  // namespace metricfeed::history
