#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "valuelist/collectd_time.hpp"
#include "valuelist/flat_batch.hpp"
#include "valuelist/numbers.hpp"
#include "valuelist/utf8.hpp"
#include "valuelist/valuelist.hpp"

namespace metricfeed::valuelist {
namespace {

// Bytes that a JSON string cannot carry as they are: controls, the quote, the
// backslash, and <, > and & (escaped so that the text is safe inside HTML).
// Bytes from 0x80 on start UTF-8 sequences and are checked one by one.
constexpr std::array<bool, 256> specialBytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    for (int c = 0x80; c < 0x100; ++c) table[c] = true;
    table['"'] = table['\\'] = table['<'] = table['>'] = table['&'] = true;
    return table;
}();

// The index of the first special byte from i on, or n.
std::size_t skipOrdinary(const char* p, std::size_t i, std::size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time, as utf8::skipPlain does, with three more bytes to find.
        constexpr std::uint64_t ones = 0x0101010101010101;
        constexpr std::uint64_t highs = 0x8080808080808080;
        const auto zeroAt = [](std::uint64_t v) { return (v - ones) & ~v; };
        for (; i + 8 <= n; i += 8) {
            std::uint64_t x;
            std::memcpy(&x, p + i, 8);
            const std::uint64_t found = zeroAt(x ^ (ones * '"')) | zeroAt(x ^ (ones * '\\')) |
                                        zeroAt(x ^ (ones * '<')) | zeroAt(x ^ (ones * '>')) |
                                        zeroAt(x ^ (ones * '&')) | (x - ones * 0x20) | x;
            if (const std::uint64_t stop = found & highs; stop != 0) {
                return i + static_cast<std::size_t>(std::countr_zero(stop) / 8);
            }
        }
    }
    while (i < n && !specialBytes[static_cast<unsigned char>(p[i])]) ++i;
    return i;
}

void appendString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        i = skipOrdinary(s.data(), i, s.size());
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            char32_t cp = 0;
            const std::size_t len = utf8::decode(s.substr(i), cp);
            if (len != 0 && cp != 0x2028 && cp != 0x2029) {
                i += len;
                continue;
            }
            out.append(s.data() + start, i - start);
            if (len == 0) {
                out += "\\ufffd";
                i += 1;
            } else {
                out += cp == 0x2028 ? "\\u2028" : "\\u2029";
                i += len;
            }
            start = i;
            continue;
        }
        out.append(s.data() + start, i - start);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
        ++i;
        start = i;
    }
    out.append(s.data() + start, s.size() - start);
    out.push_back('"');
}

template <typename Int>
void appendInteger(std::string& out, Int v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

bool appendValue(std::string& out, const DataSourceValue& v, std::string& error) {
    switch (v.kind) {
        case DataSourceValue::Kind::gauge:
            if (std::isnan(v.gauge)) {
                out += "null";
            } else if (std::isinf(v.gauge)) {
                error = "gauge value is infinite";
                return false;
            } else {
                appendGauge(out, v.gauge);
            }
            return true;
        case DataSourceValue::Kind::derive:
            appendInteger(out, v.derive);
            return true;
        case DataSourceValue::Kind::counter:
            appendInteger(out, v.counter);
            return true;
    }
    error = "value of unknown kind " + std::to_string(static_cast<int>(v.kind));
    return false;
}

std::string_view kindWord(DataSourceValue::Kind kind) {
    switch (kind) {
        case DataSourceValue::Kind::gauge:
            return "gauge";
        case DataSourceValue::Kind::derive:
            return "derive";
        case DataSourceValue::Kind::counter:
            return "counter";
    }
    return "";
}

bool appendReal(std::string& out, double d, std::string& error) {
    if (std::isnan(d)) {
        out += "null";
    } else if (std::isinf(d)) {
        error = "meta value is infinite";
        return false;
    } else {
        appendShortest(out, d);
    }
    return true;
}

bool appendMetaValue(std::string& out, const MetaValue& m, std::string& error) {
    if (const auto* s = std::get_if<std::string>(&m.value)) {
        appendString(out, *s);
    } else if (const auto* i = std::get_if<std::int64_t>(&m.value)) {
        appendInteger(out, *i);
    } else if (const auto* u = std::get_if<std::uint64_t>(&m.value)) {
        appendInteger(out, *u);
    } else if (const auto* b = std::get_if<bool>(&m.value)) {
        out += *b ? "true" : "false";
    } else if (const auto* d = std::get_if<double>(&m.value)) {
        return appendReal(out, *d, error);
    } else {
        error = "meta value holds nothing";
        return false;
    }
    return true;
}

bool appendMetaValue(std::string& out, const FlatBatch& batch, const FlatMeta& m,
                     std::string& error) {
    switch (m.kind) {
        case FlatMeta::Kind::string:
            appendString(out, batch.view(m.string));
            return true;
        case FlatMeta::Kind::int64:
            appendInteger(out, m.int64);
            return true;
        case FlatMeta::Kind::uint64:
            appendInteger(out, m.uint64);
            return true;
        case FlatMeta::Kind::boolean:
            out += m.boolean ? "true" : "false";
            return true;
        case FlatMeta::Kind::real:
            return appendReal(out, m.real, error);
    }
    return true;
}

// The time texts of one batch repeat from record to record: each of the two
// is written once and copied while it stays the same.
class TimeText {
  public:
    void append(std::string& out, std::uint64_t ns) {
        if (len_ == 0 || ns != ns_) {
            std::string text;
            appendTimeText(text, ns);
            if (text.size() > sizeof buf_) {
                out.append(text);
                return;
            }
            ns_ = ns;
            len_ = text.size();
            text.copy(buf_, len_);
        }
        out.append(buf_, len_);
    }

  private:
    std::uint64_t ns_ = 0;
    std::size_t len_ = 0;
    char buf_[32];
};

// A value list of the model, as the writer reads it.
class ModelRecord {
  public:
    explicit ModelRecord(const ValueListRecord& r) : r_(r) {}
    std::span<const DataSourceValue> values() const { return r_.values; }
    bool hasNames() const { return r_.dsnames.has_value(); }
    std::size_t nameCount() const { return r_.dsnames ? r_.dsnames->size() : 0; }
    std::string_view name(std::size_t k) const { return (*r_.dsnames)[k]; }
    std::uint64_t time() const { return r_.time; }
    std::uint64_t interval() const { return r_.interval; }
    std::string_view host() const { return r_.identifier.host; }
    std::string_view plugin() const { return r_.identifier.plugin; }
    std::string_view pluginInstance() const { return r_.identifier.plugin_instance; }
    std::string_view type() const { return r_.identifier.type; }
    std::string_view typeInstance() const { return r_.identifier.type_instance; }
    bool metaEmpty() const { return r_.meta.empty(); }
    template <typename Entry>
    bool eachMeta(Entry&& entry) const {
        for (const auto& item : r_.meta) {
            if (!entry(std::string_view(item.first), [&](std::string& out, std::string& error) {
                    return appendMetaValue(out, item.second, error);
                }))
                return false;
        }
        return true;
    }

  private:
    const ValueListRecord& r_;
};

// A value list of the decoder's storage, read in place.
class FlatRecordView {
  public:
    FlatRecordView(const FlatBatch& b, const FlatRecord& r) : b_(b), r_(r) {}
    std::span<const DataSourceValue> values() const {
        return {b_.values.data() + r_.valuesFrom, r_.valueCount};
    }
    bool hasNames() const { return r_.hasNames; }
    std::size_t nameCount() const { return r_.hasNames ? r_.valueCount : 0; }
    std::string_view name(std::size_t k) const { return b_.view(b_.names[r_.namesFrom + k]); }
    std::uint64_t time() const { return r_.time; }
    std::uint64_t interval() const { return r_.interval; }
    std::string_view host() const { return b_.view(r_.host); }
    std::string_view plugin() const { return b_.view(r_.plugin); }
    std::string_view pluginInstance() const { return b_.view(r_.pluginInstance); }
    std::string_view type() const { return b_.view(r_.type); }
    std::string_view typeInstance() const { return b_.view(r_.typeInstance); }
    bool metaEmpty() const { return r_.metaCount == 0; }
    template <typename Entry>
    bool eachMeta(Entry&& entry) const {
        for (std::size_t k = r_.metaFrom; k < r_.metaFrom + r_.metaCount; ++k) {
            const FlatMeta& m = b_.meta[k];
            if (!entry(b_.view(m.key), [&](std::string& out, std::string& error) {
                    return appendMetaValue(out, b_, m, error);
                }))
                return false;
        }
        return true;
    }

  private:
    const FlatBatch& b_;
    const FlatRecord& r_;
};

struct TimeTexts {
    TimeText time;
    TimeText interval;
};

template <typename Record>
void appendNames(std::string& out, const Record& r) {
    const std::size_t count = r.values().size();
    out += ",\"dsnames\":[";
    for (std::size_t k = 0; k < count; ++k) {
        if (k != 0) out.push_back(',');
        if (r.hasNames()) {
            appendString(out, r.name(k));
        } else if (count == 1) {
            out += "\"value\"";
        } else {
            out.push_back('"');
            appendInteger(out, k);
            out.push_back('"');
        }
    }
    out.push_back(']');
}

template <typename Record>
bool appendRecord(std::string& out, const Record& r, TimeTexts& times, std::string& error) {
    const std::span<const DataSourceValue> values = r.values();
    if (r.hasNames() && r.nameCount() != values.size()) {
        error = "invalid value list: " + std::to_string(values.size()) + " value(s) but " +
                std::to_string(r.nameCount()) + " name(s)";
        return false;
    }
    out += "{\"values\":[";
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k != 0) out.push_back(',');
        if (!appendValue(out, values[k], error)) return false;
    }
    out += "],\"dstypes\":[";
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k != 0) out.push_back(',');
        out.push_back('"');
        out += kindWord(values[k].kind);
        out.push_back('"');
    }
    out.push_back(']');
    if (!values.empty()) appendNames(out, r);
    out += ",\"time\":";
    times.time.append(out, r.time());
    out += ",\"interval\":";
    times.interval.append(out, r.interval());
    out += ",\"host\":";
    appendString(out, r.host());
    out += ",\"plugin\":";
    appendString(out, r.plugin());
    if (!r.pluginInstance().empty()) {
        out += ",\"plugin_instance\":";
        appendString(out, r.pluginInstance());
    }
    out += ",\"type\":";
    appendString(out, r.type());
    if (!r.typeInstance().empty()) {
        out += ",\"type_instance\":";
        appendString(out, r.typeInstance());
    }
    if (!r.metaEmpty()) {
        out += ",\"meta\":{";
        bool first = true;
        const bool ok = r.eachMeta([&](std::string_view key, auto&& appendValueOf) {
            if (!first) out.push_back(',');
            first = false;
            appendString(out, key);
            out.push_back(':');
            return appendValueOf(out, error);
        });
        if (!ok) return false;
        out.push_back('}');
    }
    out.push_back('}');
    return true;
}

}  // namespace

namespace {

// The batch array: "null" for an absent batch, else each entry in order.
// record(k) returns the k-th record's view, or nothing for a null entry.
template <class RecordAt>
bool appendBatch(bool present, std::size_t count, RecordAt record, std::string& out,
                 std::string& error) {
    const std::size_t mark = out.size();
    if (!present) {
        out += "null";
        return true;
    }
    TimeTexts times;
    out.push_back('[');
    for (std::size_t k = 0; k < count; ++k) {
        if (k != 0) out.push_back(',');
        const auto view = record(k);
        if (!view) {
            out += "null";
        } else if (!appendRecord(out, *view, times, error)) {
            out.resize(mark);
            return false;
        }
    }
    out.push_back(']');
    return true;
}

}  // namespace

bool encodeBatch(const Batch& batch, std::string& out, std::string& error) {
    return appendBatch(
        batch.present, batch.entries.size(),
        [&](std::size_t k) -> std::optional<ModelRecord> {
            if (!batch.entries[k]) return std::nullopt;
            return ModelRecord(*batch.entries[k]);
        },
        out, error);
}

bool encodeFlatBatch(const FlatBatch& batch, std::string& out, std::string& error) {
    return appendBatch(
        batch.present, batch.entries.size(),
        [&](std::size_t k) -> std::optional<FlatRecordView> {
            const std::size_t index = batch.entries[k];
            if (index == FlatBatch::nullEntry) return std::nullopt;
            return FlatRecordView(batch, batch.records[index]);
        },
        out, error);
}

}  // namespace metricfeed::valuelist
