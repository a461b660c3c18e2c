// The index of the batch bytes that the decoder's encode() writes along.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "valuelist/varied_batches.hpp"

namespace metricfeed::valuelist {
namespace {

using testing::encoded;
using testing::variedBatch;

BatchDecoder decoded(std::string_view body) {
    BatchDecoder decoder;
    BatchDecoder::Status status = decoder.feed(body);
    if (status == BatchDecoder::Status::needMore) status = decoder.finish();
    EXPECT_EQ(status, BatchDecoder::Status::done) << decoder.error();
    return decoder;
}

// Each span is the entry's own text: the batch of that entry alone is it in
// brackets. Spans follow each other with one comma between, inside the
// brackets, and their places count from the start of the batch bytes even
// when out held something before.
TEST(ValuelistBatchIndex, SpansAreTheEntriesTextsInOrder) {
    for (const char* name : {"batch-001", "batch-222", "batch-450"}) {
        SCOPED_TRACE(name);
        const Batch batch = variedBatch("collectd", name);
        const std::string body = encoded(batch);
        const BatchDecoder decoder = decoded(body);

        std::string out = "kept:";
        std::string error;
        BatchIndex index(3);  // replaced, not added to
        ASSERT_TRUE(decoder.encode(out, error, &index)) << error;
        ASSERT_EQ(out, "kept:" + body);
        const std::string_view bytes = std::string_view(out).substr(5);

        ASSERT_EQ(index.size(), batch.entries.size());
        std::size_t expectedBegin = 1;
        for (std::size_t k = 0; k < index.size(); ++k) {
            SCOPED_TRACE(k);
            const EntrySpan& span = index[k];
            EXPECT_EQ(span.begin, expectedBegin);
            ASSERT_LE(span.begin, span.end);
            ASSERT_LE(span.end, bytes.size());
            EXPECT_EQ(bytes[span.end], k + 1 == index.size() ? ']' : ',');
            expectedBegin = span.end + 1;

            const std::string alone =
                "[" + std::string(bytes.substr(span.begin, span.end - span.begin)) + "]";
            EXPECT_EQ(alone, encoded(Batch{true, {batch.entries[k]}}));
            EXPECT_EQ(span.present, batch.entries[k].has_value());
            if (batch.entries[k]) {
                EXPECT_EQ(span.host, batch.entries[k]->identifier.host);
                EXPECT_EQ(span.plugin, batch.entries[k]->identifier.plugin);
            } else {
                EXPECT_EQ(span.host, "");
                EXPECT_EQ(span.plugin, "");
            }
        }
        EXPECT_EQ(expectedBegin, bytes.size());
    }
}

// The null batch and the empty one have no entries; a decoder without a
// batch writes nothing and leaves the index empty.
TEST(ValuelistBatchIndex, BatchesWithoutEntries) {
    for (const std::string_view body : {"null", "[]", " [ ] "}) {
        SCOPED_TRACE(body);
        const BatchDecoder decoder = decoded(body);
        std::string out;
        std::string error;
        BatchIndex index(2);
        ASSERT_TRUE(decoder.encode(out, error, &index)) << error;
        EXPECT_EQ(out, body == "null" ? "null" : "[]");
        EXPECT_TRUE(index.empty());
    }
    BatchDecoder unfinished;
    ASSERT_EQ(unfinished.feed("[{"), BatchDecoder::Status::needMore);
    std::string out;
    std::string error;
    BatchIndex index(2);
    EXPECT_FALSE(unfinished.encode(out, error, &index));
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(out, "");
}

// Texts that need escapes are indexed decoded, as the value list holds them.
TEST(ValuelistBatchIndex, NamesAreTheDecodedTexts) {
    const BatchDecoder decoder = decoded(
        R"([null,{"values":[1],"dstypes":["gauge"],"host":"a\"\u003cb\\","plugin":"\u00e9t\u00e9"}])");
    std::string out;
    std::string error;
    BatchIndex index;
    ASSERT_TRUE(decoder.encode(out, error, &index)) << error;
    ASSERT_EQ(index.size(), 2u);
    EXPECT_FALSE(index[0].present);
    EXPECT_EQ(out.substr(index[0].begin, index[0].end - index[0].begin), "null");
    EXPECT_TRUE(index[1].present);
    EXPECT_EQ(index[1].host, "a\"<b\\");
    EXPECT_EQ(index[1].plugin, "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(out.substr(index[1].begin, index[1].end - index[1].begin + 1),
              out.substr(6, out.size() - 6));
}

}  // namespace
}  // namespace metricfeed::valuelist
