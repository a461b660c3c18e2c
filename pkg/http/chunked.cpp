/*
 * Turns the received bytes of a chunked body into views of chunk data, one run per call. The state
 * runs from size to data to data_end and back to size until a zero size leads to trailer and then
 * done. Between calls the decoder keeps only counters and its state, no view of the input, so
 * Connection::read can copy it to look ahead. The caller must skip the consumed bytes and pass the
 * rest again with more behind them.
 */
#include "http/chunked.hpp"

#include "http/errors.hpp"
#include "text/ascii.hpp"

namespace metricfeed::http {
namespace {

// A chunk-size line, or one trailer field line, longer than this is refused.
constexpr std::size_t kMaxLine = 4096;
// Framing may exceed the data it carries by this much before the body is
// refused (a sender of one-byte chunks with long extensions).
constexpr std::int64_t kMaxOverhead = 16 * 1024;
// Trailer fields are read and dropped; a section this long is refused.
constexpr std::size_t kMaxTrailer = 4096;

}  // namespace

// The failed state sticks: every later next() returns this same error and consumes nothing.
ChunkedDecoder::Step ChunkedDecoder::fail(std::error_code ec, std::size_t consumed) {
    state_ = State::failed;
    error_ = ec;
    return {Kind::failed, consumed, {}, ec};
}

ChunkedDecoder::Step ChunkedDecoder::next(std::string_view input) {
    std::size_t used = 0;
    while (true) {
        std::string_view rest = input.substr(used);
        switch (state_) {
            case State::failed:
                return {Kind::failed, used, {}, error_};
            case State::done:
                return {Kind::done, used, {}, {}};
            case State::data: {
                if (rest.empty()) return {Kind::need_more, used, {}, {}};
                std::size_t n = rest.size();
                // With 5 bytes left and 8 received, 5 are handed out and the next call starts at
                // the line end.
                if (n > remaining_) n = static_cast<std::size_t>(remaining_);
                remaining_ -= n;
                if (remaining_ == 0) state_ = State::data_end;
                return {Kind::data, used + n, rest.substr(0, n), {}};
            }
            case State::data_end: {
                if (rest.size() < 2) {
                    // A lone '\r' is not consumed, so it must be passed in again together with its
                    // '\n'.
                    if (rest.empty() || rest[0] == '\r') return {Kind::need_more, used, {}, {}};
                    return fail(BodyError::malformed_chunked, used);
                }
                if (rest[0] != '\r' || rest[1] != '\n')
                    return fail(BodyError::malformed_chunked, used);
                used += 2;
                state_ = State::size;
                continue;
            }
            case State::size:
            case State::trailer:
                break;
        }
        const std::size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) {
            // Without this limit, a line that never ends would ask for more input forever.
            if (rest.size() >= kMaxLine) return fail(BodyError::chunk_line_too_long, used);
            return {Kind::need_more, used, {}, {}};
        }
        if (nl + 1 >= kMaxLine) return fail(BodyError::chunk_line_too_long, used);
        std::string_view line = rest.substr(0, nl);
        used += nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (state_ == State::trailer) {
            if (line.empty()) {
                state_ = State::done;
                continue;
            }
            trailerBytes_ += nl + 1;
            if (trailerBytes_ > kMaxTrailer || line.find(':') == std::string_view::npos ||
                line[0] == ' ' || line[0] == '\t')
                return fail(BodyError::bad_trailer, used);
            continue;
        }

        // chunk-size [ chunk-ext ]
        overhead_ += static_cast<std::int64_t>(nl + 1) + 2;
        if (std::size_t semi = line.find(';'); semi != std::string_view::npos)
            line = line.substr(0, semi);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.empty()) return fail(BodyError::empty_chunk_length, used);
        std::uint64_t size = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            int v = text::hexValue(line[i]);
            if (v < 0) return fail(BodyError::bad_chunk_length, used);
            // Sixteen hex digits fill the 64 bits; a seventeenth is refused even after leading
            // zeros.
            if (i == 16) return fail(BodyError::chunk_length_too_large, used);
            size = (size << 4) | static_cast<std::uint64_t>(v);
        }
        // The cap keeps the signed arithmetic below from overflowing on a huge size. One-byte
        // chunks with 100-byte size lines add 100 + 2 - 18 = 84 each, so the 196th passes 16384
        // and fails.
        const std::uint64_t credit = size > (1u << 30) ? (1u << 30) : size;
        overhead_ -= 16 + 2 * static_cast<std::int64_t>(credit);
        if (overhead_ < 0) overhead_ = 0;
        if (overhead_ > kMaxOverhead) return fail(BodyError::too_much_non_data, used);
        if (size == 0) {
            // No data_end follows a zero size: in "0\r\n\r\n" the second line end is the empty
            // trailer line that ends the body.
            state_ = State::trailer;
        } else {
            remaining_ = size;
            state_ = State::data;
        }
    }
}

}  // namespace metricfeed::http
