#pragma once
// The relay's memory of the last hour: every point of every series it
// relayed, compressed, in memory only.
//
// A series is a value list's host, plugin, plugin instance, type and type
// instance together with its data source types, names and interval (a value
// list whose types, names or interval differ starts a series of its own).
// Its times are distinct and increasing; a time posted again keeps the last
// values posted for it. Points older than kHistoryWindow (by the relay's
// clock) are dropped, and so, when the store holds kHistoryMemory, are the
// oldest points of all, chunk by chunk. A series without points is forgotten.
//
// append() runs on the publish path: it reads the decoder's flat storage in
// place, finds each value list's series without building a key, and
// allocates nothing per point once warm (a chunk when one is sealed). Readers never
// hold a lock that append() needs for longer than a pointer copy or the copy
// of one series' open chunk (a few KiB), except the first reader after
// series came or went, which merges the list of series (pointers) under the
// appenders' lock; they decode outside every lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "valuelist/flat_batch.hpp"
#include "valuelist/model.hpp"

namespace metricfeed::history {

/// How far back the history reaches.
inline constexpr std::chrono::nanoseconds kHistoryWindow = std::chrono::hours(1);
/// The heap the history may take: chunks, open buffers, series records, the
/// names and shapes they share, the table, heap and lists that find and
/// order them, each counted at the size the allocator gives it.
inline constexpr std::size_t kHistoryMemory = std::size_t{128} * 1024 * 1024;

/// Which series a reader wants, by host and plugin: a view of any callable
/// bool(std::string_view host, std::string_view plugin) that outlives it.
class SeriesFilter {
  public:
    /// Every series.
    SeriesFilter() = default;
    template <typename F>
    // A view, like std::function_ref: implicit on purpose.
    // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
    SeriesFilter(const F& f)  // NOLINT(google-explicit-constructor)
        : object_(&f), call_([](const void* o, std::string_view host, std::string_view plugin) {
              return static_cast<bool>((*static_cast<const F*>(o))(host, plugin));
          }) {}

    bool operator()(std::string_view host, std::string_view plugin) const {
        return call_ == nullptr || call_(object_, host, plugin);
    }

  private:
    const void* object_ = nullptr;
    bool (*call_)(const void*, std::string_view, std::string_view) = nullptr;
};

/// One series as read back: its times and, per data source, one value per time.
struct SeriesPoints {
    valuelist::SeriesIdentifier identifier;
    std::vector<valuelist::DataSourceValue::Kind> kinds;
    std::vector<std::string> names;                               ///< as the live feed writes them
    std::uint64_t interval = 0;                                   ///< nanoseconds
    std::vector<std::uint64_t> times;                             ///< nanoseconds, increasing
    std::vector<std::vector<valuelist::DataSourceValue>> values;  ///< [source][point]
};

/// Counts of what the store holds.
struct HistoryStats {
    std::size_t series = 0;
    std::size_t points = 0;
    std::size_t chunks = 0;        ///< sealed chunks
    std::size_t streamBytes = 0;   ///< compressed bytes of all points (sealed and open)
    std::size_t heldBytes = 0;     ///< what counts against the memory bound
    std::uint64_t droppedOld = 0;  ///< points appended already older than the window
};

/// Reads a `since` text (Unix seconds, a JSON number such as 1797305723.664)
/// as the nanosecond count the relay gives a value list's time of that text,
/// so that a time taken from the live feed selects exactly its own point.
/// False when the text is not a number.
bool sinceFromText(std::string_view text, std::uint64_t& ns);

/// Nanoseconds since the epoch by the system clock.
std::uint64_t nowNanos();

class HistoryStore {
  public:
    /// memoryBound is kHistoryMemory in the relay; tests make it small.
    explicit HistoryStore(std::size_t memoryBound = kHistoryMemory);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    /// Appends every value list of a decoded batch (one the relay publishes:
    /// BatchDecoder::flat()). Value lists without values are skipped, and so
    /// are those already older than the window (counted in droppedOld). A
    /// time at or before its series' last one is put in its place (the one
    /// chunk it falls in is decoded and encoded again, a rare path that
    /// allocates); a time held already takes the new values.
    void append(const valuelist::FlatBatch& batch) { append(batch, nowNanos()); }
    void append(const valuelist::FlatBatch& batch, std::uint64_t nowNs);

    /// Appends the history answer to out:
    ///   {"from":<oldest time in the answer, or null when it holds no point>,
    ///    "series":[{"host":…,"plugin":…,"plugin_instance":…,"type":…,
    ///      "type_instance":…,"dstypes":[…],"dsnames":[…],"interval":…,
    ///      "times":[…],"values":[[source 0 at each time],[source 1 …]]},…]}
    /// with the points at or after sinceNs (and within the window) of the
    /// series that filter takes, series without such points left out, in the
    /// order of their five names. Times, interval, values and texts are
    /// written as the live feed writes them; a gauge that is not a finite
    /// number (NaN, the JSON null) is null.
    void writeAnswer(std::string& out, std::uint64_t sinceNs, SeriesFilter filter = {}) const {
        writeAnswer(out, sinceNs, filter, nowNanos());
    }
    void writeAnswer(std::string& out, std::uint64_t sinceNs, SeriesFilter filter,
                     std::uint64_t nowNs) const;

    /// The same answer, written piece by piece (see AnswerWriter).
    class AnswerWriter;

    /// The same selection as writeAnswer, decoded (for tests and tools).
    std::vector<SeriesPoints> read(std::uint64_t sinceNs, SeriesFilter filter,
                                   std::uint64_t nowNs) const;

    /// Counts of what is held. Takes the appenders' lock: not for the publish path.
    HistoryStats stats() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

/// Writes the history answer of writeAnswer in pieces, series by series, so
/// that an answer of any size goes out with about one piece in memory. The
/// series are those the store held when the writer was made; "from" is
/// found first, from the chunks' first times (one chunk decoded at most per
/// series). The bytes are those of writeAnswer, unless points are dropped
/// (the window moving on, or the memory bound) while the answer is written:
/// they are then left out, and "from" may be older than the oldest time
/// written. The store must outlive the writer, and so must the filter's
/// callable.
///
/// With stepNs other than 0 the answer is thinned: of the points of a series
/// that fall in one stretch of stepNs (stretches counted from the epoch:
/// time / stepNs), only the newest is written, as it was relayed. A series'
/// newest point is always written, and a count's change over a stretch is
/// still the change between two written points: what a chart of stepNs per
/// pixel draws.
class HistoryStore::AnswerWriter {
  public:
    AnswerWriter(const HistoryStore& store, std::uint64_t sinceNs, SeriesFilter filter = {})
        : AnswerWriter(store, sinceNs, filter, nowNanos()) {}
    AnswerWriter(const HistoryStore& store, std::uint64_t sinceNs, SeriesFilter filter,
                 std::uint64_t nowNs, std::uint64_t stepNs = 0);
    ~AnswerWriter();
    AnswerWriter(const AnswerWriter&) = delete;
    AnswerWriter& operator=(const AnswerWriter&) = delete;

    /// Appends the next piece of the answer to out: whole series until out
    /// holds at least `least` bytes or the answer ends. False, with nothing
    /// appended, once the whole answer has been written.
    bool next(std::string& out, std::size_t least);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace metricfeed::history
