// Decoding and encoding of real collectd bodies: the 450 bodies of the
// captured run in tests/fixtures/collectd, or those of the folder in
// METRICFEED_BENCH_BODIES.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "valuelist/json_scanner.hpp"
#include "valuelist/valuelist.hpp"

namespace {

using namespace metricfeed::valuelist;

const std::vector<std::string>& bodies() {
    static const std::vector<std::string> all = [] {
        std::filesystem::path folder = METRICFEED_BENCH_BODIES_DIR;
        if (const char* env = std::getenv("METRICFEED_BENCH_BODIES")) folder = env;
        return metricfeed::bench::loadBodies(folder);
    }();
    return all;
}

std::int64_t totalBytes() {
    std::int64_t n = 0;
    for (const auto& b : bodies()) n += static_cast<std::int64_t>(b.size());
    return n;
}

void report(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * totalBytes());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bodies().size()));
    state.counters["bodies"] = static_cast<double>(bodies().size());
}

void feedInPieces(BatchDecoder& decoder, const std::string& body, std::size_t piece) {
    for (std::size_t at = 0; at < body.size(); at += piece) {
        if (decoder.feed(std::string_view(body).substr(at, piece)) !=
            BatchDecoder::Status::needMore)
            break;
    }
    decoder.finish();
}

// Decodes every body, fed in pieces of piece bytes, and writes its batch
// bytes with write(decoder, out, error).
template <class Write>
void decodeAndWrite(benchmark::State& state, std::size_t piece, Write write) {
    std::string out;
    std::string error;
    for (auto _ : state) {
        for (const auto& body : bodies()) {
            out.clear();
            BatchDecoder decoder;
            feedInPieces(decoder, body, piece);
            write(decoder, out, error);
            benchmark::DoNotOptimize(out.data());
        }
    }
    report(state);
}

// The intake path as the handler runs it: decode the body as it arrives and
// write the batch bytes from the decoder.
void BM_DecodeEncode(benchmark::State& state) {
    decodeAndWrite(
        state, static_cast<std::size_t>(state.range(0)),
        [](BatchDecoder& d, std::string& out, std::string& error) { d.encode(out, error); });
}
BENCHMARK(BM_DecodeEncode)->Arg(1 << 30)->Arg(1448)->Arg(64);

// The same, noting each entry's place, host and plugin as it writes: what
// the relay does when some subscriber asked for a subset.
void BM_DecodeEncodeIndexed(benchmark::State& state) {
    decodeAndWrite(state, 1 << 30, [](BatchDecoder& d, std::string& out, std::string& error) {
        BatchIndex index;
        d.encode(out, error, &index);
        benchmark::DoNotOptimize(index.data());
    });
}
BENCHMARK(BM_DecodeEncodeIndexed);

// The same through the model: decode, take the batch, write it.
void BM_DecodeTakeEncode(benchmark::State& state) {
    decodeAndWrite(state, 1448, [](BatchDecoder& d, std::string& out, std::string& error) {
        encodeBatch(d.take(), out, error);
    });
}
BENCHMARK(BM_DecodeTakeEncode);

void BM_Decode(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& body : bodies()) {
            Batch batch;
            std::string error;
            benchmark::DoNotOptimize(decodeBatch(body, batch, error));
        }
    }
    report(state);
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
    std::vector<Batch> batches(bodies().size());
    std::string error;
    for (std::size_t k = 0; k < batches.size(); ++k) decodeBatch(bodies()[k], batches[k], error);
    std::string out;
    for (auto _ : state) {
        for (const auto& batch : batches) {
            out.clear();
            encodeBatch(batch, out, error);
            benchmark::DoNotOptimize(out.data());
        }
    }
    report(state);
}
BENCHMARK(BM_Encode);

class NullSink final : public JsonSink {
  public:
    void beginObject() override {}
    void endObject() override {}
    void beginArray() override {}
    void endArray() override {}
    bool key(std::string_view) override { return false; }
    void string(std::string_view) override {}
    void number(std::string_view) override {}
    void literal(bool, bool) override {}
    void raw(std::string_view) override {}
};

// The alternative to one pass: hold the body, check its syntax first, then decode.
void BM_DecodeEncodeTwoPass(benchmark::State& state) {
    std::string out;
    std::string error;
    for (auto _ : state) {
        for (const auto& body : bodies()) {
            NullSink sink;
            JsonScanner scanner(sink);
            if (scanner.feed(body) == JsonScanner::Status::needMore) scanner.finish();
            Batch batch;
            decodeBatch(body, batch, error);
            out.clear();
            encodeBatch(batch, out, error);
            benchmark::DoNotOptimize(out.data());
        }
    }
    report(state);
}
BENCHMARK(BM_DecodeEncodeTwoPass);

}  // namespace

BENCHMARK_MAIN();
