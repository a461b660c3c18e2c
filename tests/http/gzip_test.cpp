/*
 * Checks GzipWriter by decompressing its output with zlib's inflate, both as a whole stream and
 * flush by flush, and checks acceptsGzip against a table of Accept-Encoding values. The writer
 * appends to a string the caller owns, so the tests can join the output of many writes or look at
 * each one alone. A stream is complete only after finish.
 */
#include "http/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace metricfeed::http {
namespace {

std::string gunzip(const std::string& in) {
    // Zeroing the struct leaves the allocator pointers null, which makes zlib use its default
    // allocator.
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);  // gzip wrapper only
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    std::string result;
    int rc = Z_OK;
    // Truncated input ends the loop too: with no progress possible inflate returns Z_BUF_ERROR,
    // and the check on rc below fails.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        result.append(out.data(), out.size() - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    // inflate stops at the end of the first gzip member, so a writer that began a new member for
    // each piece would leave input over here.
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip trailer";
    inflateEnd(&z);
    return result;
}

TEST(GzipTest, PiecesMakeOneStreamOfTheWholeText) {
    std::string text;
    // The largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int.
    for (int i = 0; i < 200000; ++i) text += "{\"t\":" + std::to_string(i * 7919 % 100003) + "},";
    for (std::size_t piece : {std::size_t{1}, std::size_t{4093}, text.size()}) {
        GzipWriter gz;
        std::string out;
        for (std::size_t at = 0; at < text.size(); at += piece)
            gz.write(std::string_view(text).substr(at, piece), out);
        gz.finish(out);
        EXPECT_EQ(gunzip(out), text) << "pieces of " << piece;
        EXPECT_LT(out.size(), text.size() / 3);
    }
    // With nothing written, finish alone must still produce a valid stream that decodes to the
    // empty string.
    GzipWriter empty;
    std::string out;
    empty.finish(out);
    EXPECT_EQ(gunzip(out), "");
}

// What a written and flushed piece gives decodes to all the text so far,
// before the stream ends: a reader gets each piece of an answer as it is
// sent.
TEST(GzipTest, EachFlushedPieceDecodesAtOnce) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "[" + std::to_string(i * 31 % 977) + "],";
    GzipWriter gz;
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string decoded;
    std::string buffer(1 << 20, '\0');
    for (std::size_t at = 0; at < text.size(); at += 1000) {
        std::string out;
        gz.write(std::string_view(text).substr(at, 1000), out);
        gz.flush(out);
        ASSERT_FALSE(out.empty()) << "at " << at;
        z.next_in = reinterpret_cast<Bytef*>(out.data());
        z.avail_in = static_cast<uInt>(out.size());
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        // One call is enough because the 1 MiB buffer far exceeds a 1000-byte piece. The result
        // stays Z_OK, not Z_STREAM_END, as finish is never called.
        ASSERT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
        ASSERT_EQ(z.avail_in, 0u);
        decoded.append(buffer.data(), buffer.size() - z.avail_out);
        // The piece at 3000 must bring the total to 4000; the last piece may be shorter, hence the
        // min.
        ASSERT_EQ(decoded.size(), std::min(text.size(), at + 1000)) << "at " << at;
    }
    inflateEnd(&z);
    EXPECT_EQ(decoded, text);
}

TEST(GzipTest, AcceptEncodingWeights) {
    struct Case {
        // Each entry becomes a header field of its own: {"deflate", "gzip"} is two fields, {"gzip,
        // deflate, br"} is one field holding a list.
        std::vector<const char*> values;
        bool gzip;
    };
    const Case cases[] = {
        {{}, false},
        {{"gzip"}, true},
        {{"GZip"}, true},
        {{"x-gzip"}, true},
        {{"gzip, deflate, br"}, true},
        {{"br;q=1.0, gzip;q=0.8, *;q=0.1"}, true},
        {{"deflate", "gzip"}, true},
        {{"*"}, true},
        {{"identity"}, false},
        {{"deflate, br"}, false},
        {{"gzip;q=0"}, false},
        {{"gzip;q=0.000"}, false},
        {{"gzip; q=0.001"}, true},
        {{"*;q=0"}, false},
        {{"gzip;q=0, *"}, false},  // named with weight 0: refused, whatever "*" says
        {{"*, gzip;q=0"}, false},
        {{"gzip;q=2"}, false},  // not a weight
        {{"gzip;q=abc"}, false},
        {{"gzipped"}, false},
        {{""}, false},
    };
    for (const auto& c : cases) {
        Request r;
        std::string joined;
        for (const char* v : c.values) {
            r.fields.push_back({"Accept-Encoding", v});
            joined += std::string(v) + " | ";
        }
        EXPECT_EQ(acceptsGzip(r), c.gzip) << joined;
    }
}

}  // namespace
}  // namespace metricfeed::http
