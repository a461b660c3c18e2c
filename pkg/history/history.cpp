#include "history/history.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <compare>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "history/chunk.hpp"
#include "history/store.hpp"
#include "valuelist/collectd_time.hpp"
#include "valuelist/numbers.hpp"

namespace metricfeed::history {
namespace {

constexpr auto kWindowNs = static_cast<std::uint64_t>(kHistoryWindow.count());

std::uint64_t cutoffOf(std::uint64_t nowNs) { return nowNs > kWindowNs ? nowNs - kWindowNs : 0; }

// The name the live feed gives the data source of a value list that has
// one and names none.
constexpr std::string_view kOnlySourceName = "value";

// Puts the names of a record's data sources as the live feed writes them.
template <typename Put>
void eachName(const valuelist::FlatBatch& b, const valuelist::FlatRecord& r, Put put) {
    char digits[24];
    for (std::size_t k = 0; k < r.valueCount; ++k) {
        if (r.hasNames) {
            put(b.view(b.names[r.namesFrom + k]));
        } else if (r.valueCount == 1) {
            put(kOnlySourceName);
        } else {
            const auto end = std::to_chars(digits, digits + sizeof digits, k).ptr;
            put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
        }
    }
}

// A value list's five names as they lie in the decoder's storage: their
// lengths, packed as Series keeps them (32 bits each: a body's names are
// bounded far below that by the intake's budget), and, when they lie one
// after another (as collectd writes them), where they start.
struct Names5 {
    std::uint64_t lengths01 = 0;
    std::uint64_t lengths23 = 0;
    std::size_t size = 0;            ///< of all five
    const char* together = nullptr;  ///< all five in a row, or nullptr
};

[[gnu::always_inline]] inline Names5 names5Of(const valuelist::FlatBatch& b,
                                              const valuelist::FlatRecord& r) {
    Names5 n;
    n.lengths01 = r.host.len | (std::uint64_t{r.plugin.len} << 32);
    n.lengths23 = r.pluginInstance.len | (std::uint64_t{r.type.len} << 32);
    n.size = r.host.len + r.plugin.len + r.pluginInstance.len + r.type.len + r.typeInstance.len;
    if (r.plugin.at == r.host.at + r.host.len &&
        r.pluginInstance.at == r.plugin.at + r.plugin.len &&
        r.type.at == r.pluginInstance.at + r.pluginInstance.len &&
        r.typeInstance.at == r.type.at + r.type.len && r.host.at + n.size <= b.text.size()) {
        n.together = b.text.data() + r.host.at;
    }
    return n;
}

// The five names in a row, in out (for names that do not lie so in the batch).
void joinNames(const valuelist::FlatBatch& b, const valuelist::FlatRecord& r, std::string& out) {
    out.clear();
    for (const valuelist::TextSpan t : {r.host, r.plugin, r.pluginInstance, r.type, r.typeInstance})
        out.append(b.view(t));
}

std::uint64_t loadWord(const char* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// A hash of the fields that tell a value list's series apart (the data
// source names are left to the comparison: the type decides them): the five
// names in a row, eight bytes at a time, their lengths, interval and kinds.
class FieldHash {
  public:
    void add(std::uint64_t v) {
        h_ = (h_ ^ v) * 0xBF58476D1CE4E5B9;
        h_ ^= h_ >> 31;
    }
    void addBytes(const char* p, std::size_t n) {
        if (n >= 8) {
            std::size_t i = 0;
            for (; i + 8 < n; i += 8) add(loadWord(p + i));
            add(loadWord(p + n - 8));  // the last eight, overlapping the word before
            return;
        }
        std::uint64_t w = 0;
        for (std::size_t k = 0; k < n; ++k) w = (w << 8) | static_cast<unsigned char>(p[k]);
        add(w);
    }
    std::uint64_t done() const {
        // murmur3's finaliser: the table takes the low bits.
        std::uint64_t h = h_;
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCD;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53;
        return h ^ (h >> 33);
    }

  private:
    std::uint64_t h_ = 0x9E3779B97F4A7C15;
};

std::uint64_t hashOf(const valuelist::FlatBatch& b, const valuelist::FlatRecord& r, const Names5& n,
                     const char* names) {
    FieldHash h;
    h.add(n.lengths01);
    h.add(n.lengths23 ^ (std::uint64_t{n.size} << 48) ^ (n.size >> 16));
    h.addBytes(names, n.size);
    h.add(r.interval);
    std::uint64_t kinds = r.valueCount;
    for (std::size_t k = 0; k < r.valueCount; ++k) {
        kinds = kinds * 4 + static_cast<std::uint64_t>(b.values[r.valuesFrom + k].kind);
    }
    h.add(kinds);
    return h.done();
}

template <typename Word>
bool sameWord(const char* x, const char* y) {
    Word u = 0;
    Word v = 0;
    std::memcpy(&u, x, sizeof u);
    std::memcpy(&v, y, sizeof v);
    return u == v;
}

// n bytes compared in words, without a call for the short ones: the last
// word of each length overlaps the one before it rather than going byte by byte.
inline bool sameBytes(const char* x, const char* y, std::size_t n) {
    if (n > 24) return std::memcmp(x, y, n) == 0;  // the library's wide compare
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (!sameWord<std::uint64_t>(x + i, y + i)) return false;
        }
        return sameWord<std::uint64_t>(x + n - 8, y + n - 8);
    }
    if (n >= 4)
        return sameWord<std::uint32_t>(x, y) && sameWord<std::uint32_t>(x + n - 4, y + n - 4);
    // 0 to 3 bytes: the first, the middle and the last cover them all.
    return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
}

inline bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sameBytes(a.data(), b.data(), a.size());
}

// Whether a value list (its names n) belongs to series s.
[[gnu::always_inline]] inline bool sameSeries(const Series& s, const valuelist::FlatBatch& b,
                                              const valuelist::FlatRecord& r, const Names5& n) {
    const Shape& shape = *s.shape;
    if (r.interval != shape.interval || r.valueCount != shape.kinds.size() ||
        n.lengths01 != s.lengths01 || n.lengths23 != s.lengths23 || n.size != s.names5.size()) {
        return false;
    }
    if (n.together != nullptr) {
        if (!sameBytes(n.together, s.names5.data(), n.size)) return false;
    } else {
        std::size_t at = 0;
        for (const valuelist::TextSpan t :
             {r.host, r.plugin, r.pluginInstance, r.type, r.typeInstance}) {
            if (!sameBytes(b.text.data() + t.at, s.names5.data() + at, t.len)) return false;
            at += t.len;
        }
    }
    if (r.valueCount == 1) {
        // Most value lists have one data source: its kind and name, no loops.
        if (b.values[r.valuesFrom].kind != shape.kinds[0]) return false;
        return sameText(r.hasNames ? b.view(b.names[r.namesFrom]) : kOnlySourceName,
                        shape.names[0]);
    }
    for (std::size_t k = 0; k < r.valueCount; ++k) {
        if (b.values[r.valuesFrom + k].kind != shape.kinds[k]) return false;
    }
    if (r.hasNames) {
        for (std::size_t k = 0; k < r.valueCount; ++k) {
            if (!sameText(b.view(b.names[r.namesFrom + k]), shape.names[k])) return false;
        }
        return true;
    }
    bool same = true;
    std::size_t k = 0;
    eachName(b, r, [&](std::string_view name) { same = same && sameText(name, shape.names[k++]); });
    return same;
}

// The key of a shape among the shared ones: kinds, names (length-prefixed), interval.
void shapeKeyOf(const valuelist::FlatBatch& b, const valuelist::FlatRecord& r, std::string& key) {
    key.clear();
    for (std::size_t k = 0; k < r.valueCount; ++k) {
        key.push_back(static_cast<char>(b.values[r.valuesFrom + k].kind));
    }
    key.push_back('\0');
    eachName(b, r, [&](std::string_view name) {
        const auto len = static_cast<std::uint32_t>(name.size());
        key.append(reinterpret_cast<const char*>(&len), sizeof len);
        key.append(name);
    });
    key.append(reinterpret_cast<const char*>(&r.interval), sizeof r.interval);
}

std::uint64_t rawOf(const valuelist::DataSourceValue& v) {
    switch (v.kind) {
        case Kind::gauge:
            return std::bit_cast<std::uint64_t>(v.gauge);
        case Kind::derive:
            return static_cast<std::uint64_t>(v.derive);
        case Kind::counter:
            return v.counter;
    }
    return 0;
}

valuelist::DataSourceValue valueOf(Kind kind, std::uint64_t raw) {
    switch (kind) {
        case Kind::gauge:
            return valuelist::DataSourceValue::makeGauge(std::bit_cast<double>(raw));
        case Kind::derive:
            return valuelist::DataSourceValue::makeDerive(static_cast<std::int64_t>(raw));
        case Kind::counter:
            return valuelist::DataSourceValue::makeCounter(raw);
    }
    return {};
}

// Puts p (times and values point after point) in order: a time held already
// takes the new values, a new one goes to its place. False when it was held.
bool merge(std::vector<std::uint64_t>& times, std::vector<std::uint64_t>& values, std::uint64_t ns,
           const std::uint64_t* raw, std::size_t n) {
    const auto at = std::lower_bound(times.begin(), times.end(), ns);
    const auto index = static_cast<std::size_t>(at - times.begin());
    if (at != times.end() && *at == ns) {
        std::copy(raw, raw + n, values.begin() + static_cast<std::ptrdiff_t>(index * n));
        return false;
    }
    times.insert(at, ns);
    values.insert(values.begin() + static_cast<std::ptrdiff_t>(index * n), raw, raw + n);
    return true;
}

// Encodes whole points into a fresh encoder: in milliseconds when all fit.
void encodeAll(ChunkEncoder& enc, const Series& s, const std::vector<std::uint64_t>& times,
               const std::vector<std::uint64_t>& values) {
    bool millis = true;
    std::uint64_t ms = 0;
    for (const std::uint64_t t : times) millis = millis && millisFor(t, ms);
    enc.start(millis, s.interval(), s.kinds().size());
    const std::size_t n = s.kinds().size();
    for (std::size_t p = 0; p < times.size(); ++p) {
        std::uint64_t t = times[p];
        if (millis) millisFor(times[p], t);
        enc.append(t, values.data() + p * n, s.kinds());
    }
}

}  // namespace

ChunkRef::ChunkRef(const ChunkEncoder& enc, std::uint64_t first, std::uint64_t last) {
    const auto bytes = enc.bytes();
    void* memory = ::operator new(sizeof(Block) + bytes.size());
    block_ = new (memory) Block;
    block_->size = static_cast<std::uint32_t>(bytes.size());
    block_->count = enc.count();
    block_->inMillis = enc.inMillis();
    block_->first = first;
    block_->last = last;
    if (!bytes.empty())
        std::memcpy(static_cast<std::uint8_t*>(memory) + sizeof(Block), bytes.data(), bytes.size());
}

std::span<const std::uint8_t> ChunkRef::bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(block_) + sizeof(Block), block_->size};
}

void ChunkRef::release() noexcept {
    if (block_ != nullptr && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        block_->~Block();
        ::operator delete(block_);
    }
    block_ = nullptr;
}

std::size_t Series::fixedBytes() const {
    // make_shared's block: the record after a control block of two counts
    // and a virtual table pointer; a place in each of the readers' snapshot
    // lists (the current one and one being read); texts too long to be short.
    return heapBytes(sizeof(Series) + 16) + 2 * sizeof(std::shared_ptr<Series>) + heapBytes(names5);
}

std::size_t SeriesTable::insert(Series* s) {
    if ((size_ + 1) * 4 > slots_.size() * 3) {
        // Grown at three quarters full, to twice the size: every series again.
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.series == nullptr) continue;
            std::size_t i = slot.hash & mask_;
            while (slots_[i].series != nullptr) i = (i + 1) & mask_;
            slots_[i] = slot;
        }
    }
    std::size_t i = s->hash & mask_;
    while (slots_[i].series != nullptr) i = (i + 1) & mask_;
    slots_[i] = {s->hash, s};
    ++size_;
    return i;
}

void SeriesTable::erase(const Series* s) {
    std::size_t i = s->hash & mask_;
    while (slots_[i].series != s) i = (i + 1) & mask_;
    // Backward shift: each later slot of the run moves into the hole unless
    // its home lies cyclically after the hole and at or before itself.
    for (std::size_t j = (i + 1) & mask_; slots_[j].series != nullptr; j = (j + 1) & mask_) {
        const std::size_t home = slots_[j].hash & mask_;
        if (((j - home) & mask_) >= ((j - i) & mask_)) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = Slot{};
    --size_;
}

void AgeHeap::place(std::size_t i, Series* s) {
    heap_[i] = s;
    s->agePlace = static_cast<std::uint32_t>(i);
}

void AgeHeap::up(std::size_t i) {
    Series* s = heap_[i];
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (heap_[parent]->ageKey <= s->ageKey) break;
        place(i, heap_[parent]);
        i = parent;
    }
    place(i, s);
}

void AgeHeap::down(std::size_t i) {
    Series* s = heap_[i];
    const std::size_t n = heap_.size();
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && heap_[child + 1]->ageKey < heap_[child]->ageKey) ++child;
        if (s->ageKey <= heap_[child]->ageKey) break;
        place(i, heap_[child]);
        i = child;
    }
    place(i, s);
}

void AgeHeap::update(Series& s) {
    if (s.agePlace == Series::kNoPlace) {
        heap_.push_back(&s);
        s.agePlace = static_cast<std::uint32_t>(heap_.size() - 1);
        up(s.agePlace);
        return;
    }
    up(s.agePlace);
    down(s.agePlace);
}

void AgeHeap::erase(Series& s) {
    const std::size_t i = s.agePlace;
    Series* last = heap_.back();
    heap_.pop_back();
    s.agePlace = Series::kNoPlace;
    if (last == &s) return;
    place(i, last);
    up(i);
    down(last->agePlace);
}

bool sinceFromText(std::string_view text, std::uint64_t& ns) {
    return valuelist::isNumberLiteral(text) &&
           valuelist::nanosFromJsonNumber(text, ns) == valuelist::NumberFault::none;
}

std::uint64_t nowNanos() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

HistoryStore::HistoryStore(std::size_t memoryBound) : impl_(std::make_unique<Impl>()) {
    impl_->bound = memoryBound;
    impl_->snapshot = std::make_shared<const Snapshot>();
}

HistoryStore::~HistoryStore() = default;

HistoryStore::Impl::~Impl() = default;

void HistoryStore::append(const valuelist::FlatBatch& batch, std::uint64_t nowNs) {
    impl_->append(batch, nowNs);
}

bool readOrder(const Series& a, const Series& b) {
    const auto names = [](const Series& s) {
        return std::array<std::string_view, 5>{*s.host, *s.plugin, s.pluginInstance(), s.type(),
                                               s.typeInstance()};
    };
    if (const auto c = names(a) <=> names(b); c != 0) {
        return c < 0;
    }
    if (a.shape == b.shape) return false;
    return std::tie(a.shape->kinds, a.shape->names, a.shape->interval) <
           std::tie(b.shape->kinds, b.shape->names, b.shape->interval);
}

void HistoryStore::Impl::append(const valuelist::FlatBatch& batch, std::uint64_t nowNs) {
    const std::lock_guard guard(appendLock);
    const std::uint64_t cutoff = cutoffOf(nowNs);
    Series* previous = nullptr;
    for (const std::size_t index : batch.entries) {
        if (index == valuelist::FlatBatch::nullEntry) continue;
        const valuelist::FlatRecord& r = batch.records[index];
        if (r.valueCount == 0) continue;
        if (r.time < cutoff) {
            ++droppedOld;
            continue;
        }
        // A feed sends its series in the same order every time: the one that
        // came after the last one the time before is tried first.
        std::size_t slot = previous != nullptr ? previous->nextHint : SeriesTable::kNone;
        Series* found = table.at(slot);
        const Names5 names = names5Of(batch, r);
        if (found == nullptr || !sameSeries(*found, batch, r, names)) {
            const char* joined = names.together;
            if (joined == nullptr) {
                joinNames(batch, r, joinedNames);
                joined = joinedNames.data();
            }
            const std::uint64_t hash = hashOf(batch, r, names, joined);
            slot =
                table.find(hash, [&](const Series& s) { return sameSeries(s, batch, r, names); });
            found = slot != SeriesTable::kNone ? table.at(slot) : &create(batch, r, hash, slot);
        }
        if (previous != nullptr) previous->nextHint = static_cast<std::uint32_t>(slot);
        previous = found;
        Series& s = *found;
        if (raw.size() < r.valueCount) raw.resize(r.valueCount);
        for (std::size_t k = 0; k < r.valueCount; ++k) {
            raw[k] = rawOf(batch.values[r.valuesFrom + k]);
        }
        const std::size_t before = s.dynamicBytes();
        if (s.empty() || r.time > s.lastTime()) {
            appendNewest(s, r.time);
        } else {
            insertPast(s, r.time);
        }
        held = held + s.dynamicBytes() - before;
        rekey(s);
    }
    // The window, then the bound: the oldest chunks go first.
    while (!age.empty()) {
        Series& s = age.oldest();
        if (s.ageKey >= cutoff || s.oldestLast() >= cutoff) break;
        dropOldest(s);
    }
    recountLists();
    while (held > bound && !age.empty()) {
        dropOldest(age.oldest());
        if (goneSince > table.size() / 16 + 256) {
            // Many went and no reader came: their records are let go of now.
            rebuildSnapshot();
            recountLists();
        }
    }
    recountLists();
    // Readers make the next snapshot when they need it.
    stale.store(!added.empty() || goneSince > 0, std::memory_order_release);
}

void HistoryStore::Impl::recountLists() {
    const std::size_t now = table.heldBytes() + age.heldBytes() +
                            heapBytes(added.capacity() * sizeof(std::shared_ptr<Series>)) +
                            heapBytes(texts.entries.bucket_count() * sizeof(void*)) +
                            heapBytes(shapes.entries.bucket_count() * sizeof(void*));
    held = held + now - listBytes;
    listBytes = now;
}

// What a shared part's map node takes: the key and entry, the next pointer
// and the cached hash.
template <typename T>
std::size_t nodeBytes(const std::string& key) {
    return heapBytes(sizeof(std::pair<const std::string, typename SharedParts<T>::Entry>) + 16) +
           heapBytes(key);
}

SharedText HistoryStore::Impl::shareText(std::string_view text) {
    auto it = texts.entries.find(text);
    if (it == texts.entries.end()) {
        auto value = std::make_shared<const std::string>(text);
        const std::size_t bytes = heapBytes(sizeof(std::string) + 16) + heapBytes(*value);
        it = texts.entries.emplace(std::string(text), SharedParts<std::string>::Entry{value, 0, 0})
                 .first;
        it->second.bytes = bytes + nodeBytes<std::string>(it->first);
        held += it->second.bytes;
    }
    ++it->second.users;
    return it->second.value;
}

std::shared_ptr<const Shape> HistoryStore::Impl::shareShape(const valuelist::FlatBatch& b,
                                                            const valuelist::FlatRecord& r) {
    shapeKeyOf(b, r, shapeKey);
    auto it = shapes.entries.find(std::string_view(shapeKey));
    if (it == shapes.entries.end()) {
        auto shape = std::make_shared<Shape>();
        for (std::size_t k = 0; k < r.valueCount; ++k) {
            shape->kinds.push_back(b.values[r.valuesFrom + k].kind);
        }
        shape->names.reserve(r.valueCount);
        eachName(b, r, [&](std::string_view name) { shape->names.emplace_back(name); });
        shape->interval = r.interval;
        std::size_t bytes = heapBytes(sizeof(Shape) + 16) + heapBytes(shape->kinds.capacity()) +
                            heapBytes(shape->names.capacity() * sizeof(std::string));
        for (const auto& name : shape->names) bytes += heapBytes(name);
        it = shapes.entries.emplace(shapeKey, SharedParts<Shape>::Entry{std::move(shape), 0, 0})
                 .first;
        it->second.bytes = bytes + nodeBytes<Shape>(it->first);
        held += it->second.bytes;
    }
    ++it->second.users;
    return it->second.value;
}

template <typename T>
void HistoryStore::Impl::unshare(SharedParts<T>& parts, std::string_view key) {
    const auto it = parts.entries.find(key);
    if (--it->second.users > 0) return;
    // Series that went may still hold it in a reader's snapshot: the value
    // lives on with them, the entry goes.
    held -= it->second.bytes;
    parts.entries.erase(it);
}

Series& HistoryStore::Impl::create(const valuelist::FlatBatch& b, const valuelist::FlatRecord& r,
                                   std::uint64_t hash, std::size_t& slot) {
    const Names5 names = names5Of(b, r);
    auto s = std::make_shared<Series>();
    s->hash = hash;
    s->host = shareText(b.view(r.host));
    s->plugin = shareText(b.view(r.plugin));
    joinNames(b, r, s->names5);
    s->names5.shrink_to_fit();
    s->lengths01 = names.lengths01;
    s->lengths23 = names.lengths23;
    s->shape = shareShape(b, r);
    held += s->fixedBytes();
    Series& made = *s;
    slot = table.insert(&made);
    added.push_back(std::move(s));
    return made;
}

void HistoryStore::Impl::appendNewest(Series& s, std::uint64_t ns) {
    if (!millisValid || ns != millisNs) {
        millisFits = millisFor(ns, millisMs);
        millisNs = ns;
        millisValid = true;
    }
    const std::uint64_t ms = millisMs;
    const bool fits = millisFits;
    if (s.open.count() > 0 &&
        (ns - s.openFirst >= kChunkSpan || s.open.bytes().size() >= kChunkBytes ||
         (s.open.inMillis() && !fits))) {
        // Made outside the lock: only this thread changes the open chunk.
        ChunkRef sealed(s.open, s.openFirst, s.openLast);
        s.sealedBytes += sealed.size();
        s.sealedHeld += sealed.heldBytes();
        const std::lock_guard guard(s.lock);
        s.sealed.push_back(std::move(sealed));
        s.open.clear(false);
    }
    const std::lock_guard guard(s.lock);
    if (s.open.count() == 0) {
        s.open.start(fits, s.interval(), s.kinds().size());
        s.openFirst = ns;
    }
    s.open.append(s.open.inMillis() ? ms : ns, raw.data(), s.kinds());
    s.openLast = ns;
    ++s.points;
}

void HistoryStore::Impl::insertPast(Series& s, std::uint64_t ns) {
    // Rare: a time at or before the last one. The chunk it falls in is
    // decoded, the point put in its place, and the chunk encoded again and
    // swapped in whole, so a reader sees it before or after, never between.
    const std::size_t n = s.kinds().size();
    pastTimes.clear();
    pastValues.clear();
    if (s.open.count() > 0 && (ns >= s.openFirst || s.sealed.empty())) {
        decodeChunk(s.open.bytes(), s.open.count(), s.open.inMillis(), s.interval(), s.kinds(),
                    pastTimes, pastValues);
        if (merge(pastTimes, pastValues, ns, raw.data(), n)) ++s.points;
        ChunkEncoder fresh;
        encodeAll(fresh, s, pastTimes, pastValues);
        const std::lock_guard guard(s.lock);
        std::swap(s.open, fresh);
        s.openFirst = pastTimes.front();
        s.openLast = pastTimes.back();
        return;
    }
    // In the sealed run: the last chunk that starts at or before ns, or the first.
    std::size_t i = 0;
    while (i + 1 < s.sealed.size() && s.sealed[i + 1].first() <= ns) ++i;
    const ChunkRef& old = s.sealed[i];
    decodeChunk(old.bytes(), old.count(), old.inMillis(), s.interval(), s.kinds(), pastTimes,
                pastValues);
    if (merge(pastTimes, pastValues, ns, raw.data(), n)) ++s.points;
    ChunkEncoder fresh;
    encodeAll(fresh, s, pastTimes, pastValues);
    ChunkRef replacement(fresh, pastTimes.front(), pastTimes.back());
    s.sealedBytes = s.sealedBytes - old.size() + replacement.size();
    s.sealedHeld = s.sealedHeld - old.heldBytes() + replacement.heldBytes();
    {
        const std::lock_guard guard(s.lock);
        std::swap(s.sealed[i], replacement);
    }
    // replacement, now the old chunk, is released here, outside the lock
}

void HistoryStore::Impl::rekey(Series& s) {
    const std::uint64_t key = s.oldestFirst();
    if (s.agePlace != Series::kNoPlace && key == s.ageKey) return;
    s.ageKey = key;
    age.update(s);
}

void HistoryStore::Impl::dropOldest(Series& s) {
    const std::size_t before = s.dynamicBytes();
    ChunkRef victim;
    {
        const std::lock_guard guard(s.lock);
        if (!s.sealed.empty()) {
            victim = std::move(s.sealed.front());
            s.sealed.erase(s.sealed.begin());
        } else {
            s.open.clear(true);
        }
    }
    if (victim) {
        s.sealedBytes -= victim.size();
        s.sealedHeld -= victim.heldBytes();
        s.points -= victim.count();
    } else {
        s.points = 0;
    }
    held = held + s.dynamicBytes() - before;
    if (!s.empty()) {
        rekey(s);
        return;
    }
    forget(s);
}

void HistoryStore::Impl::forget(Series& s) {
    age.erase(s);
    table.erase(&s);
    held -= s.dynamicBytes();
    unshare(texts, *s.host);
    unshare(texts, *s.plugin);
    shapeKey.clear();
    // The shape's key again, from the shape itself.
    for (const Kind k : s.shape->kinds) shapeKey.push_back(static_cast<char>(k));
    shapeKey.push_back('\0');
    for (const auto& name : s.shape->names) {
        const auto len = static_cast<std::uint32_t>(name.size());
        shapeKey.append(reinterpret_cast<const char*>(&len), sizeof len);
        shapeKey.append(name);
    }
    shapeKey.append(reinterpret_cast<const char*>(&s.shape->interval), sizeof s.shape->interval);
    unshare(shapes, shapeKey);
    {
        const std::lock_guard guard(s.lock);
        std::vector<ChunkRef>().swap(s.sealed);
    }
    // The record stays in the snapshot or in added until the next snapshot
    // lets go of it: counted until then.
    s.gone = true;
    ++goneSince;
    goneBytes += s.fixedBytes();
}

void HistoryStore::Impl::rebuildSnapshot() const {
    // The last snapshot without the series that went, merged with the ones
    // that came (sorted among themselves): no sort of all.
    std::vector<std::shared_ptr<Series>> fresh;
    for (auto& s : added) {
        if (!s->gone) fresh.push_back(std::move(s));
    }
    added.clear();
    std::sort(fresh.begin(), fresh.end(),
              [](const auto& a, const auto& b) { return readOrder(*a, *b); });
    auto next = std::make_shared<Snapshot>();
    next->reserve(snapshot->size() + fresh.size() - std::min(goneSince, snapshot->size()));
    auto in = fresh.begin();
    for (const auto& s : *snapshot) {
        if (s->gone) continue;
        while (in != fresh.end() && readOrder(**in, *s)) next->push_back(std::move(*in++));
        next->push_back(s);
    }
    while (in != fresh.end()) next->push_back(std::move(*in++));
    std::shared_ptr<const Snapshot> old = std::move(next);
    {
        const std::lock_guard guard(snapshotLock);
        std::swap(snapshot, old);
    }
    goneSince = 0;
    held -= goneBytes;
    goneBytes = 0;
    // old, the previous snapshot, is released here, outside snapshotLock
}

std::shared_ptr<const Snapshot> HistoryStore::Impl::currentSnapshot() const {
    // Series came or went since the last snapshot: the first reader to see
    // it makes the next one under the appenders' lock.
    if (stale.load(std::memory_order_acquire)) {
        const std::lock_guard appending(appendLock);
        if (stale.load(std::memory_order_relaxed)) {
            rebuildSnapshot();
            stale.store(false, std::memory_order_relaxed);
        }
    }
    const std::lock_guard guard(snapshotLock);
    return snapshot;
}

HistoryStats HistoryStore::stats() const {
    const std::lock_guard guard(impl_->appendLock);
    HistoryStats out;
    out.series = impl_->table.size();
    out.heldBytes = impl_->held;
    out.droppedOld = impl_->droppedOld;
    impl_->table.each([&](const Series& s) {
        out.points += s.points;
        out.chunks += s.sealed.size();
        out.streamBytes += s.sealedBytes + s.open.bytes().size();
    });
    return out;
}

std::vector<SeriesPoints> HistoryStore::read(std::uint64_t sinceNs, SeriesFilter filter,
                                             std::uint64_t nowNs) const {
    std::vector<SeriesPoints> out;
    impl_->visit(sinceNs, filter, nowNs,
                 [&](const Series& s, std::span<const std::uint64_t> times,
                     std::span<const std::uint64_t> values) {
                     SeriesPoints p;
                     p.identifier = {*s.host, *s.plugin, std::string(s.pluginInstance()),
                                     std::string(s.type()), std::string(s.typeInstance())};
                     p.kinds.assign(s.kinds().begin(), s.kinds().end());
                     p.names = s.names();
                     p.interval = s.interval();
                     p.times.assign(times.begin(), times.end());
                     const std::size_t n = s.kinds().size();
                     p.values.resize(n);
                     for (std::size_t k = 0; k < n; ++k) {
                         for (std::size_t i = 0; i < times.size(); ++i) {
                             p.values[k].push_back(valueOf(s.kinds()[k], values[i * n + k]));
                         }
                     }
                     out.push_back(std::move(p));
                 });
    return out;
}

void HistoryStore::writeAnswer(std::string& out, std::uint64_t sinceNs, SeriesFilter filter,
                               std::uint64_t nowNs) const {
    AnswerWriter writer(*this, sinceNs, filter, nowNs);
    while (writer.next(out, std::numeric_limits<std::size_t>::max())) {
    }
}

SeriesReader::SeriesReader() {
    // Room made before any lock is taken, so that the copies under a
    // series' lock do not allocate in the usual case.
    chunks.reserve(64);
    open.reserve(kChunkBytes + 1024);
}

std::size_t SeriesReader::read(const Series& s, std::uint64_t lower) {
    std::uint32_t openCount = 0;
    bool openMillis = false;
    std::uint64_t openLast = 0;
    {
        const std::lock_guard guard(s.lock);
        chunks.assign(s.sealed.begin(), s.sealed.end());
        const auto bytes = s.open.bytes();
        open.assign(bytes.begin(), bytes.end());
        openCount = s.open.count();
        openMillis = s.open.inMillis();
        openLast = s.openLast;
    }
    times.clear();
    values.clear();
    for (const ChunkRef& c : chunks) {
        if (c.last() < lower) continue;
        decodeChunk(c.bytes(), c.count(), c.inMillis(), s.interval(), s.kinds(), times, values);
    }
    chunks.clear();  // the chunks' bytes are not kept alive longer than needed
    if (openCount > 0 && openLast >= lower) {
        decodeChunk(open, openCount, openMillis, s.interval(), s.kinds(), times, values);
    }
    return static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), lower) -
                                    times.begin());
}

bool SeriesReader::first(const Series& s, std::uint64_t lower, std::uint64_t& at) {
    // The first chunk that reaches lower holds it: its first time when that
    // is not older than lower, else the one chunk is decoded.
    const ChunkRef* chunk = nullptr;
    ChunkRef held;
    std::uint32_t openCount = 0;
    bool openMillis = false;
    std::uint64_t openFirst = 0;
    {
        const std::lock_guard guard(s.lock);
        const auto it = std::find_if(s.sealed.begin(), s.sealed.end(),
                                     [&](const ChunkRef& c) { return c.last() >= lower; });
        if (it != s.sealed.end()) {
            held = *it;
            chunk = &held;
        } else if (s.open.count() > 0 && s.openLast >= lower) {
            openCount = s.open.count();
            openMillis = s.open.inMillis();
            openFirst = s.openFirst;
            if (openFirst < lower) {
                const auto bytes = s.open.bytes();
                open.assign(bytes.begin(), bytes.end());
            }
        } else {
            return false;
        }
    }
    times.clear();
    values.clear();
    if (chunk != nullptr) {
        if (chunk->first() >= lower) {
            at = chunk->first();
            return true;
        }
        decodeChunk(chunk->bytes(), chunk->count(), chunk->inMillis(), s.interval(), s.kinds(),
                    times, values);
    } else {
        if (openFirst >= lower) {
            at = openFirst;
            return true;
        }
        decodeChunk(open, openCount, openMillis, s.interval(), s.kinds(), times, values);
    }
    const auto it = std::lower_bound(times.begin(), times.end(), lower);
    if (it == times.end()) return false;
    at = *it;
    return true;
}

void visitSeries(const Snapshot& snapshot, std::uint64_t lower, SeriesFilter filter,
                 const std::function<void(const Series&, std::span<const std::uint64_t>,
                                          std::span<const std::uint64_t>)>& visit) {
    SeriesReader reader;
    for (const auto& sp : snapshot) {
        const Series& s = *sp;
        if (!filter(*s.host, *s.plugin)) continue;
        const std::size_t from = reader.read(s, lower);
        if (from == reader.times.size()) continue;
        const std::size_t n = s.kinds().size();
        visit(s, std::span(reader.times).subspan(from), std::span(reader.values).subspan(from * n));
    }
}

std::uint64_t HistoryStore::Impl::lowerOf(std::uint64_t sinceNs, std::uint64_t nowNs) {
    return std::max(sinceNs, cutoffOf(nowNs));
}

void HistoryStore::Impl::visit(
    std::uint64_t sinceNs, SeriesFilter filter, std::uint64_t nowNs,
    const std::function<void(const Series&, std::span<const std::uint64_t>,
                             std::span<const std::uint64_t>)>& each) const {
    const std::shared_ptr<const Snapshot> snap = currentSnapshot();
    visitSeries(*snap, lowerOf(sinceNs, nowNs), filter, each);
}

}  // namespace metricfeed::history
