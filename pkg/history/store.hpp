#pragma once
// The store's inside: series, their chunks, and who may touch what.
//
// One appender at a time (appendLock) owns the series table, the age heap,
// the shared names and the counts, and is the only writer of every series. A
// series' lock guards what readers copy (sealed chunk list, open chunk, its
// first and last time); the appender takes it only to change those, and
// reads them without it. Readers take snapshotLock for a pointer copy and a
// series' lock for the copy of its chunk list and open bytes; they decode
// outside every lock. The appender notes the series that came since the last
// snapshot (added) and marks the ones that went (gone); the first reader to
// see that takes appendLock and makes the next snapshot by merging the two
// into the last one (the series that came sorted among themselves, never a
// sort of all).
//
// Memory: every allocation the store makes is counted at the size the
// allocator gives it (heapBytes: glibc's chunk sizes), the parts shared by
// many series (host and plugin names, data source types and names) once, so
// that kHistoryMemory bounds what the store really takes from the heap.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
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

/// A sealed chunk: its bytes and what a reader needs to know of them, in one
/// allocation with its reference count, immutable, shared with readers.
class ChunkRef {
  public:
    ChunkRef() = default;
    /// A copy of the encoder's bytes, its first and last time (nanoseconds).
    ChunkRef(const ChunkEncoder& enc, std::uint64_t first, std::uint64_t last);
    ChunkRef(const ChunkRef& o) noexcept : block_(o.block_) {
        if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    ChunkRef(ChunkRef&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
    ChunkRef& operator=(ChunkRef o) noexcept {
        std::swap(block_, o.block_);
        return *this;
    }
    ~ChunkRef() { release(); }

    explicit operator bool() const { return block_ != nullptr; }
    std::span<const std::uint8_t> bytes() const;
    std::uint32_t size() const { return block_->size; }
    std::uint32_t count() const { return block_->count; }
    bool inMillis() const { return block_->inMillis; }
    std::uint64_t first() const { return block_->first; }
    std::uint64_t last() const { return block_->last; }
    /// What the allocation takes.
    std::size_t heldBytes() const { return heapBytes(sizeof(Block) + block_->size); }

  private:
    struct Block {
        std::atomic<std::uint32_t> refs{1};
        std::uint32_t size = 0;
        std::uint32_t count = 0;
        bool inMillis = false;
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    void release() noexcept;

    Block* block_ = nullptr;
};

/// A series' lock: held only for a copy or a swap (a few KiB at most), so a
/// flag that waits by yielding is enough, and it takes one byte, not a
/// mutex's forty.
class SeriesLock {
  public:
    void lock() noexcept {
        while (flag_.test_and_set(std::memory_order_acquire)) {
            while (flag_.test(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() noexcept { flag_.clear(std::memory_order_release); }

  private:
    std::atomic_flag flag_;  // clear (C++20)
};

/// A text shared by every series that names it (a host, a plugin).
using SharedText = std::shared_ptr<const std::string>;

/// What a value list says of its data sources, shared by every series of
/// the same kinds, names and interval.
struct Shape {
    std::vector<Kind> kinds;
    std::vector<std::string> names;  ///< as the live feed writes them
    std::uint64_t interval = 0;      ///< nanoseconds
};

struct Series {
    // Set before the series is published, then never changed.
    std::uint64_t hash = 0;
    SharedText host;
    SharedText plugin;
    /// The five names' bytes one after another (host, plugin, plugin
    /// instance, type, type instance), so that a value list's names, read in
    /// place, are told equal or not by one comparison of lengths and one of
    /// bytes.
    std::string names5;
    /// The lengths of the first four names, two to a word (the first in the
    /// low half); the fifth is what is left of names5.
    std::uint64_t lengths01 = 0;
    std::uint64_t lengths23 = 0;
    std::shared_ptr<const Shape> shape;

    mutable SeriesLock lock;
    // Guarded by lock for writing.
    std::vector<ChunkRef> sealed;
    ChunkEncoder open;
    std::uint64_t openFirst = 0;
    std::uint64_t openLast = 0;

    // The appender's alone.
    std::size_t sealedBytes = 0;  ///< compressed bytes of the sealed chunks
    std::size_t sealedHeld = 0;   ///< what their allocations take
    std::size_t points = 0;
    std::uint64_t ageKey = 0;
    std::uint32_t agePlace = kNoPlace;  ///< index in the age heap
    /// The table slot where the series that came after this one in a batch
    /// was found last: a hint, checked before it is taken.
    std::uint32_t nextHint = kNoPlace;
    bool gone = false;  ///< dropped; readers' snapshots may still hold it

    static constexpr std::uint32_t kNoPlace = 0xFFFFFFFF;

    std::string_view hostName() const { return *host; }
    std::string_view pluginName() const { return *plugin; }
    std::string_view pluginInstance() const { return name(2); }
    std::string_view type() const { return name(3); }
    std::string_view typeInstance() const { return name(4); }
    /// Name i of the five, from names5.
    std::string_view name(std::size_t i) const {
        const std::size_t len[4] = {lengths01 & 0xFFFFFFFF, lengths01 >> 32, lengths23 & 0xFFFFFFFF,
                                    lengths23 >> 32};
        std::size_t at = 0;
        for (std::size_t k = 0; k < i; ++k) at += len[k];
        return std::string_view(names5).substr(at, i < 4 ? len[i] : std::string_view::npos);
    }
    std::span<const Kind> kinds() const { return shape->kinds; }
    const std::vector<std::string>& names() const { return shape->names; }
    std::uint64_t interval() const { return shape->interval; }

    bool empty() const { return sealed.empty() && open.count() == 0; }
    std::uint64_t lastTime() const { return open.count() > 0 ? openLast : sealed.back().last(); }
    /// The oldest chunk (the open one when none is sealed): first and last time.
    std::uint64_t oldestFirst() const {
        return sealed.empty() ? openFirst : sealed.front().first();
    }
    std::uint64_t oldestLast() const { return sealed.empty() ? openLast : sealed.front().last(); }
    /// What the series' own allocations take (the record, its texts, its lists).
    std::size_t fixedBytes() const;
    /// What its chunks take: sealed chunks, their list, the open chunk.
    std::size_t dynamicBytes() const {
        return sealedHeld + heapBytes(sealed.capacity() * sizeof(ChunkRef)) + open.heldBytes();
    }
};

using Snapshot = std::vector<std::shared_ptr<Series>>;
using Visit = std::function<void(const Series&, std::span<const std::uint64_t> times,
                                 std::span<const std::uint64_t> values)>;

/// Reads a series' points, decoding outside its lock, into buffers kept
/// from one series to the next.
struct SeriesReader {
    std::vector<ChunkRef> chunks;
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

/// The answer's order: by the five names, then by the data sources' kinds,
/// names and interval (which tell apart series of the same names).
bool readOrder(const Series& a, const Series& b);

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

/// Things shared by many series, each kept while some series uses it.
template <typename T>
struct SharedParts {
    struct Entry {
        std::shared_ptr<const T> value;
        std::size_t users = 0;
        std::size_t bytes = 0;  ///< what the entry and its value take
    };
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
};

/// The series, found by a hash of a value list's identifying fields read in
/// place (no key is built): open addressing, linear probing, the hash beside
/// each series so that a probe seldom touches a record that is not it.
class SeriesTable {
  public:
    struct Slot {
        std::uint64_t hash = 0;
        Series* series = nullptr;
    };

    std::size_t size() const { return size_; }
    std::size_t heldBytes() const { return heapBytes(slots_.capacity() * sizeof(Slot)); }
    /// The slot of the series with this hash that same() takes, or kNone.
    template <typename Same>
    std::size_t find(std::uint64_t hash, Same same) const {
        if (slots_.empty()) return kNone;
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.series == nullptr) return kNone;
            if (slot.hash == hash && same(*slot.series)) return i;
        }
    }
    /// The series in slot i (any number), or nullptr.
    Series* at(std::size_t i) const { return i < slots_.size() ? slots_[i].series : nullptr; }
    /// Puts s in; returns its slot.
    std::size_t insert(Series* s);
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    void erase(const Series* s);
    template <typename Each>
    void each(Each each) const {
        for (const Slot& slot : slots_) {
            if (slot.series != nullptr) each(*slot.series);
        }
    }

  private:
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

/// The series in the order of their oldest chunk's first time: a binary
/// heap whose places the series keep (Series::agePlace), so that a series
/// moves in it without a search and without an allocation.
class AgeHeap {
  public:
    bool empty() const { return heap_.empty(); }
    Series& oldest() const { return *heap_.front(); }
    std::size_t heldBytes() const { return heapBytes(heap_.capacity() * sizeof(void*)); }
    /// Puts s in, or moves it after its ageKey changed.
    void update(Series& s);
    void erase(Series& s);

  private:
    void place(std::size_t i, Series* s);
    void up(std::size_t i);
    void down(std::size_t i);

    std::vector<Series*> heap_;  // pointers: sizeof(void*) each
};

struct HistoryStore::Impl {
    std::size_t bound = kHistoryMemory;

    mutable std::mutex appendLock;
    SeriesTable table;
    AgeHeap age;
    SharedParts<std::string> texts;
    SharedParts<Shape> shapes;
    /// Series that came since the last snapshot (some may have gone again).
    mutable std::vector<std::shared_ptr<Series>> added;
    /// Series that went since the last snapshot.
    mutable std::size_t goneSince = 0;
    /// Every allocation the store counts against bound.
    mutable std::size_t held = 0;
    /// Records of series that went, held until the next snapshot lets go of them.
    mutable std::size_t goneBytes = 0;
    std::uint64_t droppedOld = 0;
    std::vector<std::uint64_t> raw;
    std::vector<std::uint64_t> pastTimes;
    std::vector<std::uint64_t> pastValues;
    std::string shapeKey;
    std::string joinedNames;  ///< a value list's five names in a row, when they lie apart
    // The last time given to millisFor, and its answer (a batch's value
    // lists mostly share their time).
    std::uint64_t millisNs = 0;
    std::uint64_t millisMs = 0;
    bool millisFits = false;
    bool millisValid = false;

    mutable std::mutex snapshotLock;
    mutable std::shared_ptr<const Snapshot> snapshot;
    /// Series came or went since snapshot was made (set by the appender,
    /// cleared by the reader that makes the next one).
    mutable std::atomic<bool> stale{false};

    ~Impl();
    void append(const valuelist::FlatBatch& batch, std::uint64_t nowNs);
    /// Makes a series for r and puts it in the table; its slot goes to slot.
    Series& create(const valuelist::FlatBatch& b, const valuelist::FlatRecord& r,
                   std::uint64_t hash, std::size_t& slot);
    SharedText shareText(std::string_view text);
    std::shared_ptr<const Shape> shareShape(const valuelist::FlatBatch& b,
                                            const valuelist::FlatRecord& r);
    template <typename T>
    void unshare(SharedParts<T>& parts, std::string_view key);
    void appendNewest(Series& s, std::uint64_t ns);
    void insertPast(Series& s, std::uint64_t ns);
    void rekey(Series& s);
    void dropOldest(Series& s);
    void forget(Series& s);
    /// Makes the next snapshot (under appendLock).
    void rebuildSnapshot() const;
    /// Memory of the lists beside the series (table, heap, added): counted
    /// again after they changed.
    void recountLists();
    std::size_t listBytes = 0;
    std::shared_ptr<const Snapshot> currentSnapshot() const;

    /// The oldest time a reader is given: since, and within the window.
    static std::uint64_t lowerOf(std::uint64_t sinceNs, std::uint64_t nowNs);
    void visit(std::uint64_t sinceNs, SeriesFilter filter, std::uint64_t nowNs,
               const Visit& each) const;
};

}  // namespace metricfeed::history
