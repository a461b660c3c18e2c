#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "text/utf8.hpp"
#include "valuelist/collectd_time.hpp"
#include "valuelist/flat_batch.hpp"
#include "valuelist/numbers.hpp"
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

constexpr std::uint64_t ones = 0x0101010101010101;
constexpr std::uint64_t highs = ones * 0x80;

// The high bit of each of the eight bytes of x (in memory order) set when the
// byte is ordinary. The tests run on the low seven bits of each byte, where
// adding 0x7F sets the high bit exactly when the byte is not zero and no carry
// reaches the next byte; a byte from 0x80 on is special anyway. '"' and '&'
// differ only in bit 2, '<' and '>' only in bit 1, so one test finds each pair.
std::uint64_t ordinaryBytes(std::uint64_t x) {
    constexpr std::uint64_t lows = ones * 0x7F;
    const std::uint64_t t = x & lows;
    return (t + ones * (0x80 - 0x20)) &                   // not a control
           (((t | ones * 0x04) ^ (ones * '&')) + lows) &  // not '"' or '&'
           (((t | ones * 0x02) ^ (ones * '>')) + lows) &  // not '<' or '>'
           ((t ^ (ones * '\\')) + lows) & ~x & highs;     // not '\\', and ASCII
}

std::uint64_t load8(const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}

// The index of the first special byte from i on, or n.
std::size_t skipOrdinary(const char* p, std::size_t i, std::size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            if (const std::uint64_t stop = ~ordinaryBytes(load8(p + i)) & highs; stop != 0) {
                return i + static_cast<std::size_t>(std::countr_zero(stop) / 8);
            }
        }
    }
    while (i < n && !specialBytes[static_cast<unsigned char>(p[i])]) ++i;
    return i;
}

// Whether no byte of s is special: sixteen bytes a step, with no early exit,
// as the answer is mostly yes.
bool allOrdinary(std::string_view s) {
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t all = highs;
        for (; i + 16 <= s.size(); i += 16) {
            all &= ordinaryBytes(load8(s.data() + i)) & ordinaryBytes(load8(s.data() + i + 8));
        }
        if (all != highs) return false;
    }
    return skipOrdinary(s.data(), i, s.size()) == s.size();
}

// Gathers the batch bytes in a buffer of its own and hands them to out in
// runs: one call into std::string per run rather than one per piece, and the
// pieces are plain stores.
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer() { flush(); }

    // The small members are forced inline: written at each of the many call
    // sites, a piece of known size is a store or two rather than a call.

    /// Room for n bytes at the returned place, n at most the buffer's size.
    [[gnu::always_inline]] char* room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) flush();
        return p_;
    }
    /// The bytes up to end were written at the place room() returned.
    [[gnu::always_inline]] void advance(char* end) { p_ = end; }

    [[gnu::always_inline]] void put(char c) {
        room(1);
        *p_++ = c;
    }
    [[gnu::always_inline]] void put(std::string_view s) {
        if (s.size() <= static_cast<std::size_t>(end_ - p_)) {
            std::memcpy(p_, s.data(), s.size());
            p_ += s.size();
        } else {
            putLong(s);
        }
    }
    /// A text known to need no escapes, in quotes.
    [[gnu::always_inline]] void putQuoted(std::string_view s) {
        if (s.size() + 2 <= static_cast<std::size_t>(end_ - p_)) {
            *p_++ = '"';
            std::memcpy(p_, s.data(), s.size());
            p_ += s.size();
            *p_++ = '"';
        } else {
            put('"');
            put(s);
            put('"');
        }
    }

    /// The place in out that the next byte will have.
    [[gnu::always_inline]] std::size_t position() const {
        return out_.size() + static_cast<std::size_t>(p_ - buf_);
    }

    void flush() {
        out_.append(buf_, static_cast<std::size_t>(p_ - buf_));
        p_ = buf_;
    }
    /// Forgets what is not yet in out.
    void drop() { p_ = buf_; }

  private:
    void putLong(std::string_view s) {
        flush();
        if (s.size() > sizeof buf_) {
            out_.append(s);
        } else {
            std::memcpy(p_, s.data(), s.size());
            p_ += s.size();
        }
    }

    std::string& out_;
    char buf_[1024];
    char* p_ = buf_;
    char* const end_ = buf_ + sizeof buf_;
};

// Out of line: the common case is a text known to need no escapes.
[[gnu::noinline]] void appendString(Writer& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.put('"');
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        i = skipOrdinary(s.data(), i, s.size());
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            char32_t cp = 0;
            const std::size_t len = text::utf8::decode(s.substr(i), cp);
            if (len != 0 && cp != 0x2028 && cp != 0x2029) {
                i += len;
                continue;
            }
            out.put(s.substr(start, i - start));
            if (len == 0) {
                out.put("\\ufffd");
                i += 1;
            } else {
                out.put(cp == 0x2028 ? "\\u2028" : "\\u2029");
                i += len;
            }
            start = i;
            continue;
        }
        out.put(s.substr(start, i - start));
        switch (c) {
            case '"':
                out.put("\\\"");
                break;
            case '\\':
                out.put("\\\\");
                break;
            case '\b':
                out.put("\\b");
                break;
            case '\f':
                out.put("\\f");
                break;
            case '\n':
                out.put("\\n");
                break;
            case '\r':
                out.put("\\r");
                break;
            case '\t':
                out.put("\\t");
                break;
            default: {
                char* at = out.room(6);
                // Bytes into the output, not a C string:
                // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
                std::memcpy(at, "\\u00", 4);
                at[4] = hex[c >> 4];
                at[5] = hex[c & 0xF];
                out.advance(at + 6);
            }
        }
        ++i;
        start = i;
    }
    out.put(s.substr(start));
    out.put('"');
}

// A string of the record; plain when it is known to hold no special byte.
[[gnu::always_inline]] inline void appendText(Writer& out, std::string_view s, bool plain) {
    if (plain) {
        out.putQuoted(s);
    } else {
        appendString(out, s);
    }
}

template <typename Int>
void appendInteger(Writer& out, Int v) {
    char* at = out.room(maxNumberText);
    out.advance(std::to_chars(at, at + maxNumberText, v).ptr);
}

bool appendValue(Writer& out, const DataSourceValue& v, std::string& error) {
    switch (v.kind) {
        case DataSourceValue::Kind::gauge:
            if (std::isnan(v.gauge)) {
                out.put("null");
            } else if (std::isinf(v.gauge)) {
                error = "gauge value is infinite";
                return false;
            } else {
                out.advance(writeGauge(out.room(maxNumberText), v.gauge));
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

// The kind word in quotes.
std::string_view quotedKindWord(DataSourceValue::Kind kind) {
    switch (kind) {
        case DataSourceValue::Kind::gauge:
            return "\"gauge\"";
        case DataSourceValue::Kind::derive:
            return "\"derive\"";
        case DataSourceValue::Kind::counter:
            return "\"counter\"";
    }
    return "\"\"";
}

bool appendReal(Writer& out, double d, std::string& error) {
    if (std::isnan(d)) {
        out.put("null");
    } else if (std::isinf(d)) {
        error = "meta value is infinite";
        return false;
    } else {
        out.advance(writeShortest(out.room(maxNumberText), d));
    }
    return true;
}

bool appendMetaValue(Writer& out, const MetaValue& m, std::string& error) {
    if (const auto* s = std::get_if<std::string>(&m.value)) {
        appendString(out, *s);
    } else if (const auto* i = std::get_if<std::int64_t>(&m.value)) {
        appendInteger(out, *i);
    } else if (const auto* u = std::get_if<std::uint64_t>(&m.value)) {
        appendInteger(out, *u);
    } else if (const auto* b = std::get_if<bool>(&m.value)) {
        out.put(*b ? "true" : "false");
    } else if (const auto* d = std::get_if<double>(&m.value)) {
        return appendReal(out, *d, error);
    } else {
        error = "meta value holds nothing";
        return false;
    }
    return true;
}

bool appendMetaValue(Writer& out, const FlatBatch& batch, const FlatMeta& m, bool plain,
                     std::string& error) {
    switch (m.kind) {
        case FlatMeta::Kind::string:
            appendText(out, batch.view(m.string), plain);
            return true;
        case FlatMeta::Kind::int64:
            appendInteger(out, m.int64);
            return true;
        case FlatMeta::Kind::uint64:
            appendInteger(out, m.uint64);
            return true;
        case FlatMeta::Kind::boolean:
            out.put(m.boolean ? "true" : "false");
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
    void append(Writer& out, std::uint64_t ns) {
        if (len_ == 0 || ns != ns_) {
            std::string text;
            appendTimeText(text, ns);
            if (text.size() > sizeof buf_) {
                out.put(text);
                return;
            }
            ns_ = ns;
            len_ = text.size();
            text.copy(buf_, len_);
        }
        out.put(std::string_view(buf_, len_));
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
    /// Whether every text is known to need no escapes.
    bool plainTexts() const { return false; }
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
            if (!entry(std::string_view(item.first), [&](Writer& out, std::string& error) {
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
    FlatRecordView(const FlatBatch& b, const FlatRecord& r, bool plain)
        : b_(b), r_(r), plain_(plain) {}
    bool plainTexts() const { return plain_; }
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
            if (!entry(b_.view(m.key), [&](Writer& out, std::string& error) {
                    return appendMetaValue(out, b_, m, plain_, error);
                }))
                return false;
        }
        return true;
    }

  private:
    const FlatBatch& b_;
    const FlatRecord& r_;
    bool plain_;
};

struct TimeTexts {
    TimeText time;
    TimeText interval;
};

template <typename Record>
void appendNames(Writer& out, const Record& r) {
    const std::size_t count = r.values().size();
    out.put(",\"dsnames\":[");
    for (std::size_t k = 0; k < count; ++k) {
        if (k != 0) out.put(',');
        if (r.hasNames()) {
            appendText(out, r.name(k), r.plainTexts());
        } else if (count == 1) {
            out.put("\"value\"");
        } else {
            out.put('"');
            appendInteger(out, k);
            out.put('"');
        }
    }
    out.put(']');
}

template <typename Record>
bool appendRecord(Writer& out, const Record& r, TimeTexts& times, std::string& error) {
    const std::span<const DataSourceValue> values = r.values();
    if (r.hasNames() && r.nameCount() != values.size()) {
        error = "invalid value list: " + std::to_string(values.size()) + " value(s) but " +
                std::to_string(r.nameCount()) + " name(s)";
        return false;
    }
    const bool plain = r.plainTexts();
    out.put("{\"values\":[");
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k != 0) out.put(',');
        if (!appendValue(out, values[k], error)) return false;
    }
    out.put("],\"dstypes\":[");
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k != 0) out.put(',');
        out.put(quotedKindWord(values[k].kind));
    }
    out.put(']');
    if (!values.empty()) appendNames(out, r);
    out.put(",\"time\":");
    times.time.append(out, r.time());
    out.put(",\"interval\":");
    times.interval.append(out, r.interval());
    out.put(",\"host\":");
    appendText(out, r.host(), plain);
    out.put(",\"plugin\":");
    appendText(out, r.plugin(), plain);
    if (!r.pluginInstance().empty()) {
        out.put(",\"plugin_instance\":");
        appendText(out, r.pluginInstance(), plain);
    }
    out.put(",\"type\":");
    appendText(out, r.type(), plain);
    if (!r.typeInstance().empty()) {
        out.put(",\"type_instance\":");
        appendText(out, r.typeInstance(), plain);
    }
    if (!r.metaEmpty()) {
        out.put(",\"meta\":{");
        bool first = true;
        const bool ok = r.eachMeta([&](std::string_view key, auto&& appendValueOf) {
            if (!first) out.put(',');
            first = false;
            appendText(out, key, plain);
            out.put(':');
            return appendValueOf(out, error);
        });
        if (!ok) return false;
        out.put('}');
    }
    out.put('}');
    return true;
}

}  // namespace

namespace {

// What the batch writer notes of each entry: nothing (the usual case, which
// then costs nothing, not even the places), or its place and names.
struct NoIndex {};

class IndexOf {
  public:
    IndexOf(BatchIndex& index, std::size_t base) : index_(index), base_(base) { index_.clear(); }
    void reserve(std::size_t count) { index_.reserve(count); }
    template <class View>
    void entry(std::size_t begin, std::size_t end, const View* view) {
        EntrySpan& e = index_.emplace_back();
        e.begin = begin - base_;
        e.end = end - base_;
        if (view == nullptr) {
            e.present = false;
        } else {
            e.host = view->host();
            e.plugin = view->plugin();
        }
    }
    void clear() { index_.clear(); }

  private:
    BatchIndex& index_;
    std::size_t base_;
};

// The batch array: "null" for an absent batch, else each entry in order.
// record(k) returns the k-th record's view, or nothing for a null entry.
template <class RecordAt, class Index>
bool appendBatch(bool present, std::size_t count, RecordAt record, Index index, std::string& out,
                 std::string& error) {
    constexpr bool indexed = !std::is_same_v<Index, NoIndex>;
    const std::size_t mark = out.size();
    if (!present) {
        out += "null";
        return true;
    }
    if constexpr (indexed) index.reserve(count);
    TimeTexts times;
    Writer writer(out);
    writer.put('[');
    for (std::size_t k = 0; k < count; ++k) {
        if (k != 0) writer.put(',');
        [[maybe_unused]] std::size_t begin = 0;
        if constexpr (indexed) begin = writer.position();
        const auto view = record(k);
        if (!view) {
            writer.put("null");
        } else if (!appendRecord(writer, *view, times, error)) {
            writer.drop();
            out.resize(mark);
            if constexpr (indexed) index.clear();
            return false;
        }
        if constexpr (indexed) index.entry(begin, writer.position(), view ? &*view : nullptr);
    }
    writer.put(']');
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
        NoIndex{}, out, error);
}

bool encodeFlatBatch(const FlatBatch& batch, std::string& out, std::string& error,
                     BatchIndex* index) {
    // Every text of the batch lies in one buffer: when none of its bytes needs
    // an escape, which is the usual case, the texts are copied as they are.
    const bool plain = allOrdinary(batch.text);
    const auto record = [&](std::size_t k) -> std::optional<FlatRecordView> {
        const std::size_t at = batch.entries[k];
        if (at == FlatBatch::nullEntry) return std::nullopt;
        return FlatRecordView(batch, batch.records[at], plain);
    };
    if (index == nullptr) {
        return appendBatch(batch.present, batch.entries.size(), record, NoIndex{}, out, error);
    }
    return appendBatch(batch.present, batch.entries.size(), record, IndexOf(*index, out.size()),
                       out, error);
}

}  // namespace metricfeed::valuelist
