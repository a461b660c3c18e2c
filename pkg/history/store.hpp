#pragma once
// The store's inside: series, their chunks, and who may touch what.
//
// One appender at a time (appendLock) owns the map, the age order and the
// counts, and is the only writer of every series. A series' lock guards what
// readers copy (sealed chunk list, open chunk, its first and last time); the
// appender takes it only to change those, and reads them without it.
// Readers take snapshotLock for a pointer copy and a series' lock for the
// copy of its chunk list and open bytes; they decode outside every lock.
// The appender keeps the series in the readers' order (ordered) and marks
// the snapshot stale when series come or go; the first reader to see that
// takes appendLock and makes the next snapshot, a copy of ordered.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "history/chunk.hpp"
#include "history/history.hpp"

namespace metricfeed::history {

/// An open chunk is sealed once it spans this long, so that whole chunks
/// leave the window soon after their points (a sixth of it late at most).
inline constexpr std::uint64_t kChunkSpan =
    static_cast<std::uint64_t>(std::chrono::nanoseconds(kHistoryWindow).count()) / 6;
/// ...or once its bytes reach this: a reader copies at most about this much
/// under a series' lock.
inline constexpr std::size_t kChunkBytes = 4096;
/// Estimated bytes around each sealed chunk's own (allocation, control block).
inline constexpr std::size_t kChunkOverhead = 48;
/// Estimated bytes around each series' record (map node, index and snapshot entries).
inline constexpr std::size_t kSeriesOverhead = 192;

/// A sealed chunk: immutable, shared with readers.
struct Chunk {
    std::shared_ptr<const std::uint8_t[]> data;
    std::uint32_t size = 0;
    std::uint32_t count = 0;
    std::uint64_t first = 0;  ///< nanoseconds
    std::uint64_t last = 0;
    bool inMillis = false;
};

struct Series {
    // Set before the series is published, then never changed.
    std::string key;
    valuelist::SeriesIdentifier identifier;
    std::vector<Kind> kinds;
    std::vector<std::string> names;
    std::uint64_t interval = 0;
    std::size_t fixedBytes = 0;

    mutable std::mutex lock;
    // Guarded by lock for writing.
    std::vector<Chunk> sealed;
    ChunkEncoder open;
    std::uint64_t openFirst = 0;
    std::uint64_t openLast = 0;

    // The appender's alone.
    std::size_t sealedBytes = 0;
    std::size_t points = 0;
    std::uint64_t ageKey = 0;
    bool indexed = false;

    bool empty() const { return sealed.empty() && open.count() == 0; }
    std::uint64_t lastTime() const { return open.count() > 0 ? openLast : sealed.back().last; }
    /// The oldest chunk (the open one when none is sealed): first and last time.
    std::uint64_t oldestFirst() const { return sealed.empty() ? openFirst : sealed.front().first; }
    std::uint64_t oldestLast() const { return sealed.empty() ? openLast : sealed.front().last; }
    std::size_t dynamicBytes() const;
};

using Snapshot = std::vector<std::shared_ptr<Series>>;
using Visit = std::function<void(const Series&, std::span<const std::uint64_t> times,
                                 std::span<const std::uint64_t> values)>;

/// Reads a series' points, decoding outside its lock, into buffers kept
/// from one series to the next.
struct SeriesReader {
    std::vector<Chunk> chunks;
    std::vector<std::uint8_t> open;
    std::vector<std::uint64_t> times;
    std::vector<std::uint64_t> values;  ///< point after point

    SeriesReader();
    /// Decodes the chunks of s that reach lower into times and values; returns
    /// the index of the first time at or after lower (times.size() when none).
    std::size_t read(const Series& s, std::uint64_t lower);
    /// The first time at or after lower that s holds, decoding one chunk at
    /// most; false when it holds none.
    bool first(const Series& s, std::uint64_t lower, std::uint64_t& at);
};

/// Calls visit for each series of snapshot that filter takes and that holds
/// points at or after lower, with those points (values point after point).
void visitSeries(const Snapshot& snapshot, std::uint64_t lower, SeriesFilter filter,
                 const Visit& visit);

/// The answer's order: by the five names, then by the key (which tells
/// apart series of the same names with other data sources).
struct ReadOrder {
    bool operator()(const std::shared_ptr<Series>& a, const std::shared_ptr<Series>& b) const;
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct HistoryStore::Impl {
    using SeriesMap =
        std::unordered_map<std::string, std::shared_ptr<Series>, KeyHash, std::equal_to<>>;

    std::size_t bound = kHistoryMemory;

    mutable std::mutex appendLock;
    SeriesMap series;
    /// The same series in the answer's order, kept as they come and go, so
    /// that a new snapshot is a copy and not a sort.
    std::set<std::shared_ptr<Series>, ReadOrder> ordered;
    std::set<std::pair<std::uint64_t, Series*>> age;  ///< by oldest chunk's first time
    std::size_t held = 0;
    std::uint64_t droppedOld = 0;
    bool dirty = false;  ///< series came or went since the last snapshot
    std::string keyScratch;
    std::vector<std::uint64_t> raw;
    std::vector<std::uint64_t> pastTimes;
    std::vector<std::uint64_t> pastValues;

    mutable std::mutex snapshotLock;
    mutable std::shared_ptr<const Snapshot> snapshot;
    /// Series came or went since snapshot was made (set by the appender,
    /// cleared by the reader that makes the next one).
    mutable std::atomic<bool> stale{false};

    void append(const valuelist::FlatBatch& batch, std::uint64_t nowNs);
    SeriesMap::iterator create(const valuelist::FlatBatch& b, const valuelist::FlatRecord& r);
    void appendNewest(Series& s, std::uint64_t ns);
    void insertPast(Series& s, std::uint64_t ns);
    void rekey(Series& s);
    void dropOldest(Series& s);
    std::shared_ptr<const Snapshot> currentSnapshot() const;

    /// The oldest time a reader is given: since, and within the window.
    static std::uint64_t lowerOf(std::uint64_t sinceNs, std::uint64_t nowNs);
    void visit(std::uint64_t sinceNs, SeriesFilter filter, std::uint64_t nowNs,
               const Visit& each) const;
};

}  // namespace metricfeed::history
