/*
 * Feeds chunked bodies to a ChunkedDecoder in pieces of several sizes and compares the data,
 * error, end flag and byte count that come out. The helper decode plays the connection: it asks
 * the decoder for a step, drops the bytes that step consumed, and hands over more input only when
 * the decoder can't go on. The outcome of a body must not depend on where the pieces were cut.
 */
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/errors.hpp"

namespace metricfeed::http {
namespace {

struct Result {
    std::string data;
    std::error_code error;
    bool done = false;
    std::size_t consumed = 0;
};

// Decodes input as if it arrived in pieces of size step, keeping unconsumed
// bytes for the next call as a connection does.
Result decode(const std::string& input, std::size_t step) {
    ChunkedDecoder d;
    Result r;
    std::string pending;
    std::size_t fed = 0;
    while (true) {
        // The first call passes no bytes at all, so the decoder has to ask for more on empty input
        // instead of failing.
        auto s = d.next(pending);
        if (s.kind == ChunkedDecoder::Kind::data) r.data += s.data;
        pending.erase(0, s.consumed);
        r.consumed += s.consumed;
        if (s.kind == ChunkedDecoder::Kind::data) {
            continue;
        } else if (s.kind == ChunkedDecoder::Kind::done) {
            r.done = true;
            return r;
        } else if (s.kind == ChunkedDecoder::Kind::failed) {
            r.error = s.error;
            return r;
        } else {
            // Input that runs out before the body ends returns with neither done nor an error set.
            if (fed == input.size()) return r;
            // substr clamps at the end of input: with step 7, a 16-byte body arrives as 7, 7 and 2
            // bytes.
            pending += input.substr(fed, step);
            fed += std::min(step, input.size() - fed);
        }
    }
}

TEST(ChunkedDecoder, DecodesWhateverTheSplit) {
    struct Case {
        std::string input, data;
        std::error_code error;
    };
    const Case cases[] = {
        {"3\r\nabc\r\n0\r\n\r\n", "abc", {}},
        {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", {}},
        {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789", {}},
        {"3;ext=1;q=\"x\"\r\nabc\r\n0\r\n\r\n", "abc", {}},
        {"3  \r\nabc\r\n0\r\n\r\n", "abc", {}},
        {"3\nabc\r\n0\n\n", "abc", {}},
        {"3\r\nabc\r\n0\r\nTrailer: x\r\nMore: y\r\n\r\n", "abc", {}},
        {"0\r\n\r\n", "", {}},
        {"3\r\nabcX\r\n0\r\n\r\n", "abc", BodyError::malformed_chunked},
        {"3\r\nabc\n0\r\n\r\n", "abc", BodyError::malformed_chunked},
        {"x\r\n", "", BodyError::bad_chunk_length},
        {"-1\r\n", "", BodyError::bad_chunk_length},
        {"\r\n", "", BodyError::empty_chunk_length},
        {"11111111111111111\r\n", "", BodyError::chunk_length_too_large},
        {"0\r\nno colon\r\n\r\n", "", BodyError::bad_trailer},
        {std::string(5000, '1'), "", BodyError::chunk_line_too_long},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.input.size()}) {
            Result r = decode(c.input, step);
            EXPECT_EQ(r.data, c.data) << c.input << " step " << step;
            EXPECT_EQ(r.error, c.error) << c.input << " step " << step;
            EXPECT_EQ(r.done, !c.error) << c.input << " step " << step;
            // Where a failing decode stops is left open; only complete bodies must be consumed to
            // the last byte.
            if (!c.error) {
                EXPECT_EQ(r.consumed, c.input.size()) << c.input;
            }
        }
    }
}

TEST(ChunkedDecoder, StopsAtTheEndOfTheBody) {
    Result r = decode("1\r\na\r\n0\r\n\r\nGET / HTTP/1.1\r\n", 64);
    EXPECT_TRUE(r.done);
    // 3 bytes for the size line, 3 for the data line, 3 for the zero chunk and 2 for the blank
    // line make 11; the next request stays unconsumed.
    EXPECT_EQ(r.consumed, 11u);
}

TEST(ChunkedDecoder, RefusesFramingThatDwarfsTheData) {
    std::string input;
    // Each chunk takes 67 bytes to carry one byte of data, so 2000 of them bring 132000 bytes of
    // framing for 2000 of data.
    for (int i = 0; i < 2000; ++i) input += "1;" + std::string(60, 'e') + "\r\nx\r\n";
    Result r = decode(input + "0\r\n\r\n", input.size());
    EXPECT_EQ(r.error, BodyError::too_much_non_data);
}

}  // namespace
}  // namespace metricfeed::http
