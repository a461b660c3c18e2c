// Fuzz target: a request head and a chunked body from arbitrary bytes. The
// head is scanned as it would arrive in pieces and must end the same way
// whatever the pieces; a parsed path must clean to a fixed point; the body
// decoded in pieces of two sizes must give the same bytes and outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/chunked.hpp"
#include "http/request_parser.hpp"
#include "http/uri.hpp"

namespace {

using metricfeed::http::ChunkedDecoder;
using metricfeed::http::HeadScanner;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Decoded {
    std::string data;
    int end = 0;  // 0 need more, 1 done, 2 failed
    std::size_t consumed = 0;
};

Decoded decodeInPieces(std::string_view input, std::size_t step) {
    ChunkedDecoder decoder;
    Decoded out;
    std::string pending;
    std::size_t fed = 0;
    while (true) {
        const auto s = decoder.next(pending);
        check(s.consumed <= pending.size());
        if (s.kind == ChunkedDecoder::Kind::data) {
            check(!s.data.empty());
            out.data += s.data;
        }
        pending.erase(0, s.consumed);
        out.consumed += s.consumed;
        if (s.kind == ChunkedDecoder::Kind::done) return out.end = 1, out;
        if (s.kind == ChunkedDecoder::Kind::failed) return out.end = 2, out;
        if (s.kind == ChunkedDecoder::Kind::need_more) {
            if (fed == input.size()) return out;
            const std::size_t n = std::min(step, input.size() - fed);
            pending.append(input.substr(fed, n));
            fed += n;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 16;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

    // The head, whole and in pieces.
    HeadScanner whole, pieces;
    const auto wholeStatus = whole.scan(input.data(), input.size());
    auto status = HeadScanner::Status::need_more;
    for (std::size_t n = step; status == HeadScanner::Status::need_more; n += step) {
        status = pieces.scan(input.data(), std::min(n, input.size()));
        if (n >= input.size()) break;
    }
    check(status == wholeStatus);
    std::size_t bodyStart = 0;
    if (status == HeadScanner::Status::complete) {
        check(whole.length() == pieces.length() && whole.length() <= input.size());
        bodyStart = whole.length();
        metricfeed::http::Request request;
        metricfeed::http::HeadInfo info;
        std::string scratch, cleaned, again, location, link;
        const auto error =
            metricfeed::http::parseHead(input.data(), bodyStart, request, info, scratch);
        if (error == metricfeed::http::RequestError::none) {
            metricfeed::http::cleanPath(request.path, cleaned);
            check(!cleaned.empty() && cleaned[0] == '/');
            metricfeed::http::cleanPath(cleaned, again);
            check(again == cleaned);
            metricfeed::http::redirectTarget(cleaned, request.query, location, link);
            for (unsigned char c : location) check(c < 0x80);
        }
    }

    // The rest as a chunked body.
    const std::string_view body = std::string_view(input).substr(bodyStart);
    const Decoded a = decodeInPieces(body, step);
    const Decoded b = decodeInPieces(body, body.size() + 1);
    check(a.end == b.end && a.data == b.data);
    if (a.end != 2) check(a.consumed == b.consumed);
    return 0;
}
