// Compressing one collectd batch for permessage-deflate: a fresh zlib stream
// per message (deflateInit2/deflateEnd each time) against the per-thread
// stream that is only reset, and the whole once-per-batch step (deflate and
// cut into frames). Bytes per second are of the uncompressed batch.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "websocket/deflate.hpp"
#include "websocket/message.hpp"

namespace {

const std::vector<std::string>& batches() {
    static const std::vector<std::string> all =
        metricfeed::bench::loadBatches(METRICFEED_BATCH_DIR);
    return all;
}

std::size_t totalBytes() {
    std::size_t n = 0;
    for (const auto& b : batches()) n += b.size();
    return n;
}

// The baseline: set up and tear down a stream for every message.
void deflateFresh(const std::string& in, std::string& out) {
    z_stream zs{};
    deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    out.resize(deflateBound(&zs, in.size()) + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_SYNC_FLUSH);
    out.resize(out.size() - zs.avail_out - 4);
    deflateEnd(&zs);
}

void BM_DeflateFreshStream(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        for (const auto& b : batches()) {
            deflateFresh(b, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes()));
}
BENCHMARK(BM_DeflateFreshStream);

void BM_DeflateResetStream(benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
        for (const auto& b : batches()) {
            metricfeed::websocket::deflateMessage(b, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes()));
}
BENCHMARK(BM_DeflateResetStream);

// What a publish pays once per batch with compressed subscribers.
void BM_MessageCompressedFrames(benchmark::State& state) {
    std::vector<std::shared_ptr<const std::string>> shared;
    for (const auto& b : batches()) shared.push_back(std::make_shared<const std::string>(b));
    for (auto _ : state) {
        for (const auto& b : shared) {
            auto msg = metricfeed::websocket::makeMessage(b);
            benchmark::DoNotOptimize(msg->compressedFrames().wire.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * totalBytes()));
}
BENCHMARK(BM_MessageCompressedFrames);

}  // namespace

BENCHMARK_MAIN();
