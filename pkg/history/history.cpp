#include "history/history.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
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

// Puts the names of a record's data sources as the live feed writes them.
template <typename Put>
void eachName(const valuelist::FlatBatch& b, const valuelist::FlatRecord& r, Put put) {
    char digits[24];
    for (std::size_t k = 0; k < r.valueCount; ++k) {
        if (r.hasNames) {
            put(b.view(b.names[r.namesFrom + k]));
        } else if (r.valueCount == 1) {
            put(std::string_view("value"));
        } else {
            const auto end = std::to_chars(digits, digits + sizeof digits, k).ptr;
            put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
        }
    }
}

void putLength(std::string& key, std::size_t n) {
    const auto len = static_cast<std::uint32_t>(n);
    key.append(reinterpret_cast<const char*>(&len), sizeof len);
}

void putText(std::string& key, std::string_view s) {
    putLength(key, s.size());
    key.append(s);
}

// The map key of a record's series: every identifying part, length-prefixed.
void makeKey(const valuelist::FlatBatch& b, const valuelist::FlatRecord& r, std::string& key) {
    key.clear();
    putText(key, b.view(r.host));
    putText(key, b.view(r.plugin));
    putText(key, b.view(r.pluginInstance));
    putText(key, b.view(r.type));
    putText(key, b.view(r.typeInstance));
    putLength(key, r.valueCount);
    for (std::size_t k = 0; k < r.valueCount; ++k) {
        key.push_back(static_cast<char>(b.values[r.valuesFrom + k].kind));
    }
    eachName(b, r, [&](std::string_view name) { putText(key, name); });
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
    enc.start(millis, s.interval, s.kinds.size());
    const std::size_t n = s.kinds.size();
    for (std::size_t p = 0; p < times.size(); ++p) {
        std::uint64_t t = times[p];
        if (millis) millisFor(times[p], t);
        enc.append(t, values.data() + p * n, s.kinds);
    }
}

Chunk sealChunk(const ChunkEncoder& enc, std::uint64_t first, std::uint64_t last) {
    const auto bytes = enc.bytes();
    // Not value-initialised: every byte is copied over at once.
    std::shared_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size()]);
    std::memcpy(data.get(), bytes.data(), bytes.size());
    Chunk c;
    c.data = std::move(data);
    c.size = static_cast<std::uint32_t>(bytes.size());
    c.count = enc.count();
    c.first = first;
    c.last = last;
    c.inMillis = enc.inMillis();
    return c;
}

}  // namespace

std::size_t Series::dynamicBytes() const {
    return sealedBytes + sealed.size() * kChunkOverhead + sealed.capacity() * sizeof(Chunk) +
           open.capacityBytes() + kinds.size() * 2 * sizeof(std::uint64_t);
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

void HistoryStore::append(const valuelist::FlatBatch& batch, std::uint64_t nowNs) {
    impl_->append(batch, nowNs);
}

bool ReadOrder::operator()(const std::shared_ptr<Series>& a,
                           const std::shared_ptr<Series>& b) const {
    const auto& x = a->identifier;
    const auto& y = b->identifier;
    return std::tie(x.host, x.plugin, x.plugin_instance, x.type, x.type_instance, a->key) <
           std::tie(y.host, y.plugin, y.plugin_instance, y.type, y.type_instance, b->key);
}

void HistoryStore::Impl::append(const valuelist::FlatBatch& batch, std::uint64_t nowNs) {
    const std::lock_guard guard(appendLock);
    const std::uint64_t cutoff = cutoffOf(nowNs);
    for (const std::size_t index : batch.entries) {
        if (index == valuelist::FlatBatch::nullEntry) continue;
        const valuelist::FlatRecord& r = batch.records[index];
        if (r.valueCount == 0) continue;
        if (r.time < cutoff) {
            ++droppedOld;
            continue;
        }
        makeKey(batch, r, keyScratch);
        auto it = series.find(std::string_view(keyScratch));
        if (it == series.end()) it = create(batch, r);
        Series& s = *it->second;
        raw.resize(r.valueCount);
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
        Series& s = *age.begin()->second;
        if (age.begin()->first >= cutoff || s.oldestLast() >= cutoff) break;
        dropOldest(s);
    }
    while (held > bound && !age.empty()) dropOldest(*age.begin()->second);
    if (dirty) {
        // Readers make the next snapshot when they need it.
        stale.store(true, std::memory_order_release);
        dirty = false;
    }
}

HistoryStore::Impl::SeriesMap::iterator HistoryStore::Impl::create(const valuelist::FlatBatch& b,
                                                                   const valuelist::FlatRecord& r) {
    auto s = std::make_shared<Series>();
    s->key = keyScratch;
    s->identifier = {std::string(b.view(r.host)), std::string(b.view(r.plugin)),
                     std::string(b.view(r.pluginInstance)), std::string(b.view(r.type)),
                     std::string(b.view(r.typeInstance))};
    for (std::size_t k = 0; k < r.valueCount; ++k) {
        s->kinds.push_back(b.values[r.valuesFrom + k].kind);
    }
    eachName(b, r, [&](std::string_view name) { s->names.emplace_back(name); });
    s->interval = r.interval;
    s->fixedBytes = sizeof(Series) + kSeriesOverhead + s->key.capacity() * 2 + s->kinds.capacity();
    for (const auto& name : s->names) s->fixedBytes += sizeof(std::string) + name.capacity();
    held += s->fixedBytes;
    dirty = true;
    ordered.insert(s);
    return series.emplace(s->key, std::move(s)).first;
}

void HistoryStore::Impl::appendNewest(Series& s, std::uint64_t ns) {
    std::uint64_t ms = 0;
    const bool fits = millisFor(ns, ms);
    if (s.open.count() > 0 &&
        (ns - s.openFirst >= kChunkSpan || s.open.bytes().size() >= kChunkBytes ||
         (s.open.inMillis() && !fits))) {
        // Made outside the lock: only this thread changes the open chunk.
        Chunk sealed = sealChunk(s.open, s.openFirst, s.openLast);
        s.sealedBytes += sealed.size;
        const std::lock_guard guard(s.lock);
        s.sealed.push_back(std::move(sealed));
        s.open.clear(false);
    }
    const std::lock_guard guard(s.lock);
    if (s.open.count() == 0) {
        s.open.start(fits, s.interval, s.kinds.size());
        s.openFirst = ns;
    }
    s.open.append(s.open.inMillis() ? ms : ns, raw.data(), s.kinds);
    s.openLast = ns;
    ++s.points;
}

void HistoryStore::Impl::insertPast(Series& s, std::uint64_t ns) {
    // Rare: a time at or before the last one. The chunk it falls in is
    // decoded, the point put in its place, and the chunk encoded again and
    // swapped in whole, so a reader sees it before or after, never between.
    const std::size_t n = s.kinds.size();
    pastTimes.clear();
    pastValues.clear();
    if (s.open.count() > 0 && (ns >= s.openFirst || s.sealed.empty())) {
        decodeChunk(s.open.bytes(), s.open.count(), s.open.inMillis(), s.interval, s.kinds,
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
    while (i + 1 < s.sealed.size() && s.sealed[i + 1].first <= ns) ++i;
    const Chunk& old = s.sealed[i];
    decodeChunk({old.data.get(), old.size}, old.count, old.inMillis, s.interval, s.kinds, pastTimes,
                pastValues);
    if (merge(pastTimes, pastValues, ns, raw.data(), n)) ++s.points;
    ChunkEncoder fresh;
    encodeAll(fresh, s, pastTimes, pastValues);
    Chunk replacement = sealChunk(fresh, pastTimes.front(), pastTimes.back());
    s.sealedBytes = s.sealedBytes - old.size + replacement.size;
    {
        const std::lock_guard guard(s.lock);
        std::swap(s.sealed[i], replacement);
    }
    // replacement, now the old chunk, is released here, outside the lock
}

void HistoryStore::Impl::rekey(Series& s) {
    const std::uint64_t key = s.oldestFirst();
    if (!s.indexed) {
        age.emplace(key, &s);
        s.indexed = true;
    } else if (key != s.ageKey) {
        // The set's own node is moved: no allocation.
        auto node = age.extract({s.ageKey, &s});
        node.value().first = key;
        age.insert(std::move(node));
    }
    s.ageKey = key;
}

void HistoryStore::Impl::dropOldest(Series& s) {
    const std::size_t before = s.dynamicBytes();
    Chunk victim;
    {
        const std::lock_guard guard(s.lock);
        if (!s.sealed.empty()) {
            victim = std::move(s.sealed.front());
            s.sealed.erase(s.sealed.begin());
        } else {
            s.open.clear(true);
        }
    }
    if (victim.data) {
        s.sealedBytes -= victim.size;
        s.points -= victim.count;
    } else {
        s.points = 0;
    }
    held = held + s.dynamicBytes() - before;
    if (!s.empty()) {
        rekey(s);
        return;
    }
    age.erase({s.ageKey, &s});
    held -= s.fixedBytes + s.dynamicBytes();
    const auto it = series.find(std::string_view(s.key));
    const std::shared_ptr<Series> keep = std::move(it->second);  // readers may hold it too
    series.erase(it);
    ordered.erase(keep);
    dirty = true;
}

std::shared_ptr<const Snapshot> HistoryStore::Impl::currentSnapshot() const {
    // Series came or went since the last snapshot: the first reader to see
    // it copies the list (in order, no sort) under the appenders' lock.
    if (stale.load(std::memory_order_acquire)) {
        const std::lock_guard appending(appendLock);
        if (stale.load(std::memory_order_relaxed)) {
            std::shared_ptr<const Snapshot> old =
                std::make_shared<const Snapshot>(ordered.begin(), ordered.end());
            {
                const std::lock_guard guard(snapshotLock);
                std::swap(snapshot, old);
            }
            stale.store(false, std::memory_order_relaxed);
            // old, the previous snapshot, is released here, outside snapshotLock
        }
    }
    const std::lock_guard guard(snapshotLock);
    return snapshot;
}

HistoryStats HistoryStore::stats() const {
    const std::lock_guard guard(impl_->appendLock);
    HistoryStats out;
    out.series = impl_->series.size();
    out.heldBytes = impl_->held;
    out.droppedOld = impl_->droppedOld;
    for (const auto& entry : impl_->series) {
        const Series& s = *entry.second;
        out.points += s.points;
        out.chunks += s.sealed.size();
        out.streamBytes += s.sealedBytes + s.open.bytes().size();
    }
    return out;
}

std::vector<SeriesPoints> HistoryStore::read(std::uint64_t sinceNs, SeriesFilter filter,
                                             std::uint64_t nowNs) const {
    std::vector<SeriesPoints> out;
    impl_->visit(sinceNs, filter, nowNs,
                 [&](const Series& s, std::span<const std::uint64_t> times,
                     std::span<const std::uint64_t> values) {
                     SeriesPoints p;
                     p.identifier = s.identifier;
                     p.kinds = s.kinds;
                     p.names = s.names;
                     p.interval = s.interval;
                     p.times.assign(times.begin(), times.end());
                     const std::size_t n = s.kinds.size();
                     p.values.resize(n);
                     for (std::size_t k = 0; k < n; ++k) {
                         for (std::size_t i = 0; i < times.size(); ++i) {
                             p.values[k].push_back(valueOf(s.kinds[k], values[i * n + k]));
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
    for (const Chunk& c : chunks) {
        if (c.last < lower) continue;
        decodeChunk({c.data.get(), c.size}, c.count, c.inMillis, s.interval, s.kinds, times,
                    values);
    }
    chunks.clear();  // the chunks' bytes are not kept alive longer than needed
    if (openCount > 0 && openLast >= lower) {
        decodeChunk(open, openCount, openMillis, s.interval, s.kinds, times, values);
    }
    return static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), lower) -
                                    times.begin());
}

bool SeriesReader::first(const Series& s, std::uint64_t lower, std::uint64_t& at) {
    // The first chunk that reaches lower holds it: its first time when that
    // is not older than lower, else the one chunk is decoded.
    const Chunk* chunk = nullptr;
    Chunk held;
    std::uint32_t openCount = 0;
    bool openMillis = false;
    std::uint64_t openFirst = 0;
    {
        const std::lock_guard guard(s.lock);
        const auto it = std::find_if(s.sealed.begin(), s.sealed.end(),
                                     [&](const Chunk& c) { return c.last >= lower; });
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
        if (chunk->first >= lower) {
            at = chunk->first;
            return true;
        }
        decodeChunk({chunk->data.get(), chunk->size}, chunk->count, chunk->inMillis, s.interval,
                    s.kinds, times, values);
    } else {
        if (openFirst >= lower) {
            at = openFirst;
            return true;
        }
        decodeChunk(open, openCount, openMillis, s.interval, s.kinds, times, values);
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
        if (!filter(s.identifier.host, s.identifier.plugin)) continue;
        const std::size_t from = reader.read(s, lower);
        if (from == reader.times.size()) continue;
        const std::size_t n = s.kinds.size();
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
