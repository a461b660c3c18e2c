// Per-request CPU cost of the HTTP layer's pure parts: scanning and parsing
// a typical request head, and writing a small answer's head.
#include <benchmark/benchmark.h>

#include <string>

#include "http/request_parser.hpp"
#include "http/response_head.hpp"
#include "http/uri.hpp"

namespace {

// The head ends with its blank line and no body follows; the Content-Length is only a header to
// parse.
const std::string kHead =
    "POST /api/metrics HTTP/1.1\r\nHost: localhost:7777\r\nUser-Agent: collectd/5.12.0\r\n"
    "Accept: */*\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n";

// The request, info and strings are reused across iterations, while the scanner starts afresh. The
// scan has to come first, because parseHead takes the head's length from the scanner, and
// cleanPath then works on the path that parseHead filled in.
void BM_ParseHead(benchmark::State& state) {
    metricfeed::http::Request request;
    metricfeed::http::HeadInfo info;
    std::string scratch, cleaned, buffer = kHead;
    for (auto _ : state) {
        metricfeed::http::HeadScanner scanner;
        benchmark::DoNotOptimize(scanner.scan(buffer.data(), buffer.size()));
        benchmark::DoNotOptimize(
            metricfeed::http::parseHead(buffer.data(), scanner.length(), request, info, scratch));
        metricfeed::http::cleanPath(request.path, cleaned);
        benchmark::DoNotOptimize(cleaned.data());
    }
    // Counts the whole head per iteration, which lets the library report bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseHead);

// Headers and output are cleared rather than rebuilt, so their setup stays outside the loop;
// setting the two headers is measured together with writing the head.
void BM_WriteAnswerHead(benchmark::State& state) {
    metricfeed::http::ResponseHeaders headers;
    std::string out;
    for (auto _ : state) {
        headers.clear();
        headers.set("Content-Type", "text/plain; charset=utf-8");
        headers.set("X-Content-Type-Options", "nosniff");
        metricfeed::http::AnswerState answer;
        answer.status = 404;
        metricfeed::http::AnswerFacts facts;
        facts.handlerDone = true;
        out.clear();
        metricfeed::http::writeAnswerHead(out, headers, facts, answer, "404 page not found\n");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_WriteAnswerHead);

}  // namespace

BENCHMARK_MAIN();
