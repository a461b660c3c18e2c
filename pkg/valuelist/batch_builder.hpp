#pragma once
// Turns the events of the JSON scanner into a batch of value lists and finds
// the faults of meaning (wrong types, bad numbers, bad kind words). It keeps
// only the first fault; the scanner goes on checking the syntax to the end of
// the value, because a syntax fault anywhere wins over a fault of meaning.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "valuelist/field_key.hpp"
#include "valuelist/json_scanner.hpp"
#include "valuelist/model.hpp"

namespace metricfeed::valuelist {

class BatchBuilder final : public JsonSink {
  public:
    /// A fault of meaning was found; error() tells it.
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    /// The batch read so far (complete once the scanner completed without fault).
    Batch take() { return std::move(batch_); }

    void beginObject() override;
    void endObject() override;
    void beginArray() override;
    void endArray() override;
    bool key(std::string_view key) override;
    void string(std::string_view value) override;
    void number(std::string_view text) override;
    void literal(bool isNull, bool value) override;
    void raw(std::string_view text) override;

  private:
    /// Where the next value stands.
    enum class Context : std::uint8_t { top, batch, record, list, meta };
    /// A value whose raw text completes its fault.
    enum class Pending : std::uint8_t { none, time, interval, meta };

    using Span = std::pair<std::size_t, std::size_t>;  // offset and length in Draft::texts

    /// The value list being read.
    struct Draft {
        std::string texts;  ///< value texts and kind words, back to back
        std::vector<Span> values;
        std::vector<Span> types;
        std::vector<std::string> names;
        bool namesGiven = false;
        std::uint64_t time = 0;
        std::uint64_t interval = 0;
        SeriesIdentifier identifier;
        MetaMap meta;
        std::string typeFault;  ///< the first wrong-typed member, reported at the end
    };

    bool ignoring() const { return failed_ || skip_ != 0; }
    void beginContainer(bool object);
    void wrongType(std::string_view found);
    void fail(std::string message);
    void finishRecord();
    bool convertValues(ValueListRecord& record);
    void timeNumber(std::string_view text);
    void metaNumber(std::string_view text);
    std::string* identifierField();

    Batch batch_;
    Draft draft_;
    Context context_ = Context::top;
    Field field_ = Field::none;      ///< the current member of the record
    Field listField_ = Field::none;  ///< the list being read (values, dstypes or dsnames)
    std::size_t listIndex_ = 0;
    std::string metaKey_;
    std::size_t skip_ = 0;  ///< containers open inside a value that is skipped
    Pending pending_ = Pending::none;
    bool failed_ = false;
    std::string error_;
};

}  // namespace metricfeed::valuelist
