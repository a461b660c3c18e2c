#include <array>
#include <charconv>
#include <cmath>

#include "valuelist/collectd_time.hpp"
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

void appendString(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (!specialBytes[c]) {
            ++i;
            continue;
        }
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
        if (std::isnan(*d)) {
            out += "null";
        } else if (std::isinf(*d)) {
            error = "meta value is infinite";
            return false;
        } else {
            appendShortest(out, *d);
        }
    } else {
        error = "meta value holds nothing";
        return false;
    }
    return true;
}

void appendNames(std::string& out, const ValueListRecord& r) {
    out += ",\"dsnames\":[";
    for (std::size_t k = 0; k < r.values.size(); ++k) {
        if (k != 0) out.push_back(',');
        if (r.dsnames) {
            appendString(out, (*r.dsnames)[k]);
        } else if (r.values.size() == 1) {
            out += "\"value\"";
        } else {
            out.push_back('"');
            appendInteger(out, k);
            out.push_back('"');
        }
    }
    out.push_back(']');
}

bool appendRecord(std::string& out, const ValueListRecord& r, std::string& error) {
    if (r.dsnames && r.dsnames->size() != r.values.size()) {
        error = "invalid value list: " + std::to_string(r.values.size()) + " value(s) but " +
                std::to_string(r.dsnames->size()) + " name(s)";
        return false;
    }
    out += "{\"values\":[";
    for (std::size_t k = 0; k < r.values.size(); ++k) {
        if (k != 0) out.push_back(',');
        if (!appendValue(out, r.values[k], error)) return false;
    }
    out += "],\"dstypes\":[";
    for (std::size_t k = 0; k < r.values.size(); ++k) {
        if (k != 0) out.push_back(',');
        out.push_back('"');
        out += kindWord(r.values[k].kind);
        out.push_back('"');
    }
    out.push_back(']');
    if (!r.values.empty()) appendNames(out, r);
    out += ",\"time\":";
    appendTimeText(out, r.time);
    out += ",\"interval\":";
    appendTimeText(out, r.interval);
    const SeriesIdentifier& id = r.identifier;
    out += ",\"host\":";
    appendString(out, id.host);
    out += ",\"plugin\":";
    appendString(out, id.plugin);
    if (!id.plugin_instance.empty()) {
        out += ",\"plugin_instance\":";
        appendString(out, id.plugin_instance);
    }
    out += ",\"type\":";
    appendString(out, id.type);
    if (!id.type_instance.empty()) {
        out += ",\"type_instance\":";
        appendString(out, id.type_instance);
    }
    if (!r.meta.empty()) {
        out += ",\"meta\":{";
        bool first = true;
        for (const auto& [key, value] : r.meta) {
            if (!first) out.push_back(',');
            first = false;
            appendString(out, key);
            out.push_back(':');
            if (!appendMetaValue(out, value, error)) return false;
        }
        out.push_back('}');
    }
    out.push_back('}');
    return true;
}

}  // namespace

bool encodeBatch(const Batch& batch, std::string& out, std::string& error) {
    const std::size_t mark = out.size();
    if (!batch.present) {
        out += "null";
        return true;
    }
    out.push_back('[');
    for (std::size_t k = 0; k < batch.entries.size(); ++k) {
        if (k != 0) out.push_back(',');
        if (!batch.entries[k]) {
            out += "null";
        } else if (!appendRecord(out, *batch.entries[k], error)) {
            out.resize(mark);
            return false;
        }
    }
    out.push_back(']');
    return true;
}

}  // namespace metricfeed::valuelist
