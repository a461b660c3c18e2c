// Real collectd bodies, piecewise feeding and the reader's explicit stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "valuelist/codec_check.hpp"

namespace metricfeed::valuelist {
namespace {

using testing::decodeChecked;
using testing::outcome;

// The bodies of a fixture folder that these tests read: a few of the
// captured run (first, last and some between), all of the null gauges.
std::vector<std::filesystem::path> fixtureBodies(const std::string& folder) {
    const std::filesystem::path dir = std::string(METRICFEED_VALUELIST_FIXTURES) + "/" + folder;
    std::vector<std::filesystem::path> paths;
    if (folder == "collectd") {
        for (const char* name : {"batch-001", "batch-028", "batch-123", "batch-222", "batch-450"})
            paths.push_back(dir / (std::string(name) + ".json"));
        return paths;
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".json") paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(ValuelistRealBodies, DecodeAndReachAFixedPoint) {
    auto paths = fixtureBodies("collectd");
    const auto nan = fixtureBodies("collectd-nan");
    paths.insert(paths.end(), nan.begin(), nan.end());
    ASSERT_EQ(paths.size(), 8u);
    for (const auto& path : paths) {
        SCOPED_TRACE(path.filename().string());
        const std::string written = decodeChecked(readFile(path));
        ASSERT_EQ(written.rfind("[{\"values\":", 0), 0u) << written.substr(0, 200);
        EXPECT_EQ(outcome({written}), written);
    }
}

TEST(ValuelistRealBodies, NullGaugesComeOutAsNull) {
    for (const auto& path : fixtureBodies("collectd-nan")) {
        SCOPED_TRACE(path.filename().string());
        const std::string body = readFile(path);
        const std::string written = outcome({body});
        const std::size_t nulls = count(body, "\"values\":[null]");
        EXPECT_GT(nulls, 0u);
        EXPECT_EQ(count(written, "\"values\":[null],\"dstypes\":[\"gauge\"]"), nulls);
        EXPECT_EQ(count(written, "null"), nulls);
    }
}

TEST(ValuelistRealBodies, EveryCutOfOneBodyGivesTheSameBatch) {
    const std::string body = readFile(fixtureBodies("collectd").front());
    const std::string whole = outcome({body});
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        ASSERT_EQ(
            outcome({std::string_view(body).substr(0, cut), std::string_view(body).substr(cut)}),
            whole)
            << "cut at " << cut;
    }
}

// A body fed whole has its records of the usual shape read by the record
// reader, which hands over to the scanner at the first token it does not
// take; fed byte by byte it is read by the scanner's steps. A token put at
// each place of a record must give the same outcome both ways, and also with
// the body cut right before it.
TEST(ValuelistFeeding, AnyTokenAtAnyPlaceOfTheUsualShapeGivesTheSameOutcome) {
    const std::string record =
        R"({"values":[null,1.5,-3],"dstypes":["gauge","gauge","derive"],"dsnames":["a","b","c"],)"
        R"("time":1797305722.688,"interval":10.000,"host":"h","plugin":"p","plugin_instance":"pi",)"
        R"("type":"t","type_instance":"ti","meta":{"k":"v","n":-2}})";
    const std::string inserts[] = {" ",   "x", "}",     "]",     ",", "\"",
                                   "\\n", "1", "true,", "null,", "{}"};
    for (std::size_t at = 0; at <= record.size(); ++at) {
        for (const std::string& insert : inserts) {
            const std::string second = record.substr(0, at) + insert + record.substr(at);
            const std::string body = "[" + record + "," + second + "]";
            const std::string_view view(body);
            const std::size_t cut = record.size() + 2 + at;
            std::vector<std::string_view> bytes;
            for (std::size_t k = 0; k < body.size(); ++k) bytes.push_back(view.substr(k, 1));
            const std::string whole = outcome({view});
            ASSERT_EQ(outcome(bytes), whole) << body;
            ASSERT_EQ(outcome({view.substr(0, cut), view.substr(cut)}), whole) << body;
        }
    }
}

TEST(ValuelistFeeding, StopsAtTheEndOfTheFirstValue) {
    BatchDecoder decoder;
    EXPECT_EQ(decoder.feed("[nu"), BatchDecoder::Status::needMore);
    std::string out = "kept";
    std::string error;
    EXPECT_FALSE(decoder.encode(out, error)) << "a batch not yet read";
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(decoder.entryCount(), 0u);
    EXPECT_EQ(decoder.feed("ll] and then {{{ anything"), BatchDecoder::Status::done);
    EXPECT_EQ(decoder.feed("\x01\x02"), BatchDecoder::Status::done);
    EXPECT_EQ(decoder.finish(), BatchDecoder::Status::done);
    EXPECT_TRUE(decoder.encode(out, error));
    EXPECT_EQ(out, "kept[null]");
    EXPECT_EQ(decoder.entryCount(), 1u);
    const Batch batch = decoder.take();
    EXPECT_TRUE(batch.present);
    ASSERT_EQ(batch.entries.size(), 1u);
    EXPECT_FALSE(batch.entries[0].has_value());
}

TEST(ValuelistFeeding, FailureIsFinal) {
    BatchDecoder decoder;
    EXPECT_EQ(decoder.feed("[1,"), BatchDecoder::Status::needMore);
    EXPECT_EQ(decoder.feed("x]"), BatchDecoder::Status::failed);
    const std::string error = decoder.error();
    EXPECT_EQ(decoder.feed("]"), BatchDecoder::Status::failed);
    EXPECT_EQ(decoder.finish(), BatchDecoder::Status::failed);
    EXPECT_EQ(decoder.error(), error);
    EXPECT_FALSE(decoder.take().present);
}

TEST(ValuelistFeeding, TopLevelNumberEndsWithTheInputOrTheNextByte) {
    BatchDecoder open;
    EXPECT_EQ(open.feed("12"), BatchDecoder::Status::needMore);
    EXPECT_EQ(open.feed("3"), BatchDecoder::Status::needMore);
    EXPECT_EQ(open.finish(), BatchDecoder::Status::failed);
    EXPECT_EQ(open.error(), "cannot read number as batch (want array or null)");

    BatchDecoder closed;
    EXPECT_EQ(closed.feed("123 "), BatchDecoder::Status::failed);
}

TEST(ValuelistFeeding, DecodeBatchLeavesNothingOnFailure) {
    Batch batch;
    batch.present = true;
    batch.entries.emplace_back();
    std::string error;
    EXPECT_FALSE(decodeBatch(R"([{},{"host":1}])", batch, error));
    EXPECT_FALSE(batch.present);
    EXPECT_TRUE(batch.entries.empty());
    EXPECT_FALSE(error.empty());
}

// A decoder's storage serves the next one: whatever state a decoder is left
// in, one made after it reads a body as a fresh one would.
TEST(ValuelistFeeding, ADecoderLeftInAnyStateLeavesNothingToTheNext) {
    const std::string body =
        R"([{"values":[1.5,null],"dstypes":["gauge","gauge"],"dsnames":["x","\u00e9"],)"
        R"("time":10,"interval":1,"host":"h","plugin":"p","meta":{"k":"v","i":-3}},null])";
    const std::string expected =
        R"([{"values":[1.5,null],"dstypes":["gauge","gauge"],"dsnames":["x",")"
        "\xC3\xA9"
        R"("],"time":10.000,"interval":1.000,"host":"h","plugin":"p","type":"",)"
        R"("meta":{"i":-3,"k":"v"}},null])";
    const std::string huge = R"([{"host":")" + std::string(1 << 20, 'h') + R"("}])";
    const std::vector<std::string> leftBehind = {
        R"([{"host":"ab)",                         // inside a string
        R"([{"host":"a\u00)",                      // inside a \u escape
        R"([{"host":"\ud83d)",                     // a high surrogate waiting for its pair
        "[{\"host\":\"\xE2\x82",                   // an incomplete UTF-8 sequence
        R"([{"time":[1,{"a":)",                    // a value whose raw text is being kept
        R"([{"values":[1,2],"dstypes":["gauge")",  // a list half read
        R"([{"meta":{"z":1,"y":2)",                // metadata half read
        R"([{"values":[-1.5e)",                    // inside a number
        R"([tru)",                                 // inside a literal
        R"([{"host":1,"x":[[[[)",                  // a fault of meaning and open containers
        R"([{"host":"h"} x)",                      // failed on syntax
        R"([{"values":[1],"dstypes":["gauge"],"time":"x"}])",  // failed on meaning
        huge,  // done, with more storage than is kept
    };
    for (const std::string& prefix : leftBehind) {
        SCOPED_TRACE(prefix.substr(0, 60));
        {
            BatchDecoder first;
            first.feed(prefix);
        }
        EXPECT_EQ(outcome({body}), expected);
        BatchDecoder second;
        EXPECT_EQ(second.feed("[1] "), BatchDecoder::Status::failed);
        EXPECT_EQ(second.error(), "cannot read number as batch element 0 (want object or null)");
    }
}

// Reading the deepest accepted nesting must not need a deep thread stack.
TEST(ValuelistFeeding, DeepNestingRunsOnASmallStack) {
    struct Job {
        std::string body = "[{\"deep\":" + std::string(9998, '[') + std::string(9998, ']') + "}]";
        std::string result;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      auto* j = static_cast<Job*>(arg);
                      j->result = outcome({j->body});
                      return nullptr;
                  },
                  &job),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.result.rfind("[{\"values\":[]", 0), 0u) << job.result.substr(0, 100);
}

}  // namespace
}  // namespace metricfeed::valuelist
