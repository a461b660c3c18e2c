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
#include "valuelist/flat_batch.hpp"
#include "valuelist/json_scanner.hpp"

namespace metricfeed::valuelist {

class BatchBuilder final : public JsonSink {
  public:
    /// A fault of meaning was found; error() tells it.
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    /// The batch read so far (complete once the scanner completed without fault).
    const FlatBatch& batch() const { return batch_; }
    /// Back to the state of a new builder; storage up to keepBytes stays allocated.
    void reset(std::size_t keepBytes);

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
        std::vector<TextSpan> names;
        bool namesGiven = false;
        std::uint64_t time = 0;
        std::uint64_t interval = 0;
        TextSpan host;
        TextSpan plugin;
        TextSpan pluginInstance;
        TextSpan type;
        TextSpan typeInstance;
        std::size_t metaFrom = 0;  ///< the record's entries are the tail of batch_.meta
        std::string typeFault;     ///< the first wrong-typed member, reported at the end
    };

    bool ignoring() const { return failed_ || skip_ != 0; }
    [[gnu::noinline]] bool otherKey(std::string_view key);
    [[gnu::noinline]] void recordString();
    [[gnu::noinline]] void otherString(std::string_view value);
    void beginContainer(bool object);
    void wrongType(std::string_view found);
    void fail(std::string message);
    void finishRecord();
    bool convertValues();
    std::size_t settleMeta();
    template <typename Fill>
    void putMeta(FlatMeta::Kind kind, Fill fill);
    void timeNumber(std::string_view text);
    void metaNumber(std::string_view text);
    TextSpan* identifierField();

    FlatBatch batch_;
    Draft draft_;
    Context context_ = Context::top;
    Field field_ = Field::none;      ///< the current member of the record
    Field listField_ = Field::none;  ///< the list being read (values, dstypes or dsnames)
    std::size_t listIndex_ = 0;
    TextSpan metaKey_;
    std::size_t skip_ = 0;  ///< containers open inside a value that is skipped
    Pending pending_ = Pending::none;
    bool failed_ = false;
    std::string error_;
    /// The last text read for time or interval, and its value: collectd
    /// stamps every value list of a post with the same texts.
    struct LastTime {
        std::string text;
        std::uint64_t ns = 0;
        bool valid = false;
    };
    LastTime lastTime_;
    LastTime lastInterval_;
};

}  // namespace metricfeed::valuelist
