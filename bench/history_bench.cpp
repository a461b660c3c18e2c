// The history: the cost of appending on the publish path, the bytes a point
// takes, and writing one host-hour answer.
//   BM_AppendCollectd   appends the 450 captured collectd bodies again and
//                       again, their times moved on by 15 s a round, so the
//                       store stays in its steady state (a full hour held);
//                       ns per value list and per point.
//   BM_BytesPerPoint    the captured bodies once, as they came: compressed
//                       bytes per point (stream) and all bytes held per point.
//   BM_AnswerHostHour   the answer for one host's hour: 150 series at a 1 s
//                       interval (3,600 points each), plain JSON.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "history/history.hpp"
#include "valuelist/flat_batch.hpp"
#include "valuelist/valuelist.hpp"

namespace {

using namespace metricfeed;

// Decodes the bodies on the first call and hands out the same set by reference afterwards, so a
// caller that changes a record must work on a copy.
const std::vector<valuelist::FlatBatch>& collectdBatches() {
    static const std::vector<valuelist::FlatBatch> all = [] {
        std::vector<std::filesystem::path> paths;
        for (const auto& e : std::filesystem::directory_iterator(METRICFEED_BENCH_BODIES_DIR)) {
            if (e.path().extension() == ".json") paths.push_back(e.path());
        }
        // The directory iterator gives no set order; sorting by path makes the batches reach the
        // store in the same sequence on each run.
        std::sort(paths.begin(), paths.end());
        std::vector<valuelist::FlatBatch> out;
        for (const auto& p : paths) {
            std::ifstream in(p, std::ios::binary);
            const std::string body{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
            valuelist::BatchDecoder decoder;
            // A body that a single feed does not bring to done is left out without a message, so
            // the figures cover the decoded bodies alone.
            if (decoder.feed(body) == valuelist::BatchDecoder::Status::done) {
                out.push_back(*decoder.flat());
            }
        }
        return out;
    }();
    return all;
}

struct Counts {
    std::int64_t records = 0;
    std::int64_t points = 0;
    std::uint64_t newest = 0;
};

// Counts a record once whatever its number of values, and one point per value. newest ends as the
// latest record time, which the benchmarks use for the second argument of append.
Counts countsOf(const std::vector<valuelist::FlatBatch>& batches) {
    Counts c;
    for (const auto& b : batches) {
        for (const auto& r : b.records) {
            c.records += 1;
            c.points += static_cast<std::int64_t>(r.valueCount);
            c.newest = std::max(c.newest, r.time);
        }
    }
    return c;
}

void BM_AppendCollectd(benchmark::State& state) {
    // A copy, because the loop overwrites record times in place and the shared set must keep the
    // captured ones.
    std::vector<valuelist::FlatBatch> batches = collectdBatches();
    const Counts counts = countsOf(batches);
    // The captured times, laid out like the batches: times[i][j] belongs to batches[i].records[j].
    // New times are worked out from these, so the shifts do not pile up from round to round.
    std::vector<std::vector<std::uint64_t>> times;
    for (const auto& b : batches) {
        times.emplace_back();
        for (const auto& r : b.records) times.back().push_back(r.time);
    }
    // Longer than that span, so a round begins after the one before it has ended: round 2 moves
    // the times on by 30 s, past the latest record of round 1.
    constexpr std::uint64_t kRound = 15'000'000'000;  // the bodies span 14 s
    // The store outlives the rounds, since the steady state needs the points of earlier ones. The
    // rewriting of the times is measured along with the appends.
    history::HistoryStore store;
    std::uint64_t round = 0;
    std::int64_t records = 0;
    std::int64_t points = 0;
    for (auto _ : state) {
        const std::uint64_t shift = round * kRound;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            auto& b = batches[i];
            for (std::size_t j = 0; j < b.records.size(); ++j)
                b.records[j].time = times[i][j] + shift;
            store.append(b, counts.newest + shift);
        }
        ++round;
        records += counts.records;
        points += counts.points;
    }
    // kIsRate divides the count by the measured time and kInvert turns that into time per item:
    // 2,000,000 records in 1 s come out as 5e-7 s, which is 500 ns.
    state.counters["valuelist"] = benchmark::Counter(
        static_cast<double>(records), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["point"] = benchmark::Counter(
        static_cast<double>(points), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const auto stats = store.stats();
    state.counters["held_MiB"] = static_cast<double>(stats.heldBytes) / (1024.0 * 1024.0);
    state.counters["held_B_per_point"] =
        static_cast<double>(stats.heldBytes) / static_cast<double>(stats.points);
    state.counters["stream_B_per_point"] =
        static_cast<double>(stats.streamBytes) / static_cast<double>(stats.points);
}
// An hour of shifted times takes 3600 / 15 = 240 rounds, hence the longer minimum time.
BENCHMARK(BM_AppendCollectd)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BytesPerPoint(benchmark::State& state) {
    const auto& batches = collectdBatches();
    const Counts counts = countsOf(batches);
    history::HistoryStats stats;
    for (auto _ : state) {
        // A fresh store per iteration keeps the same points from being appended twice; the figures
        // come from the last iteration's store.
        history::HistoryStore store;
        for (const auto& b : batches) store.append(b, counts.newest);
        stats = store.stats();
    }
    state.counters["series"] = static_cast<double>(stats.series);
    state.counters["points"] = static_cast<double>(stats.points);
    state.counters["stream_B_per_point"] =
        static_cast<double>(stats.streamBytes) / static_cast<double>(stats.points);
    state.counters["held_B_per_point"] =
        static_cast<double>(stats.heldBytes) / static_cast<double>(stats.points);
}
BENCHMARK(BM_BytesPerPoint)->Unit(benchmark::kMillisecond);

// One host's hour: 150 series, 110 derives counting at steady and irregular
// rates, 40 gauges that wander, at a 1 s interval with collectd's times.
history::HistoryStore& hostHour(std::uint64_t& now) {
    static history::HistoryStore store;
    static std::uint64_t last = 0;
    // last doubles as the mark that the store is filled: t0 is not 0, so the first pass of the
    // loop sets it for good. The library may call a benchmark function several times to settle the
    // iteration count, and two benchmarks share this store, so it is filled just once.
    if (last == 0) {
        constexpr std::uint64_t t0 = 1797305722688000000;
        // A fixed seed gives the same values on each run, which keeps the bytes per point
        // comparable. It must not be 0, since the shifts and xors below would then yield 0
        // forever.
        std::uint64_t seed = 88172645463325252ULL;
        auto next = [&] {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            return seed;
        };
        std::vector<std::string> names;
        for (int k = 0; k < 150; ++k) names.push_back("instance" + std::to_string(k));
        std::vector<std::int64_t> counts(150, 1000);
        std::vector<double> gauges(150, 1e6);
        for (std::uint64_t s = 0; s < 3600; ++s) {
            // One second in ten (3, 13, 23, ...) is stamped 4 ms late, so the gaps around it are
            // 1.004 s and 0.996 s instead of an even second.
            last = t0 + s * 1'000'000'000 + (s % 10 == 3 ? 4'000'000 : 0);
            valuelist::FlatBatch b;
            b.present = true;
            for (int k = 0; k < 150; ++k) {
                valuelist::FlatRecord r;
                r.host = b.store("node01.example.net");
                r.plugin = b.store(k < 110 ? "interface" : "memory");
                r.pluginInstance = b.store("eth0");
                r.type = b.store(k < 110 ? "if_octets" : "memory");
                r.typeInstance = b.store(names[static_cast<std::size_t>(k)]);
                r.time = last;
                r.interval = 1'000'000'000;
                // The index of the value pushed further down, so it has to be read before that
                // push.
                r.valuesFrom = b.values.size();
                r.valueCount = 1;
                if (k < 110) {
                    // By k % 3 a counter stands still, grows by 0 to 15, or grows by 0 to 99,999 a
                    // second.
                    counts[static_cast<std::size_t>(k)] +=
                        k % 3 == 0 ? 0
                                   : static_cast<std::int64_t>(next() % (k % 3 == 1 ? 16 : 100000));
                    b.values.push_back(valuelist::DataSourceValue::makeDerive(
                        counts[static_cast<std::size_t>(k)]));
                } else {
                    // A step is a multiple of 4096 between -16,777,216 (remainder 0) and
                    // 16,773,120 (remainder 8191), so the gauge drifts both ways.
                    gauges[static_cast<std::size_t>(k)] +=
                        static_cast<double>(next() % 8192) * 4096 - 16777216;
                    b.values.push_back(
                        valuelist::DataSourceValue::makeGauge(gauges[static_cast<std::size_t>(k)]));
                }
                // Takes the index the record is about to get, so it must come before the push into
                // records.
                b.entries.push_back(b.records.size());
                b.records.push_back(r);
            }
            store.append(b, last);
        }
    }
    // Set on the filled path too, so that a later caller also asks for its answer at the time of
    // the last append.
    now = last;
    return store;
}

void BM_AnswerHostHour(benchmark::State& state) {
    std::uint64_t now = 0;
    // Filled ahead of the loop, which keeps the cost of building the hour out of the measurement.
    const history::HistoryStore& store = hostHour(now);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // A new string per iteration, so growing it to the full answer is part of the measured
        // cost.
        std::string out;
        store.writeAnswer(out, 0, {}, now);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    const auto stats = store.stats();
    state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["points"] = static_cast<double>(stats.points);
    state.counters["stream_B_per_point"] =
        static_cast<double>(stats.streamBytes) / static_cast<double>(stats.points);
    state.counters["held_B_per_point"] =
        static_cast<double>(stats.heldBytes) / static_cast<double>(stats.points);
}
BENCHMARK(BM_AnswerHostHour)->Unit(benchmark::kMillisecond);

// The same hour thinned to a point per 12 s stretch (300 a series), written
// piece by piece as the route writes a host page's first answer.
void BM_AnswerHostHourThinned(benchmark::State& state) {
    std::uint64_t now = 0;
    const history::HistoryStore& store = hostHour(now);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The loop below runs a writer until next returns false, so an iteration needs a new one.
        // Clearing out between pieces keeps the text held down to a piece at a time, while bytes
        // adds up the whole answer.
        history::HistoryStore::AnswerWriter writer(store, 0, {}, now, 12'000'000'000);
        std::string out;
        bytes = 0;
        while (writer.next(out, 64 * 1024)) {
            bytes += out.size();
            out.clear();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_AnswerHostHourThinned)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
