#include "valuelist/batch_builder.hpp"

#include <limits>

#include "log/quote.hpp"
#include "valuelist/collectd_time.hpp"
#include "valuelist/numbers.hpp"

namespace metricfeed::valuelist {
namespace {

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

}  // namespace

void BatchBuilder::beginObject() { beginContainer(true); }
void BatchBuilder::beginArray() { beginContainer(false); }

void BatchBuilder::beginContainer(bool object) {
    if (failed_) return;
    if (skip_ != 0) {
        ++skip_;
        return;
    }
    const std::string_view found = object ? "object" : "array";
    switch (context_) {
        case Context::top:
            if (object) return wrongType(found);
            batch_.present = true;
            context_ = Context::batch;
            return;
        case Context::batch:
            if (!object) return wrongType(found);
            draft_.texts.clear();
            draft_.values.clear();
            draft_.types.clear();
            draft_.names.clear();
            draft_.namesGiven = false;
            draft_.time = 0;
            draft_.interval = 0;
            draft_.identifier = {};
            draft_.meta.clear();
            draft_.typeFault.clear();
            field_ = Field::none;
            context_ = Context::record;
            return;
        case Context::record:
            if (field_ == Field::time || field_ == Field::interval) {
                pending_ = field_ == Field::time ? Pending::time : Pending::interval;
            } else if (field_ == Field::meta && object) {
                context_ = Context::meta;
                return;
            } else if (isListField(field_) && !object) {
                listField_ = field_;
                listIndex_ = 0;
                context_ = Context::list;
                if (field_ == Field::values) draft_.values.clear();
                if (field_ == Field::dstypes) draft_.types.clear();
                if (field_ == Field::dsnames) {
                    draft_.names.clear();
                    draft_.namesGiven = true;
                }
                return;
            } else if (field_ != Field::none) {
                wrongType(found);
            }
            skip_ = 1;
            return;
        case Context::list:
            wrongType(found);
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

bool BatchBuilder::key(std::string_view key) {
    if (ignoring()) return false;
    if (context_ == Context::record) {
        field_ = fieldForKey(key);
        return field_ == Field::time || field_ == Field::interval;
    }
    if (context_ == Context::meta) {
        metaKey_.assign(key);
        return true;  // the raw text quotes a value of no accepted form
    }
    return false;
}

void BatchBuilder::string(std::string_view value) {
    if (ignoring()) return;
    switch (context_) {
        case Context::record:
            if (field_ == Field::time || field_ == Field::interval) {
                pending_ = field_ == Field::time ? Pending::time : Pending::interval;
            } else if (std::string* target = identifierField()) {
                target->assign(value);
            } else if (field_ != Field::none) {
                wrongType("string");
            }
            return;
        case Context::list:
            if (listField_ == Field::values) {
                if (!isNumberLiteral(value)) {
                    return fail("invalid number literal " + log::quoteAlways(value) +
                                " in value list field \"values\"");
                }
                draft_.values.emplace_back(draft_.texts.size(), value.size());
                draft_.texts.append(value);
            } else if (listField_ == Field::dstypes) {
                draft_.types.emplace_back(draft_.texts.size(), value.size());
                draft_.texts.append(value);
            } else {
                draft_.names.emplace_back(value);
            }
            ++listIndex_;
            return;
        case Context::meta:
            draft_.meta.insert_or_assign(metaKey_, MetaValue{std::string(value)});
            return;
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
            if (listField_ == Field::values) {
                draft_.values.emplace_back(draft_.texts.size(), text.size());
                draft_.texts.append(text);
            } else {
                wrongType("number");
            }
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
            batch_.entries.emplace_back();
            return;
        case Context::record:
            if (field_ == Field::time || field_ == Field::interval) {
                pending_ = field_ == Field::time ? Pending::time : Pending::interval;
            } else if (!isNull) {
                if (field_ != Field::none) wrongType("boolean");
            } else if (field_ == Field::values) {
                draft_.values.clear();
            } else if (field_ == Field::dstypes) {
                draft_.types.clear();
            } else if (field_ == Field::dsnames) {
                draft_.names.clear();
                draft_.namesGiven = false;
            } else if (field_ == Field::meta) {
                draft_.meta.clear();
            }  // a null string field keeps its value
            return;
        case Context::list:
            if (!isNull) {
                wrongType("boolean");
            } else if (listField_ == Field::dsnames) {
                draft_.names.emplace_back();
            } else {
                // An empty text: for values it fails as a number unless the kind is gauge.
                (listField_ == Field::values ? draft_.values : draft_.types)
                    .emplace_back(draft_.texts.size(), 0);
            }
            ++listIndex_;
            return;
        case Context::meta:
            if (isNull) {
                draft_.meta.insert_or_assign(metaKey_,
                                             MetaValue{std::numeric_limits<double>::quiet_NaN()});
            } else {
                draft_.meta.insert_or_assign(metaKey_, MetaValue{value});
            }
            return;
    }
}

void BatchBuilder::raw(std::string_view text) {
    if (failed_ || pending_ == Pending::none) return;
    const Pending pending = pending_;
    pending_ = Pending::none;
    if (pending == Pending::meta) {
        fail("unable to parse " + log::quoteAlways(text) + " as meta entry");
    } else {
        fail(numberFaultText(text, NumberFault::syntax));
    }
}

void BatchBuilder::wrongType(std::string_view found) {
    std::string message = "cannot read ";
    message += found;
    switch (context_) {
        case Context::top:
            return fail(message + " as batch (want array or null)");
        case Context::batch:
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

void BatchBuilder::fail(std::string message) {
    failed_ = true;
    error_ = std::move(message);
    batch_ = {};
}

void BatchBuilder::finishRecord() {
    context_ = Context::batch;
    if (!draft_.typeFault.empty()) return fail(std::move(draft_.typeFault));
    const std::size_t count = draft_.values.size();
    if (count != draft_.types.size()) {
        return fail("invalid data: " + std::to_string(count) + " value(s), " +
                    std::to_string(draft_.types.size()) + " data source type(s)");
    }
    ValueListRecord record;
    if (!convertValues(record)) return;
    if (draft_.namesGiven && draft_.names.size() >= count) {
        draft_.names.resize(count);
        record.dsnames = std::move(draft_.names);
    }
    record.time = draft_.time;
    record.interval = draft_.interval;
    record.identifier = std::move(draft_.identifier);
    record.meta = std::move(draft_.meta);
    batch_.entries.emplace_back(std::move(record));
}

bool BatchBuilder::convertValues(ValueListRecord& record) {
    record.values.reserve(draft_.values.size());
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
            record.values.push_back(DataSourceValue::makeGauge(v));
        } else if (word == "derive" || word == "counter") {
            std::int64_t v = 0;
            fault = parseInt64(text, v);
            record.values.push_back(
                word == "derive" ? DataSourceValue::makeDerive(v)
                                 : DataSourceValue::makeCounter(static_cast<std::uint64_t>(v)));
        } else {
            fail("unexpected data source type: " + log::quoteAlways(word));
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
    std::uint64_t ns = 0;
    if (const NumberFault fault = nanosFromJsonNumber(text, ns); fault != NumberFault::none) {
        return fail(numberFaultText(text, fault));
    }
    (field_ == Field::time ? draft_.time : draft_.interval) = ns;
}

void BatchBuilder::metaNumber(std::string_view text) {
    if (text.find_first_of(".eE") == std::string_view::npos) {
        std::int64_t i = 0;
        const NumberFault fault = parseInt64(text, i);
        if (fault == NumberFault::none) {
            draft_.meta.insert_or_assign(metaKey_, MetaValue{i});
            return;
        }
        std::uint64_t u = 0;
        if (text[0] != '-' && parseUint64(text, u) == NumberFault::none) {
            draft_.meta.insert_or_assign(metaKey_, MetaValue{u});
            return;
        }
    }
    double d = 0;
    if (parseDouble(text, d) != NumberFault::none) {
        return fail("unable to parse " + log::quoteAlways(text) + " as meta entry");
    }
    draft_.meta.insert_or_assign(metaKey_, MetaValue{d});
}

std::string* BatchBuilder::identifierField() {
    switch (field_) {
        case Field::host:
            return &draft_.identifier.host;
        case Field::plugin:
            return &draft_.identifier.plugin;
        case Field::plugin_instance:
            return &draft_.identifier.plugin_instance;
        case Field::type:
            return &draft_.identifier.type;
        case Field::type_instance:
            return &draft_.identifier.type_instance;
        default:
            return nullptr;
    }
}

}  // namespace metricfeed::valuelist
