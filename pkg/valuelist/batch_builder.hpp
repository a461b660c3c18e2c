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

    // The direct steps. RecordReader reads the common shape of a batch ahead
    // of the scanner and calls these in place of the events above; each step
    // does what the events of the same bytes would do.

    /// No fault so far, no skipped value open and no raw text awaited.
    bool takesSteps() const { return !failed_ && skip_ == 0 && pending_ == Pending::none; }
    /// Nothing read yet.
    bool atTop() const { return context_ == Context::top; }
    /// Directly inside the batch's array.
    bool inBatch() const { return context_ == Context::batch; }
    /// The member of the record being read (that of the last key).
    Field field() const { return field_; }
    /// A key of the record was read: the member of field is next.
    void setField(Field field) { field_ = field; }
    /// The list being read (values, dstypes or dsnames).
    Field listField() const { return listField_; }
    inline void startRecord();
    void finishRecord();
    inline void startList();
    inline void listNumber(std::string_view text);
    inline void listString(std::string_view value);
    inline void listNull();
    /// A number as the value of time or interval (field()).
    void timeNumber(std::string_view text);
    /// A string as the value of the identifier member field().
    void identifierString(std::string_view value) { *identifierField() = batch_.store(value); }
    /// The metadata object opens.
    void startMeta() { context_ = Context::meta; }
    /// A key in the metadata object.
    void setMetaKey(std::string_view key) { metaKey_ = batch_.store(key); }
    inline void metaString(std::string_view value);
    void metaNumber(std::string_view text);
    /// A list or the metadata object closed: the record goes on.
    void closedInRecord() { context_ = Context::record; }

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
    bool convertValues();
    std::size_t settleMeta();
    template <typename Fill>
    void putMeta(FlatMeta::Kind kind, Fill fill);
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

// The steps that the event handlers share with the record reader, inline.

// An object opens in the batch: a value list begins.
void BatchBuilder::startRecord() {
    draft_.texts.clear();
    draft_.values.clear();
    draft_.types.clear();
    draft_.names.clear();
    draft_.namesGiven = false;
    draft_.time = 0;
    draft_.interval = 0;
    draft_.host = draft_.plugin = draft_.pluginInstance = {};
    draft_.type = draft_.typeInstance = {};
    draft_.metaFrom = batch_.meta.size();
    draft_.typeFault.clear();
    field_ = Field::none;
    context_ = Context::record;
}

// An array opens as the value of field_, one of the list fields.
void BatchBuilder::startList() {
    listField_ = field_;
    listIndex_ = 0;
    context_ = Context::list;
    if (field_ == Field::values) draft_.values.clear();
    if (field_ == Field::dstypes) draft_.types.clear();
    if (field_ == Field::dsnames) {
        draft_.names.clear();
        draft_.namesGiven = true;
    }
}

// A number in the list "values".
void BatchBuilder::listNumber(std::string_view text) {
    draft_.values.emplace_back(draft_.texts.size(), text.size());
    draft_.texts.append(text);
    ++listIndex_;
}

// A string in the list "dstypes" or "dsnames".
void BatchBuilder::listString(std::string_view value) {
    if (listField_ == Field::dstypes) {
        draft_.types.emplace_back(draft_.texts.size(), value.size());
        draft_.texts.append(value);
    } else {
        draft_.names.push_back(batch_.store(value));
    }
    ++listIndex_;
}

// A null in a list: the empty name in "dsnames", an empty text otherwise (for
// "values" it fails as a number unless the kind is gauge).
void BatchBuilder::listNull() {
    if (listField_ == Field::dsnames) {
        draft_.names.emplace_back();
    } else {
        (listField_ == Field::values ? draft_.values : draft_.types)
            .emplace_back(draft_.texts.size(), 0);
    }
    ++listIndex_;
}

// Adds a metadata entry under metaKey_; fill sets its value.
template <typename Fill>
void BatchBuilder::putMeta(FlatMeta::Kind kind, Fill fill) {
    FlatMeta& entry = batch_.meta.emplace_back();
    entry.key = metaKey_;
    entry.kind = kind;
    fill(entry);
}

// A string in the metadata object; metaKey_ holds its key.
void BatchBuilder::metaString(std::string_view value) {
    putMeta(FlatMeta::Kind::string, [&](FlatMeta& m) { m.string = batch_.store(value); });
}

}  // namespace metricfeed::valuelist
