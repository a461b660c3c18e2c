// The history answer in JSON, written with the live feed's own writers
// (texts, gauges, integers, times) so that every piece reads as it does there.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

#include "history/store.hpp"
#include "valuelist/collectd_time.hpp"
#include "valuelist/numbers.hpp"
#include "valuelist/valuelist.hpp"

namespace metricfeed::history {
namespace {

// Series of one host mostly share their times: each time text is made once
// and copied from a small table after that.
class TimeTexts {
  public:
    // Make_unique value-initialises the slots, so each starts with len 0, which marks it empty.
    TimeTexts() : slots_(std::make_unique<Slot[]>(kSlots)) {}

    // Appends the text for ns from its one possible slot. A miss formats the text and overwrites
    // whatever time held the slot, so a collision costs a second formatting but never gives a
    // wrong text.
    void append(std::string& out, std::uint64_t ns) {
        // The product wraps modulo 2^64 and its top 12 bits (a shift by 52) are the index, so it
        // stays within 0 to 4095.
        Slot& slot = slots_[(ns * 0x9E3779B97F4A7C15) >> (64 - kSlotBits)];
        // The len test is needed for ns 0, which equals the ns of a slot not yet filled.
        if (slot.len == 0 || slot.ns != ns) {
            scratch_.clear();
            valuelist::appendTimeText(scratch_, ns);
            // A text over 23 bytes goes straight out and leaves the slot as it was.
            if (scratch_.size() > sizeof slot.text) {
                out += scratch_;
                return;
            }
            slot.ns = ns;
            slot.len = static_cast<std::uint8_t>(scratch_.size());
            scratch_.copy(slot.text, slot.len);
        }
        out.append(slot.text, slot.len);
    }

  private:
    static constexpr unsigned kSlotBits = 12;
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    // Eight bytes of time, one of length and 23 of text make 32 bytes a slot, 128 KiB for the
    // table.
    struct Slot {
        std::uint64_t ns = 0;
        std::uint8_t len = 0;
        char text[23] = {};
    };
    std::unique_ptr<Slot[]> slots_;
    std::string scratch_;
};

// The words carry their JSON quotes, so they are appended without escaping.
std::string_view kindWord(Kind kind) {
    switch (kind) {
        case Kind::gauge:
            return "\"gauge\"";
        case Kind::derive:
            return "\"derive\"";
        case Kind::counter:
            return "\"counter\"";
    }
    return "\"\"";
}

// Writes one value from its raw 64 bits, which kind tells how to read: all ones is -1 as a derive
// but 18446744073709551615 as a counter.
void appendValue(std::string& out, Kind kind, std::uint64_t raw) {
    char buf[valuelist::maxNumberText];
    char* end = buf;
    switch (kind) {
        case Kind::gauge: {
            const double v = std::bit_cast<double>(raw);
            // JSON has no NaN or infinity, so these become null and the value keeps its place
            // beside its time.
            if (!std::isfinite(v)) {
                out += "null";
                return;
            }
            end = valuelist::writeGauge(buf, v);
            break;
        }
        case Kind::derive:
            end = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(raw)).ptr;
            break;
        case Kind::counter:
            end = std::to_chars(buf, buf + sizeof buf, raw).ptr;
            break;
    }
    out.append(buf, end);
}

// Expects times.size() * kinds().size() values, point after point, and turns them into one array
// per data source, each as long as "times".
void appendSeries(std::string& out, const Series& s, std::span<const std::uint64_t> times,
                  std::span<const std::uint64_t> values, TimeTexts& timeTexts) {
    out += "{\"host\":";
    valuelist::appendJsonString(out, *s.host);
    out += ",\"plugin\":";
    valuelist::appendJsonString(out, *s.plugin);
    out += ",\"plugin_instance\":";
    valuelist::appendJsonString(out, s.pluginInstance());
    out += ",\"type\":";
    valuelist::appendJsonString(out, s.type());
    out += ",\"type_instance\":";
    valuelist::appendJsonString(out, s.typeInstance());
    const std::span<const Kind> kinds = s.kinds();
    out += ",\"dstypes\":[";
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        if (k != 0) out += ',';
        out += kindWord(kinds[k]);
    }
    out += "],\"dsnames\":[";
    const auto& names = s.names();
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k != 0) out += ',';
        valuelist::appendJsonString(out, names[k]);
    }
    out += "],\"interval\":";
    valuelist::appendTimeText(out, s.interval());
    out += ",\"times\":[";
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (i != 0) out += ',';
        timeTexts.append(out, times[i]);
    }
    out += "],\"values\":[";
    const std::size_t n = kinds.size();
    for (std::size_t k = 0; k < n; ++k) {
        if (k != 0) out += ',';
        out += '[';
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (i != 0) out += ',';
            // With two sources, source 1 of point 3 is at 3 * 2 + 1 = 7.
            appendValue(out, kinds[k], values[i * n + k]);
        }
        out += ']';
    }
    out += "]}";
}

// Keeps, of the points from `from` on, the newest of each stretch of step
// nanoseconds, moved down in place.
void thin(SeriesReader& reader, std::size_t from, std::size_t n, std::uint64_t step) {
    auto& times = reader.times;
    auto& values = reader.values;
    // The write position starts at from, leaving earlier points alone, and never passes i, so no
    // unread point is overwritten.
    std::size_t kept = from;
    // The end of the stretch of times[i], found again only when a point
    // falls past it.
    std::uint64_t end = 0;
    for (std::size_t i = from; i < times.size(); ++i) {
        if (times[i] >= end) {
            // Stretches are aligned to multiples of step, not to the first point. With step 10,
            // times 12, 17 and 23 fall in 10 to 20 and 20 to 30, and 17 and 23 are kept.
            const std::uint64_t start = times[i] - times[i] % step;
            // Start + step could wrap near the top of the range, so end stops at the maximum.
            end = start > std::numeric_limits<std::uint64_t>::max() - step
                      ? std::numeric_limits<std::uint64_t>::max()
                      : start + step;
        }
        // Times ascend, so a next point still before end means this one is not the newest of its
        // stretch.
        if (i + 1 < times.size() && times[i + 1] < end) continue;
        times[kept] = times[i];
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(i * n), n,
                    values.begin() + static_cast<std::ptrdiff_t>(kept * n));
        ++kept;
    }
    times.resize(kept);
    values.resize(kept * n);
}

}  // namespace

struct HistoryStore::AnswerWriter::State {
    std::shared_ptr<const Snapshot> snapshot;
    SeriesFilter filter;
    std::uint64_t lower = 0;
    std::uint64_t from = 0;
    std::uint64_t step = 0;  ///< nanoseconds; 0: every point
    bool any = false;        ///< a point at or after lower in some series: "from" is not null
    bool opened = false;     ///< "{"from":…,"series":[" written
    bool done = false;       ///< "]}" written
    bool wrote = false;      ///< a series written: the next one needs a comma
    std::size_t nextSeries = 0;
    SeriesReader reader;
    TimeTexts timeTexts;
};

// "from" opens the answer, so a first pass finds the earliest matching time before any text is
// written. It ignores step: thinning may later leave out the very point it names.
HistoryStore::AnswerWriter::AnswerWriter(const HistoryStore& store, std::uint64_t sinceNs,
                                         SeriesFilter filter, std::uint64_t nowNs,
                                         std::uint64_t stepNs)
    : state_(std::make_unique<State>()) {
    State& st = *state_;
    st.step = stepNs;
    st.snapshot = store.impl_->currentSnapshot();
    st.filter = filter;
    st.lower = Impl::lowerOf(sinceNs, nowNs);
    st.from = std::numeric_limits<std::uint64_t>::max();
    for (const auto& sp : *st.snapshot) {
        if (!filter(*sp->host, *sp->plugin)) continue;
        std::uint64_t first = 0;
        if (!st.reader.first(*sp, st.lower, first)) continue;
        st.any = true;
        st.from = std::min(st.from, first);
    }
}

HistoryStore::AnswerWriter::~AnswerWriter() = default;

// Appends whole series until this call has added at least least bytes, so a piece may run well
// over. least must be above 0, or no series is taken. The call that writes the end still returns
// true; the one after it returns false.
bool HistoryStore::AnswerWriter::next(std::string& out, std::size_t least) {
    State& st = *state_;
    if (st.done) return false;
    const std::size_t start = out.size();
    if (!st.opened) {
        out += "{\"from\":";
        if (st.any) {
            valuelist::appendTimeText(out, st.from);
        } else {
            out += "null";
        }
        out += ",\"series\":[";
        st.opened = true;
    }
    const Snapshot& snapshot = *st.snapshot;
    while (st.nextSeries < snapshot.size() && out.size() - start < least) {
        const Series& s = *snapshot[st.nextSeries++];
        if (!st.filter(*s.host, *s.plugin)) continue;
        const std::size_t from = st.reader.read(s, st.lower);
        const auto& times = st.reader.times;
        // Skipped before the comma is written, so a series without points leaves no trace in the
        // list.
        if (from == times.size()) continue;
        const std::size_t n = s.kinds().size();
        // Step 0 must not reach thin, which divides by it. Points before from stay put, so from
        // still holds afterwards.
        if (st.step != 0) thin(st.reader, from, n, st.step);
        const std::size_t count = times.size() - from;
        // Room for the series at once rather than growth step by step.
        const std::size_t need = out.size() + 256 + count * (20 + 16 * n);
        // At least doubling the capacity keeps many small series from each causing a reallocation
        // and copy.
        if (out.capacity() < need) out.reserve(std::max(need, 2 * out.capacity()));
        if (st.wrote) out += ',';
        st.wrote = true;
        appendSeries(out, s, std::span(times).subspan(from),
                     std::span(st.reader.values).subspan(from * n), st.timeTexts);
    }
    // If the remaining series were all filtered out or had no points, this piece may be just the
    // closing brackets.
    if (st.nextSeries == snapshot.size()) {
        out += "]}";
        st.done = true;
        st.snapshot.reset();  // the series are not kept alive longer than needed
    }
    return true;
}

}  // namespace metricfeed::history
