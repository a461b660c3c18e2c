// What the store keeps: exact values, ordered distinct times, the window and
// the memory bound.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "batch_maker.hpp"
#include "history/history.hpp"

namespace metricfeed::history {
namespace {

using test::addRecord;
using test::batchOf;
using test::RecordSpec;
using valuelist::DataSourceValue;
using Limits = std::numeric_limits<double>;

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kNow = 1797305722688000000;  // a collectd time (…722.688)

std::uint64_t rawOf(const DataSourceValue& v) {
    switch (v.kind) {
        case DataSourceValue::Kind::gauge:
            return std::bit_cast<std::uint64_t>(v.gauge);
        case DataSourceValue::Kind::derive:
            return static_cast<std::uint64_t>(v.derive);
        case DataSourceValue::Kind::counter:
            return v.counter;
    }
    return 0;
}

TEST(HistoryStore, EveryKindOfValueRoundTrips) {
    constexpr auto i64 = std::numeric_limits<std::int64_t>::lowest;
    const std::vector<std::vector<DataSourceValue>> rows = {
        {DataSourceValue::makeGauge(Limits::quiet_NaN()), DataSourceValue::makeDerive(i64()),
         DataSourceValue::makeCounter(std::numeric_limits<std::uint64_t>::max())},
        {DataSourceValue::makeGauge(-0.0),
         DataSourceValue::makeDerive(std::numeric_limits<std::int64_t>::max()),
         DataSourceValue::makeCounter(0)},
        {DataSourceValue::makeGauge(Limits::infinity()), DataSourceValue::makeDerive(-1),
         DataSourceValue::makeCounter(std::numeric_limits<std::uint64_t>::max())},
        {DataSourceValue::makeGauge(-Limits::infinity()), DataSourceValue::makeDerive(i64()),
         DataSourceValue::makeCounter(1)},
        {DataSourceValue::makeGauge(Limits::denorm_min()), DataSourceValue::makeDerive(0),
         DataSourceValue::makeCounter(1ULL << 63)},
        {DataSourceValue::makeGauge(std::bit_cast<double>(0x7FF4000000000123ULL)),
         DataSourceValue::makeDerive(42), DataSourceValue::makeCounter(2)},
    };
    // Irregular steps, a large jump, sub-millisecond times.
    const std::uint64_t times[] = {kNow - 3000 * kSecond,
                                   kNow - 2999 * kSecond + 1,
                                   kNow - 2000 * kSecond + 123456789,
                                   kNow - 5,
                                   kNow,
                                   kNow + 86400 * kSecond};
    HistoryStore store;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        store.append(batchOf({.time = times[i], .values = rows[i], .names = {"a", "b", "c"}}),
                     kNow);
    }
    const auto got = store.read(0, {}, kNow);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(got[0].times, std::vector<std::uint64_t>(std::begin(times), std::end(times)));
    ASSERT_EQ(got[0].values.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        ASSERT_EQ(got[0].values[k].size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(got[0].values[k][i].kind, rows[i][k].kind);
            EXPECT_EQ(rawOf(got[0].values[k][i]), rawOf(rows[i][k]))
                << "source " << k << " point " << i;
        }
    }
}

// The points a store should hold after a sequence of appends: one per time,
// the last posted, in time order.
using Model = std::map<std::uint64_t, std::int64_t>;

void expectHolds(const HistoryStore& store, const Model& model, const char* what) {
    const auto got = store.read(0, {}, kNow + 1500 * kSecond);
    ASSERT_EQ(got.size(), 1u) << what;
    ASSERT_EQ(got[0].times.size(), model.size()) << what;
    ASSERT_EQ(got[0].values[0].size(), model.size()) << what;
    std::size_t i = 0;
    for (const auto& [t, v] : model) {
        EXPECT_EQ(got[0].times[i], t) << what << " point " << i;
        EXPECT_EQ(got[0].values[0][i].derive, v) << what << " point " << i;
        ++i;
    }
}

// Times that go back or repeat, in the open chunk and in sealed ones (a
// chunk is sealed after ten minutes): every one is put in its place, and a
// repeated time keeps the last values.
TEST(HistoryStore, TimesGoingBackOrRepeatingAreOrderedAndTheLastWins) {
    struct Step {
        std::int64_t second;  // from kNow
        std::int64_t value;
    };
    std::vector<Step> steady;
    for (std::int64_t s = 0; s < 1500; ++s) steady.push_back({s, s * 3});
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"repeat of the last", {{0, 1}, {1, 2}, {1, 5}}},
        {"back within the open chunk", {{0, 1}, {5, 2}, {3, 9}, {4, 8}, {3, 7}}},
        {"before the first", {{10, 1}, {11, 2}, {2, 3}, {1, 4}}},
        {"repeat of the first", {{10, 1}, {11, 2}, {10, 3}}},
        {"into sealed chunks",
         {{1500, 0}, {0, 1}, {700, 2}, {700, 3}, {1499, 4}, {-5, 5}, {650, 6}, {1200, 7}}},
        {"sub-millisecond time amid collectd times", {{0, 1}, {2, 2}, {1, 3}}},
    };
    for (const auto& [name, steps] : cases) {
        HistoryStore store;
        Model model;
        auto post = [&](std::uint64_t t, std::int64_t v) {
            store.append(batchOf({.time = t, .values = {DataSourceValue::makeDerive(v)}}),
                         kNow + 1500 * kSecond);
            model[t] = v;
        };
        const bool sealed = std::string_view(name) == "into sealed chunks";
        if (sealed) {
            for (const Step& s : steady)
                post(kNow + static_cast<std::uint64_t>(s.second) * kSecond, s.value);
        }
        for (const Step& s : steps) {
            std::uint64_t t = kNow + static_cast<std::uint64_t>(s.second * 1'000'000'000);
            if (std::string_view(name).starts_with("sub") && s.second == 1) t += 1;
            post(t, s.value);
        }
        expectHolds(store, model, name);
    }
}

TEST(HistoryStore, TheWindowDropsPointsOlderThanAnHour) {
    HistoryStore store;
    const std::uint64_t hour = 3600 * kSecond;
    for (std::uint64_t s = 0; s < 2 * 3600; s += 10) {
        const std::uint64_t t = kNow + s * kSecond;
        valuelist::FlatBatch b;
        addRecord(b, {.type = "kept", .time = t, .values = {DataSourceValue::makeGauge(1.0)}});
        // A series that stops posting after ten minutes: gone an hour later.
        if (s < 600) {
            addRecord(b, {.type = "stops", .time = t, .values = {DataSourceValue::makeGauge(2.0)}});
        }
        store.append(b, t);
    }
    const std::uint64_t now = kNow + (2 * 3600 - 10) * kSecond;
    const auto got = store.read(0, {}, now);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].identifier.type, "kept");
    ASSERT_FALSE(got[0].times.empty());
    EXPECT_GE(got[0].times.front(), now - hour);
    EXPECT_LE(got[0].times.front(), now - hour + 10 * kSecond);
    EXPECT_EQ(got[0].times.back(), now);
    const HistoryStats stats = store.stats();
    EXPECT_EQ(stats.series, 1u);
    // Whole chunks go: at most a sixth of the window is held beyond it.
    EXPECT_LE(stats.points, (3600 + 600) / 10 + 1);
    // A point already older than the window is not taken.
    store.append(batchOf({.type = "late",
                          .time = now - hour - kSecond,
                          .values = {DataSourceValue::makeGauge(1.0)}}),
                 now);
    EXPECT_EQ(store.stats().series, 1u);
    EXPECT_EQ(store.stats().droppedOld, 1u);
}

// Series posting together, over a bound that holds a part of them: the oldest
// chunks of all series go first, so every series keeps its newest points, and
// the first times held differ by at most one chunk's span.
TEST(HistoryStore, TheMemoryBoundDropsTheOldestPointsFirst) {
    constexpr std::size_t kBound = 256 * 1024;
    constexpr int kSeries = 20;
    HistoryStore store(kBound);
    std::mt19937_64 random(7);
    std::uint64_t last = 0;
    for (std::uint64_t s = 0; s < 3000; ++s) {
        last = kNow + s * kSecond;
        valuelist::FlatBatch b;
        for (int k = 0; k < kSeries; ++k) {
            // Random gauges: about 8 bytes a point, so chunks seal by size.
            const double v = std::bit_cast<double>(random() >> 2);
            addRecord(b, {.typeInstance = std::to_string(k),
                          .time = last,
                          .values = {DataSourceValue::makeGauge(v)}});
        }
        store.append(b, last);
        ASSERT_LE(store.stats().heldBytes, kBound) << "after second " << s;
    }
    const auto got = store.read(0, {}, last);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kSeries));
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t newest = 0;
    for (const auto& s : got) {
        EXPECT_EQ(s.times.back(), last);
        // Contiguous: nothing inside the held run went missing.
        EXPECT_EQ(s.times.size(), (s.times.back() - s.times.front()) / kSecond + 1);
        oldest = std::min(oldest, s.times.front());
        newest = std::max(newest, s.times.front());
    }
    EXPECT_GT(oldest, kNow);                                   // something was dropped
    EXPECT_LE(newest - oldest, 4096 / 8 * kSecond + kSecond);  // about one chunk of 4 KiB
    // The bound is well used, not emptied.
    EXPECT_GT(store.stats().heldBytes, kBound / 2);
}

// A value list whose types, names or interval change starts a series of its
// own; one without values is not kept.
TEST(HistoryStore, SeriesAreKeptApartByTheirShape) {
    HistoryStore store;
    valuelist::FlatBatch b;
    addRecord(b, {.time = kNow, .values = {DataSourceValue::makeGauge(1)}});
    addRecord(b, {.time = kNow, .values = {DataSourceValue::makeGauge(1)}, .names = {"value"}});
    addRecord(b, {.time = kNow, .values = {DataSourceValue::makeDerive(1)}});
    addRecord(b, {.time = kNow, .values = {DataSourceValue::makeGauge(1)}, .names = {"x"}});
    addRecord(b,
              {.time = kNow, .interval = 10 * kSecond, .values = {DataSourceValue::makeGauge(1)}});
    addRecord(b, {.time = kNow, .values = {}});
    b.entries.push_back(valuelist::FlatBatch::nullEntry);
    store.append(b, kNow);
    const auto got = store.read(0, {}, kNow);
    ASSERT_EQ(got.size(), 4u);  // the first two are one series: no names reads as "value"
    for (const auto& s : got) EXPECT_EQ(s.times.size(), 1u);
}

// A series is its five names, not the bytes they make together: names that
// run into the same bytes split at other places are series of their own.
// And a value list finds its series wherever its batch holds the names (one
// after another as collectd's order leaves them, or apart).
TEST(HistoryStore, SeriesAreTheirFiveNamesWhereverTheBatchHoldsThem) {
    struct Names {
        std::string_view host, plugin, pluginInstance, type, typeInstance;
    };
    const Names cases[] = {
        {"ab", "c", "", "t", ""},
        {"a", "bc", "", "t", ""},
        {"a", "b", "c", "t", ""},
        {"a", "b", "", "ct", ""},
        {"a", "b", "", "c", "t"},
        {"", "abc", "", "t", ""},
        {"node01.example.net", "interface", "eth0", "if_octets", ""},
        {"node01.example.ne", "tinterface", "eth0", "if_octets", ""},
    };
    HistoryStore store;
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        valuelist::FlatBatch b;
        // Every other round in the other order, so that the series tried
        // first (the one that came next the last time) is often one whose
        // names make the same bytes.
        std::vector<Names> order(std::begin(cases), std::end(cases));
        if (round % 2 == 1) std::reverse(order.begin(), order.end());
        for (const Names& n : order) {
            addRecord(b, {.host = n.host,
                          .plugin = n.plugin,
                          .pluginInstance = n.pluginInstance,
                          .type = n.type,
                          .typeInstance = n.typeInstance,
                          .time = kNow + static_cast<std::uint64_t>(round) * kSecond,
                          .values = {DataSourceValue::makeGauge(round)}});
            if (round >= 2) {
                // The same names again, last first: they no longer lie in a row.
                valuelist::FlatRecord& r = b.records.back();
                r.typeInstance = b.store(n.typeInstance);
                r.type = b.store(n.type);
                r.pluginInstance = b.store(n.pluginInstance);
                r.plugin = b.store(n.plugin);
                r.host = b.store(n.host);
            }
        }
        store.append(b, kNow + kSecond);
    }
    const auto got = store.read(0, {}, kNow + kSecond);
    ASSERT_EQ(got.size(), std::size(cases));
    std::set<std::tuple<std::string, std::string, std::string, std::string, std::string>> seen;
    for (const auto& s : got) {
        const auto& id = s.identifier;
        seen.insert({id.host, id.plugin, id.plugin_instance, id.type, id.type_instance});
        ASSERT_EQ(s.times.size(), std::size_t{kRounds}) << id.host << "/" << id.plugin;
        for (int round = 0; round < kRounds; ++round)
            EXPECT_EQ(s.values[0][round].gauge, round) << id.host << "/" << id.plugin;
    }
    for (const Names& n : cases) {
        EXPECT_EQ(
            seen.count({std::string(n.host), std::string(n.plugin), std::string(n.pluginInstance),
                        std::string(n.type), std::string(n.typeInstance)}),
            1u);
    }
}

// Series that come, go (an hour after their last point) and come back, many
// at a time, read now after every step and now after several: each read
// holds exactly the series with points in the window, in the answer's
// order, each with exactly its points.
TEST(HistoryStore, SeriesComingAndGoingAreFoundAndReadInOrder) {
    constexpr int kSeries = 3000;
    constexpr std::uint64_t kStep = 300 * kSecond;
    const std::uint64_t hour = 3600 * kSecond;
    std::mt19937_64 random(5);
    struct Name {
        std::string host, plugin, type, typeInstance;
    };
    std::vector<Name> names;
    for (int k = 0; k < kSeries; ++k) {
        names.push_back({"h" + std::to_string(random() % 97), "p" + std::to_string(random() % 5),
                         "t" + std::to_string(k % 7), std::to_string(k)});
    }
    std::map<int, std::vector<std::uint64_t>> posted;  // series -> times
    HistoryStore store;
    for (int step = 0; step < 40; ++step) {
        const std::uint64_t t = kNow + static_cast<std::uint64_t>(step) * kStep;
        valuelist::FlatBatch b;
        for (int k = 0; k < kSeries; ++k) {
            // On for 75 minutes, off for 75: gone after the first hour off.
            if (((step + k) / 15) % 2 != 0) continue;
            addRecord(b, {.host = names[k].host,
                          .plugin = names[k].plugin,
                          .type = names[k].type,
                          .typeInstance = names[k].typeInstance,
                          .time = t,
                          .values = {DataSourceValue::makeDerive(step * kSeries + k)}});
            posted[k].push_back(t);
        }
        store.append(b, t);
        if (step % 7 != 3 && step % 7 != 0) continue;  // readers come now and then
        std::vector<std::pair<std::tuple<std::string, std::string, std::string, std::string>, int>>
            want;
        for (const auto& [k, times] : posted) {
            if (times.back() + hour >= t) {
                want.push_back(
                    {{names[k].host, names[k].plugin, names[k].type, names[k].typeInstance}, k});
            }
        }
        std::sort(want.begin(), want.end());
        const auto got = store.read(0, {}, t);
        ASSERT_EQ(got.size(), want.size()) << "step " << step;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const int k = want[i].second;
            ASSERT_EQ(got[i].identifier.host, names[k].host) << "step " << step;
            ASSERT_EQ(got[i].identifier.type_instance, names[k].typeInstance) << "step " << step;
            std::vector<std::uint64_t> times;
            for (const std::uint64_t p : posted[k]) {
                if (p + hour >= t) times.push_back(p);
            }
            ASSERT_EQ(got[i].times, times) << "step " << step << " series " << k;
            for (std::size_t j = 0; j < times.size(); ++j) {
                ASSERT_EQ(got[i].values[0][j].derive,
                          static_cast<std::int64_t>((times[j] - kNow) / kStep) * kSeries + k);
            }
        }
        EXPECT_LE(store.stats().series, want.size() + want.size() / 2) << "step " << step;
    }
}

// What the store counts against its bound is what it takes from the heap:
// a fleet's feed (many hosts, the same series on each, a point a minute),
// with the whole feed held, and again over a bound that holds a part.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

std::size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

std::vector<valuelist::FlatBatch> fleetFeed(int hosts, int minutes) {
    struct Kind {
        const char* plugin;
        const char* pluginInstance;
        const char* type;
        std::vector<std::string_view> names;
        bool gauge;
    };
    const std::vector<Kind> kinds = {
        {"cpu", "0", "cpu", {}, false},
        {"interface", "eth0", "if_octets", {"rx", "tx"}, false},
        {"memory", "", "memory", {}, true},
        {"df", "root", "df_complex", {}, true},
        {"load", "", "load", {"shortterm", "midterm", "longterm"}, true},
    };
    const char* instances[] = {"user", "system", "idle", "wait", "steal", "nice"};
    std::vector<valuelist::FlatBatch> out;
    std::mt19937_64 random(11);
    for (int m = 0; m < minutes; ++m) {
        const std::uint64_t t = kNow + static_cast<std::uint64_t>(m) * 60 * kSecond;
        for (int h = 0; h < hosts; ++h) {
            valuelist::FlatBatch b;
            const std::string host = "host-" + std::to_string(h) + ".example.net";
            for (const Kind& k : kinds) {
                for (const char* ti : instances) {
                    std::vector<DataSourceValue> values;
                    const std::size_t n = k.names.empty() ? 1 : k.names.size();
                    for (std::size_t i = 0; i < n; ++i) {
                        values.push_back(
                            k.gauge ? DataSourceValue::makeGauge(
                                          static_cast<double>(random() % 1000) / 8)
                                    : DataSourceValue::makeDerive(
                                          m * 1000 + static_cast<std::int64_t>(random() % 100)));
                    }
                    addRecord(b, {.host = host,
                                  .plugin = k.plugin,
                                  .pluginInstance = k.pluginInstance,
                                  .type = k.type,
                                  .typeInstance = ti,
                                  .time = t,
                                  .interval = 60 * kSecond,
                                  .values = values,
                                  .names = k.names});
                }
            }
            out.push_back(std::move(b));
        }
    }
    return out;
}

TEST(HistoryStore, TheCountIsWhatTheHeapHolds) {
    if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
    constexpr int kMinutes = 70;
    const std::vector<valuelist::FlatBatch> feed = fleetFeed(200, kMinutes);
    const std::uint64_t end = kNow + (kMinutes - 1) * 60 * kSecond;
    struct Case {
        const char* name;
        std::size_t bound;
    };
    for (const Case c : {Case{"all held", kHistoryMemory}, Case{"over the bound", 4u << 20}}) {
        malloc_trim(0);
        const std::size_t base = heapInUse();
        std::size_t held = 0;
        std::size_t heap = 0;
        {
            HistoryStore store(c.bound);
            for (std::size_t i = 0; i < feed.size(); ++i) {
                store.append(feed[i], feed[i].records.front().time);
            }
            const HistoryStats stats = store.stats();
            held = stats.heldBytes;
            heap = heapInUse() - base;
            if (c.bound == kHistoryMemory) {
                EXPECT_EQ(stats.series, 200u * 30u) << c.name;
                // The window: an hour and up to one chunk's span beyond it.
                EXPECT_GE(stats.points, 200u * 30u * 60u) << c.name;
            }
            EXPECT_LE(held, c.bound) << c.name;
            std::string out;
            store.writeAnswer(out, 0, {}, end);
            EXPECT_GT(out.size(), 1000u);
        }
        EXPECT_GE(static_cast<double>(held), 0.9 * static_cast<double>(heap))
            << c.name << ": heap " << heap;
        EXPECT_LE(static_cast<double>(held), 1.1 * static_cast<double>(heap))
            << c.name << ": heap " << heap;
        // Everything goes back with the store.
        EXPECT_LE(heapInUse(), base + 64 * 1024) << c.name;
    }
}

}  // namespace
}  // namespace metricfeed::history
