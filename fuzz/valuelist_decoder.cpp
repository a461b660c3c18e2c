// Feeds the input to the batch decoder in pieces whose sizes follow from the
// first byte, and checks that:
// - the pieces give the same outcome as the whole input;
// - the decoder writes the same bytes from its own storage as from the model;
// - every decoded batch encodes, as valid UTF-8;
// - the batch bytes decode again and encode to the same bytes.
// Two written forms do not read back as they were written, by the rules of
// the format: counters from 2^63 on (written unsigned, read as signed 64-bit
// integers and so out of range) and metadata doubles of -0 (written -0, read
// back as the integer 0). Batches holding them skip the last check, or its
// byte comparison.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text/utf8.hpp"
#include "valuelist/valuelist.hpp"

namespace {

using metricfeed::valuelist::Batch;
using metricfeed::valuelist::BatchDecoder;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Readback {
    bool readable = true;  ///< no counter from 2^63 on
    bool stable = true;    ///< no metadata double of -0
};

Readback readback(const Batch& batch) {
    Readback r;
    for (const auto& entry : batch.entries) {
        if (!entry) continue;
        for (const auto& v : entry->values) {
            if (v.kind == metricfeed::valuelist::DataSourceValue::Kind::counter &&
                v.counter >> 63 != 0) {
                r.readable = false;
            }
        }
        for (const auto& [key, m] : entry->meta) {
            const double* d = std::get_if<double>(&m.value);
            if (d != nullptr && *d == 0 && std::signbit(*d)) r.stable = false;
        }
    }
    return r;
}

// "error: ..." or the batch bytes.
std::string decodeInPieces(std::string_view input, std::uint32_t seed) {
    BatchDecoder decoder;
    BatchDecoder::Status status = BatchDecoder::Status::needMore;
    std::uint32_t state = seed * 2654435761u + 1;
    const std::uint32_t maxPiece = (seed & 0x0F) == 0 ? 1 : (seed & 0x0F) * 7;
    while (!input.empty() && status == BatchDecoder::Status::needMore) {
        state = state * 1103515245u + 12345u;
        const std::size_t len = std::min<std::size_t>(input.size(), (state >> 16) % (maxPiece + 1));
        status = decoder.feed(input.substr(0, len));
        input.remove_prefix(len);
    }
    if (status == BatchDecoder::Status::needMore) status = decoder.finish();
    if (status == BatchDecoder::Status::failed) {
        check(!decoder.error().empty());
        return "error: " + decoder.error();
    }
    std::string out;
    std::string error;
    check(encodeBatch(decoder.take(), out, error));
    // The intake writes from the decoder's storage: the same bytes and count.
    std::string direct;
    check(decoder.encode(direct, error));
    check(direct == out);
    const Batch batch = decoder.take();
    check(decoder.entryCount() == batch.entries.size());
    // With an index, the same bytes; each entry's span is its own text, the
    // spans following each other with one comma between, inside the brackets.
    std::string indexed;
    metricfeed::valuelist::BatchIndex index;
    check(decoder.encode(indexed, error, &index));
    check(indexed == out);
    check(index.size() == (batch.present ? batch.entries.size() : 0));
    std::size_t next = 1;
    for (std::size_t k = 0; k < index.size(); ++k) {
        const auto& span = index[k];
        const auto& entry = batch.entries[k];
        check(span.begin == next && span.begin <= span.end && span.end < out.size());
        check(out[span.end] == (k + 1 == index.size() ? ']' : ','));
        next = span.end + 1;
        check(span.present == entry.has_value());
        check(!entry ||
              (span.host == entry->identifier.host && span.plugin == entry->identifier.plugin));
        Batch alone{true, {entry}};
        std::string aloneBytes;
        check(encodeBatch(alone, aloneBytes, error));
        check(aloneBytes == "[" + out.substr(span.begin, span.end - span.begin) + "]");
    }
    check(index.empty() || next == out.size());
    return out;
}

std::string decodeWhole(std::string_view input, Readback& r) {
    Batch batch;
    std::string error;
    if (!metricfeed::valuelist::decodeBatch(input, batch, error)) return "error: " + error;
    r = readback(batch);
    std::string out;
    check(encodeBatch(batch, out, error));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    Readback r;
    const std::string whole = decodeWhole(input, r);
    const std::string pieces = decodeInPieces(input, data[0]);
    check(whole == pieces);
    if (whole.rfind("error: ", 0) == 0) return 0;
    check(metricfeed::text::utf8::valid(whole));
    if (!r.readable) return 0;
    Batch again;
    std::string error;
    check(metricfeed::valuelist::decodeBatch(whole, again, error));
    std::string rewritten;
    check(metricfeed::valuelist::encodeBatch(again, rewritten, error));
    check(!r.stable || rewritten == whole);
    return 0;
}
