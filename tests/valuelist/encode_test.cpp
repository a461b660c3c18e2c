// Writing batches built in code, and the records that break the invariants.
#include <gtest/gtest.h>

#include <limits>

#include "valuelist/codec_check.hpp"
#include "valuelist/valuelist.hpp"

namespace metricfeed::valuelist {
namespace {

// Out starts with text of its own, so each expected string also shows that encodeBatch appends. A
// failure comes back as the error and out joined, which no expected text matches, so the mismatch
// prints both.
std::string encoded(const Batch& batch) {
    std::string out = "prefix:";
    std::string error;
    if (!encodeBatch(batch, out, error)) return "error: " + error + " / " + out;
    return out;
}

// present has to be set by hand: a default Batch counts as absent and is written as null.
Batch withRecord(ValueListRecord record) {
    Batch batch;
    batch.present = true;
    batch.entries.emplace_back(std::move(record));
    return batch;
}

TEST(ValuelistEncode, AbsentAndEmptyBatchesAppendToOut) {
    EXPECT_EQ(encoded(Batch{}), "prefix:null");
    Batch empty;
    empty.present = true;
    EXPECT_EQ(encoded(empty), "prefix:[]");
}

TEST(ValuelistEncode, RecordBuiltInCode) {
    ValueListRecord r;
    r.identifier = {"h\xFF", "p", "", "t\xE2\x80\xA8", "ti"};
    r.values = {DataSourceValue::makeGauge(std::numeric_limits<double>::quiet_NaN()),
                DataSourceValue::makeDerive(-5), DataSourceValue::makeCounter(~std::uint64_t{0})};
    r.dsnames = std::vector<std::string>{"a", "b", "c"};
    // 17179869184 is 2^34, so the seconds wrap to 0 and only the half second is left, written as
    // 0.500. The sum still fits in 64 bits.
    r.time = 17179869184ull * 1'000'000'000ull + 500'000'000ull;  // seconds keep their low 34 bits
    // One nanosecond is lost in the three decimals and gives 0.000.
    r.interval = 1;
    r.meta["x"] = MetaValue{std::numeric_limits<double>::quiet_NaN()};
    r.meta["y"] = MetaValue{1e-7};
    EXPECT_EQ(
        encoded(withRecord(r)),
        R"(prefix:[{"values":[null,-5,18446744073709551615],"dstypes":["gauge","derive","counter"],)"
        R"("dsnames":["a","b","c"],"time":0.500,"interval":0.000,"host":"h\ufffd","plugin":"p",)"
        R"("type":"t\u2028","type_instance":"ti","meta":{"x":null,"y":1e-7}}])");
}

// The writer gathers bytes in a buffer of its own: texts of every length,
// short and far longer than that buffer, must come out whole and in order,
// whether the batch's texts need escapes or not.
TEST(ValuelistEncode, LongBatchesComeOutWhole) {
    for (const bool escapes : {false, true}) {
        SCOPED_TRACE(escapes);
        Batch batch;
        batch.present = true;
        std::string expected = "[";
        for (std::size_t k = 0; k < 160; ++k) {
            const bool escaped = escapes && k % 3 == 0;
            ValueListRecord r;
            // Hosts grow by one byte per record up to 149, then jump to between 5550 and 5883
            // bytes, so that record ends fall at many different offsets.
            r.identifier.host = std::string(k < 150 ? k : k * 37, static_cast<char>('a' + k % 26));
            r.identifier.plugin = escaped ? "p<" : "p";
            // dsnames stays unset here, and the writer then names the single value "value".
            r.values = {DataSourceValue::makeDerive(static_cast<std::int64_t>(k))};
            if (k != 0) expected += ',';
            expected += R"({"values":[)" + std::to_string(k) +
                        R"(],"dstypes":["derive"],"dsnames":["value"],"time":0.000,)"
                        R"("interval":0.000,"host":")" +
                        r.identifier.host + R"(","plugin":")" + (escaped ? R"(p\u003c)" : "p") +
                        R"(","type":""})";
            batch.entries.emplace_back(std::move(r));
            // A null entry follows records 0, 7, 14 and so on. A record always stands before it,
            // so its comma needs no check.
            if (k % 7 == 0) {
                batch.entries.emplace_back();
                expected += ",null";
            }
        }
        expected += ']';
        EXPECT_EQ(encoded(batch), "prefix:" + expected);
        // Read back, the decoder writes the same bytes from its own storage.
        EXPECT_EQ(testing::decodeChecked(expected), expected);
    }
}

TEST(ValuelistEncode, RecordsBreakingTheInvariantsFailAndLeaveOutAlone) {
    ValueListRecord names;
    names.values = {DataSourceValue::makeDerive(1)};
    names.dsnames = std::vector<std::string>{"a", "b"};

    ValueListRecord kind;
    kind.values = {DataSourceValue::makeDerive(1)};
    // The kind is overwritten after the value is made, since makeDerive sets a valid one.
    kind.values[0].kind = static_cast<DataSourceValue::Kind>(9);

    ValueListRecord infiniteGauge;
    // Unlike NaN, which is written as null, an infinite number makes the whole batch fail.
    infiniteGauge.values = {DataSourceValue::makeGauge(std::numeric_limits<double>::infinity())};

    ValueListRecord infiniteMeta;
    infiniteMeta.meta["m"] = MetaValue{-std::numeric_limits<double>::infinity()};

    for (const ValueListRecord* r : {&names, &kind, &infiniteGauge, &infiniteMeta}) {
        Batch batch = withRecord(*r);
        // The valid null entry comes before the bad record, so an encoder that appended while it
        // went along would leave more than "kept" in out.
        batch.entries.insert(batch.entries.begin(), std::nullopt);
        std::string out = "kept";
        std::string error;
        EXPECT_FALSE(encodeBatch(batch, out, error));
        EXPECT_EQ(out, "kept");
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace metricfeed::valuelist
