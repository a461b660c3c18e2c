/*
 * Builds a flat batch from a stream of JSON events by way of a small state machine: context_ says
 * where the next value stands, and field_ or metaKey_ says which member it belongs to. The members
 * of one object collect in draft_, apart from stored texts and metadata, which go straight to
 * batch_. finishRecord then checks the draft, converts its numbers and appends the record. Faults
 * take one of three ways: fail ends the batch at once, wrongType may hold its message until the
 * object closes, and pending_ waits for raw to deliver the text to quote.
 */
#include "valuelist/batch_builder.hpp"

#include <algorithm>
#include <limits>

#include "text/quote.hpp"
#include "valuelist/collectd_time.hpp"
#include "valuelist/numbers.hpp"

namespace metricfeed::valuelist {
namespace {

// Completes the message of wrongType for a record member. time and interval do not get here, since
// a wrong value for them is reported through pending_ and raw.
std::string_view wantedFor(Field field) {
    switch (field) {
        case Field::values:
        case Field::dstypes:
        case Field::dsnames:
            return "array or null";
        case Field::meta:
            return "object or null";
        default:
            return "string or null";
    }
}

bool isListField(Field field) {
    return field == Field::values || field == Field::dstypes || field == Field::dsnames;
}

// Storage kept by a reused builder beyond which it is given back.
template <typename T>
void keepOrRelease(T& storage, std::size_t bytes, std::size_t keepBytes) {
    // clear() leaves the capacity of a string or vector as it is; swapping with a fresh temporary
    // hands the memory back.
    if (bytes > keepBytes) T().swap(storage);
}

// Inserting into an ordered run is cheaper than a general sort for the few
// entries a value list usually has; a long run goes to std::stable_sort.
template <typename It, typename Less>
void stableSort(It first, It last, Less less) {
    if (last - first > 16) return std::stable_sort(first, last, less);
    // The start is first + 1, or first itself for an empty range, so i does not step past last.
    for (It i = first + (first != last); i < last; ++i) {
        auto moving = std::move(*i);
        It j = i;
        // Elements shift only while strictly greater than the moving one, so equal ones keep their
        // order. settleMeta depends on that to tell which duplicate was read last.
        for (; j != first && less(moving, *(j - 1)); --j) *j = std::move(*(j - 1));
        *j = std::move(moving);
    }
}

}  // namespace

// The draft's times, identifiers and metaFrom are left alone because startRecord sets them before
// they are used. lastTime_ and lastInterval_ also survive, so a time text converted before the
// reset need not be converted again after it.
void BatchBuilder::reset(std::size_t keepBytes) {
    batch_.clear();
    if (batch_.capacityBytes() > keepBytes) batch_ = {};
    draft_.texts.clear();
    draft_.values.clear();
    draft_.types.clear();
    draft_.names.clear();
    keepOrRelease(draft_.texts, draft_.texts.capacity(), keepBytes);
    keepOrRelease(draft_.values, draft_.values.capacity() * sizeof(Span), keepBytes);
    keepOrRelease(draft_.types, draft_.types.capacity() * sizeof(Span), keepBytes);
    keepOrRelease(draft_.names, draft_.names.capacity() * sizeof(TextSpan), keepBytes);
    draft_.typeFault.clear();
    context_ = Context::top;
    field_ = Field::none;
    listField_ = Field::none;
    listIndex_ = 0;
    metaKey_ = {};
    skip_ = 0;
    pending_ = Pending::none;
    failed_ = false;
    error_.clear();
}

void BatchBuilder::beginObject() { beginContainer(true); }
void BatchBuilder::beginArray() { beginContainer(false); }

// Opens a container or starts skipping it. skip_ counts the open levels of a skipped value: for
// [[1],2] as the value of time it runs 1, 2, 1, 0. context_ stays as it was meanwhile, so reading
// resumes in the same record, list or metadata object.
void BatchBuilder::beginContainer(bool object) {
    if (failed_) return;
    if (skip_ != 0) {
        ++skip_;
        return;
    }
    const std::string_view found = object ? "object" : "array";
    switch (context_) {
        case Context::top:
            // Outside a record wrongType sets failed_, which silences later events, so no skipping
            // has to be set up.
            if (object) return wrongType(found);
            batch_.present = true;
            context_ = Context::batch;
            return;
        case Context::batch:
            if (!object) return wrongType(found);
            return startRecord();
        case Context::record:
            if (field_ == Field::time || field_ == Field::interval) {
                pending_ = field_ == Field::time ? Pending::time : Pending::interval;
            } else if (field_ == Field::meta && object) {
                context_ = Context::meta;
                return;
            } else if (isListField(field_) && !object) {
                return startList();
            } else if (field_ != Field::none) {
                // Inside a record this only notes the fault, so control goes on to skip the
                // container. A member with field_ none is skipped too, but without a fault.
                wrongType(found);
            }
            skip_ = 1;
            return;
        case Context::list:
            wrongType(found);
            // Counted after wrongType, whose message names the current index.
            ++listIndex_;
            skip_ = 1;
            return;
        case Context::meta:
            pending_ = Pending::meta;
            skip_ = 1;
            return;
    }
}

void BatchBuilder::endObject() {
    if (failed_) return;
    if (skip_ != 0) {
        // Whether an object or an array is being closed makes no difference to the count; it
        // relies on the scanner to send balanced events.
        --skip_;
    } else if (context_ == Context::record) {
        finishRecord();
    } else if (context_ == Context::meta) {
        context_ = Context::record;
    }
}

void BatchBuilder::endArray() {
    if (failed_) return;
    if (skip_ != 0) {
        --skip_;
    } else if (context_ == Context::list) {
        context_ = Context::record;
    } else if (context_ == Context::batch) {
        context_ = Context::top;
    }
}

// The handlers below keep the common case first and short, and leave the
// rest to functions of their own, so that the common case needs no stack frame.

bool BatchBuilder::key(std::string_view key) {
    if (ignoring()) return false;
    if (context_ == Context::record) {
        field_ = fieldForKey(key);
        return field_ == Field::time || field_ == Field::interval;
    }
    return otherKey(key);
}

bool BatchBuilder::otherKey(std::string_view key) {
    if (context_ == Context::meta) {
        metaKey_ = batch_.store(key);
        return true;  // the raw text quotes a value of no accepted form
    }
    return false;
}

void BatchBuilder::string(std::string_view value) {
    if (ignoring()) return;
    if (context_ == Context::record) {
        if (TextSpan* target = identifierField()) {
            *target = batch_.store(value);
        } else {
            recordString();
        }
    } else {
        otherString(value);
    }
}

// A string value of a record member that is not an identifier field.
void BatchBuilder::recordString() {
    if (field_ == Field::time || field_ == Field::interval) {
        // A quoted time is a fault even if it holds digits, but the message needs the raw text, so
        // the fault is left for raw to raise.
        pending_ = field_ == Field::time ? Pending::time : Pending::interval;
    } else if (field_ != Field::none) {
        wrongType("string");
    }
}

// A string value outside a record's own members.
void BatchBuilder::otherString(std::string_view value) {
    switch (context_) {
        case Context::list:
            if (listField_ == Field::values) {
                // A string among the values must spell a number: "12" is taken like 12, while
                // "abc" ends the batch here. Conversion has to wait for finishRecord, because the
                // kind may be read after the value.
                if (!isNumberLiteral(value)) {
                    return fail("invalid number literal " + text::quoteAlways(value) +
                                " in value list field \"values\"");
                }
                return listNumber(value);
            }
            return listString(value);
        case Context::meta:
            return metaString(value);
        default:
            return wrongType("string");
    }
}

void BatchBuilder::number(std::string_view text) {
    if (ignoring()) return;
    switch (context_) {
        case Context::record:
            if (field_ == Field::time || field_ == Field::interval) {
                timeNumber(text);
            } else if (field_ != Field::none) {
                wrongType("number");
            }
            return;
        case Context::list:
            if (listField_ == Field::values) return listNumber(text);
            wrongType("number");
            ++listIndex_;
            return;
        case Context::meta:
            return metaNumber(text);
        default:
            return wrongType("number");
    }
}

void BatchBuilder::literal(bool isNull, bool value) {
    if (ignoring()) return;
    switch (context_) {
        case Context::top:
            if (!isNull) wrongType("boolean");
            return;  // null: the batch is absent
        case Context::batch:
            if (!isNull) return wrongType("boolean");
            // A null element still takes a place in entries, so positions there match those in the
            // JSON array.
            batch_.entries.push_back(FlatBatch::nullEntry);
            return;
        case Context::record:
            if (field_ == Field::time || field_ == Field::interval) {
                // null is no exception for time and interval: it becomes a syntax fault once raw
                // is called.
                pending_ = field_ == Field::time ? Pending::time : Pending::interval;
            } else if (!isNull) {
                if (field_ != Field::none) wrongType("boolean");
            } else if (field_ == Field::values) {
                draft_.values.clear();
            } else if (field_ == Field::dstypes) {
                draft_.types.clear();
            } else if (field_ == Field::dsnames) {
                draft_.names.clear();
                // Unlike an empty array, which leaves namesGiven set, null takes back names given
                // by an earlier dsnames member.
                draft_.namesGiven = false;
            } else if (field_ == Field::meta) {
                // Drops what an earlier meta member of this same object added; entries of earlier
                // records lie before metaFrom and stay.
                batch_.meta.resize(draft_.metaFrom);
            }  // a null string field keeps its value
            return;
        case Context::list:
            if (isNull) return listNull();
            wrongType("boolean");
            ++listIndex_;
            return;
        case Context::meta:
            if (isNull) {
                return putMeta(FlatMeta::Kind::real, [&](FlatMeta& m) {
                    m.real = std::numeric_limits<double>::quiet_NaN();
                });
            }
            return putMeta(FlatMeta::Kind::boolean, [&](FlatMeta& m) { m.boolean = value; });
    }
}

// Turns a pending fault into a real one, using the value's source text. With nothing pending the
// value was accepted, and the text is ignored.
void BatchBuilder::raw(std::string_view text) {
    if (failed_ || pending_ == Pending::none) return;
    const Pending pending = pending_;
    pending_ = Pending::none;
    if (pending == Pending::meta) {
        fail("unable to parse " + text::quoteAlways(text) + " as meta entry");
    } else {
        fail(numberFaultText(text, NumberFault::syntax));
    }
}

// At the top or in the batch array the fault is final. In a record or list only the first message
// is saved, so a later fault that calls fail directly wins: a number for host followed by a string
// for time reports the time.
void BatchBuilder::wrongType(std::string_view found) {
    std::string message = "cannot read ";
    message += found;
    switch (context_) {
        case Context::top:
            return fail(message + " as batch (want array or null)");
        case Context::batch:
            // Each element finished so far added one entry, so the size is the index of the
            // current one.
            return fail(message + " as batch element " + std::to_string(batch_.entries.size()) +
                        " (want object or null)");
        case Context::list:
            message += " as element " + std::to_string(listIndex_) + " of value list field \"";
            message += fieldName(listField_);
            message += listField_ == Field::values ? "\" (want number, string or null)"
                                                   : "\" (want string or null)";
            break;
        default:
            message += " as value list field \"";
            message += fieldName(field_);
            message += "\" (want ";
            message += wantedFor(field_);
            message += ")";
    }
    // Within a value list a wrong type is reported once the object has been read.
    if (draft_.typeFault.empty()) draft_.typeFault = std::move(message);
}

// Drops the partial batch along with recording the fault. A second call would overwrite error_, so
// the event handlers check failed_ before doing anything.
void BatchBuilder::fail(std::string message) {
    failed_ = true;
    error_ = std::move(message);
    batch_.clear();
}

void BatchBuilder::finishRecord() {
    context_ = Context::batch;
    // This must precede the count check: an element of the wrong type adds nothing to its list, so
    // the lengths could differ merely as a consequence.
    if (!draft_.typeFault.empty()) return fail(std::move(draft_.typeFault));
    const std::size_t count = draft_.values.size();
    if (count != draft_.types.size()) {
        return fail("invalid data: " + std::to_string(count) + " value(s), " +
                    std::to_string(draft_.types.size()) + " data source type(s)");
    }
    FlatRecord record;
    // Taken before convertValues appends, so it marks where this record's values begin.
    record.valuesFrom = batch_.values.size();
    record.valueCount = count;
    if (!convertValues()) return;
    // Surplus names are cut and too few are dropped altogether: with two values, three names give
    // the first two, and a single name gives none.
    if (draft_.namesGiven && draft_.names.size() >= count) {
        record.hasNames = true;
        record.namesFrom = batch_.names.size();
        batch_.names.insert(batch_.names.end(), draft_.names.begin(),
                            draft_.names.begin() + static_cast<std::ptrdiff_t>(count));
    }
    record.time = draft_.time;
    record.interval = draft_.interval;
    record.host = draft_.host;
    record.plugin = draft_.plugin;
    record.pluginInstance = draft_.pluginInstance;
    record.type = draft_.type;
    record.typeInstance = draft_.typeInstance;
    record.metaFrom = draft_.metaFrom;
    record.metaCount = settleMeta();
    // The size is the new record's index only as long as this line runs before the push_back.
    batch_.entries.push_back(batch_.records.size());
    batch_.records.push_back(record);
}

// Orders the record's metadata by key bytes and keeps, of equal keys, the
// entry read last; returns how many remain.
std::size_t BatchBuilder::settleMeta() {
    // The record being finished owns the tail of batch_.meta, so sorting and erasing from here on
    // leaves other records untouched.
    const auto first = batch_.meta.begin() + static_cast<std::ptrdiff_t>(draft_.metaFrom);
    const FlatBatch& b = batch_;
    stableSort(first, batch_.meta.end(), [&b](const FlatMeta& x, const FlatMeta& y) {
        return b.view(x.key) < b.view(y.key);
    });
    auto out = first;
    for (auto it = first; it != batch_.meta.end(); ++it) {
        const auto next = it + 1;
        // An entry is passed over when its successor has the same key. Keys b=1, a=2, b=3 sort to
        // a=2, b=1, b=3 and end as a=2, b=3, with 2 returned. out does not run ahead of it, so the
        // copy works in place.
        if (next != batch_.meta.end() && b.view(next->key) == b.view(it->key)) continue;
        *out++ = *it;
    }
    batch_.meta.erase(out, batch_.meta.end());
    return static_cast<std::size_t>(out - first);
}

// Pairs value k with kind k, so both lists must already have been found equal in length. The spans
// are offsets rather than pointers because draft_.texts may move as it grows.
bool BatchBuilder::convertValues() {
    for (std::size_t k = 0; k < draft_.values.size(); ++k) {
        const std::string_view word(draft_.texts.data() + draft_.types[k].first,
                                    draft_.types[k].second);
        const std::string_view text(draft_.texts.data() + draft_.values[k].first,
                                    draft_.values[k].second);
        NumberFault fault = NumberFault::none;
        if (word == "gauge") {
            // collectd writes a gauge it could not measure as null: an unknown gauge.
            double v = std::numeric_limits<double>::quiet_NaN();
            if (!text.empty()) fault = parseDouble(text, v);
            batch_.values.push_back(DataSourceValue::makeGauge(v));
        } else if (word == "derive" || word == "counter") {
            std::int64_t v = 0;
            fault = parseInt64(text, v);
            // The value is appended before its fault is examined; fail clears the batch in that
            // case.
            batch_.values.push_back(
                word == "derive" ? DataSourceValue::makeDerive(v)
                                 : DataSourceValue::makeCounter(static_cast<std::uint64_t>(v)));
        } else {
            fail("unexpected data source type: " + text::quoteAlways(word));
            return false;
        }
        if (fault != NumberFault::none) {
            fail(numberFaultText(text, fault));
            return false;
        }
    }
    return true;
}

void BatchBuilder::timeNumber(std::string_view text) {
    LastTime& last = field_ == Field::time ? lastTime_ : lastInterval_;
    // The comparison is by text, not by value: 10 and 10.0 are converted separately.
    if (!last.valid || text != last.text) {
        std::uint64_t ns = 0;
        // Converting into a local leaves the remembered text and value intact when it fails.
        if (const NumberFault fault = nanosFromJsonNumber(text, ns); fault != NumberFault::none) {
            return fail(numberFaultText(text, fault));
        }
        last.text.assign(text);
        last.ns = ns;
        last.valid = true;
    }
    (field_ == Field::time ? draft_.time : draft_.interval) = last.ns;
}

// Picks the narrowest kind that holds the number: -5 becomes int64, 9223372036854775808 becomes
// uint64, and 18446744073709551616, too large for both, becomes a real. 1e3 is a real as well,
// because its spelling rules out the integer path. text must not be empty, since its first byte is
// read.
void BatchBuilder::metaNumber(std::string_view text) {
    if (text.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t i = 0;
        const NumberFault fault = parseInt64(text, i);
        if (fault == NumberFault::none) {
            return putMeta(FlatMeta::Kind::int64, [&](FlatMeta& m) { m.int64 = i; });
        }
        std::uint64_t u = 0;
        if (text[0] != '-' && parseUint64(text, u) == NumberFault::none) {
            return putMeta(FlatMeta::Kind::uint64, [&](FlatMeta& m) { m.uint64 = u; });
        }
    }
    double d = 0;
    if (parseDouble(text, d) != NumberFault::none) {
        return fail("unable to parse " + text::quoteAlways(text) + " as meta entry");
    }
    putMeta(FlatMeta::Kind::real, [&](FlatMeta& m) { m.real = d; });
}

// Points into draft_ at the slot for field_, or gives null for a field that is no identifier.
// string uses the null to choose its path, while identifierString dereferences the result
// unchecked, so that step needs one of these five fields to be set.
TextSpan* BatchBuilder::identifierField() {
    switch (field_) {
        case Field::host:
            return &draft_.host;
        case Field::plugin:
            return &draft_.plugin;
        case Field::plugin_instance:
            return &draft_.pluginInstance;
        case Field::type:
            return &draft_.type;
        case Field::type_instance:
            return &draft_.typeInstance;
        default:
            return nullptr;
    }
}

}  // namespace metricfeed::valuelist
