/*
 * Checks the messages that subscribers receive and turns them into counters. on_message gets a
 * message's text, inflating it if needed, finds the marker in it, and screens it by phase, run and
 * sequence number before recording it in the subscriber's bitmap, tallies and latencies.
 * count_lost later compares those records with the posts that were answered, so it belongs after
 * the last message. expected_deliveries works out the matching total, and merge folds one set of
 * results into another.
 */
#include <algorithm>
#include <cstring>
#include <functional>

#include "subscriber_state.hpp"

namespace metricfeed::loadgen {
namespace {

// The inflate cache holds the distinct payloads of the last few posts.
constexpr size_t kCacheEntries = 64;

// std::hash is only consistent within one execution of the program, so these values can be
// compared between groups of one process but not stored.
uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

// Counters are summed here by hand, so a counter added to the struct also needs a line here or its
// counts vanish on merging.
void SubscriberStats::merge(SubscriberStats&& o) {
    deliveries += o.deliveries;
    lost += o.lost;
    dup += o.dup;
    reorder += o.reorder;
    corrupt += o.corrupt;
    foreign += o.foreign;
    unmarked += o.unmarked;
    proto_err += o.proto_err;
    inflate_err += o.inflate_err;
    disconnected += o.disconnected;
    connect_failed += o.connect_failed;
    handshake_failed += o.handshake_failed;
    initial_ok += o.initial_ok;
    initial_missing += o.initial_missing;
    initial_stale += o.initial_stale;
    initial_wrong += o.initial_wrong;
    after_close += o.after_close;
    full_checked += o.full_checked;
    compressed += o.compressed;
    inflations += o.inflations;
    server_closed += o.server_closed;
    host_subs_filtered += o.host_subs_filtered;
    host_subs_whole += o.host_subs_whole;
    wrong_host += o.wrong_host;
    wrong_count += o.wrong_count;
    // The latest delivery and the largest CPU time are maxima over the merged parts; adding them
    // up would mean nothing.
    last_delivery_us = std::max(last_delivery_us, o.last_delivery_us);
    busy_cpu_us = std::max(busy_cpu_us, o.busy_cpu_us);
    latency_us.insert(latency_us.end(), o.latency_us.begin(), o.latency_us.end());
    // Counts of equal texts add up: {a: 3} merged with {a: 2, b: 1} gives {a: 5, b: 1}. A second
    // hash under one key shows that texts differed.
    for (auto& [seq, hashes] : o.texts)
        for (auto& [h, n] : hashes) texts[seq][h] += n;
}

void SubscriberGroup::on_message(Sub& s, std::string_view payload, bool compressed) {
    std::optional<Marker> marker;
    uint64_t hash = 0;
    std::string_view text;  // the message's text, for a host watcher's checks
    if (!compressed) {
        marker = find_marker(payload);
        if (s.full_check) hash = text_hash(payload);
        text = payload;
    } else if (s.takeover) {
        ++stats.compressed;
        if (!s.ctx) s.ctx = std::make_unique<Inflater>();
        ++stats.inflations;
        // With context takeover a message may refer back to earlier ones, so each compressed
        // message is inflated in order, even one that the checks below discard.
        if (!s.ctx->inflate(payload, text_, false)) {
            ++stats.inflate_err;
            return;
        }
        marker = find_marker(text_);
        hash = text_hash(text_);
        text = text_;
    } else {
        ++stats.compressed;
        // Without context takeover equal payloads inflate to equal texts, so
        // each distinct payload is inflated once and recognised byte for byte.
        CacheEntry* hit = nullptr;
        // Searches from the newest entry back. With 64 entries and cache_next_ at 5 it visits 4,
        // 3, 2, 1, 0, 63 and so on down to 5.
        for (size_t i = 0; i < cache_.size() && !hit; ++i) {
            CacheEntry& e = cache_[(cache_next_ + cache_.size() - 1 - i) % cache_.size()];
            if (e.payload.size() == payload.size() &&
                std::memcmp(e.payload.data(), payload.data(), payload.size()) == 0)
                hit = &e;
        }
        if (!hit) {
            ++stats.inflations;
            CacheEntry e;
            e.payload.assign(payload);
            // A payload that fails to inflate is cached too, so its repeats count as errors
            // without another attempt.
            e.valid = inflater_->inflate(payload, text_, true);
            if (e.valid) {
                e.marker = find_marker(text_);
                e.hash = text_hash(text_);
                if (opt_.host_subs > 0) e.text = text_;
            }
            if (cache_.size() < kCacheEntries) {
                cache_.push_back(std::move(e));
                // Taken after the push, since growing the vector may move its entries.
                hit = &cache_.back();
                cache_next_ = cache_.size() % kCacheEntries;
            } else {
                cache_[cache_next_] = std::move(e);
                hit = &cache_[cache_next_];
                cache_next_ = (cache_next_ + 1) % kCacheEntries;
            }
        }
        if (!hit->valid) {
            ++stats.inflate_err;
            return;
        }
        marker = hit->marker;
        hash = hit->hash;
        text = hit->text;
    }
    if (s.st == Sub::St::kClosing ||
        shared_.phase.load(std::memory_order_relaxed) == Phase::kClose) {
        ++stats.after_close;
        return;
    }
    if (!marker) {
        ++stats.unmarked;
        return;
    }
    // A host watcher's first message tells whether the relay filters: the
    // priming post holds every host, so the whole feed shows other hosts.
    Feed feed = s.feed.load(std::memory_order_relaxed);
    // Own entries and no foreign ones mean a filtered feed. A first text without this host counts
    // as the whole feed, and the verdict is kept for later messages.
    if (s.host != 0 && feed == Feed::kUnknown) {
        const HostTally first = scan_hosts(text, s.host_name, true);
        feed = first.foreign == 0 && first.own > 0 ? Feed::kFiltered : Feed::kWhole;
        s.feed.store(feed, std::memory_order_relaxed);
    }
    const bool filtered = feed == Feed::kFiltered;
    if (marker->run != shared_.run_id) {
        if (!s.got_first) {
            ++stats.initial_stale;
            s.got_first = true;
            settle(s);
        } else {
            ++stats.foreign;
        }
        return;
    }
    uint64_t seq = marker->seq;
    // Checked before the bitmap is touched, so a mangled number can't make it grow without bound.
    if (seq > shared_.last_seq) {
        ++stats.corrupt;
        return;
    }
    // One bit per number: seq 130 is bit 2 of word 2, which needs three words.
    if (seq / 64 >= s.seen.size()) s.seen.resize(seq / 64 + 1, 0);
    uint64_t& word = s.seen[seq / 64];
    uint64_t bit = uint64_t(1) << (seq % 64);
    if (word & bit) {
        ++stats.dup;
        return;
    }
    word |= bit;
    if (seq < s.max_seq) {
        // Out of sequence order is a fault only when this post had been
        // answered before the later one was sent.
        const int64_t answered = shared_.answered_us[seq].load(std::memory_order_relaxed);
        // If post 7 was sent at 5000 and arrived first, post 6 counts as reordered when answered
        // at 4800, but not at 5200 or when its time is still 0.
        if (answered != 0 && answered <= s.max_sent_us) ++stats.reorder;
    } else {
        s.max_seq = seq;
        s.max_sent_us = marker->sent_us;
    }
    if (!s.got_first) {
        s.got_first = true;
        ++(seq == 0 ? stats.initial_ok : stats.initial_wrong);
        settle(s);
    }
    // Checked after the run, against what each post held.
    if (filtered) s.tallies.push_back({seq, scan_hosts(text, s.host_name, false)});
    if (s.full_check) {
        ++stats.full_checked;
        // Filtered subscribers of different hosts get different texts of one post, so the host
        // goes into the low 16 bits, which it must fit: seq 3 with host 5 gives 196613.
        ++stats.texts[seq << 16 | (filtered ? uint64_t(s.host) : 0)][hash];
    }
    // The priming post, seq 0, is left out of deliveries and latencies, just as count_lost starts
    // at 1.
    if (seq == 0) return;
    ++stats.deliveries;
    int64_t latency = now_ - marker->sent_us;
    // A negative latency becomes 0, and one over about 71 minutes is capped at the 32-bit limit.
    stats.latency_us.push_back(uint32_t(std::clamp<int64_t>(latency, 0, UINT32_MAX)));
    stats.last_delivery_us = std::max(stats.last_delivery_us, now_);
}

void SubscriberGroup::count_lost(const std::vector<bool>& answered, const HostPosts* by_host) {
    for (auto& sp : subs_) {
        const Sub& s = *sp;
        if (!s.was_open) continue;
        auto seen = [&s](uint64_t seq) {
            return seq / 64 < s.seen.size() && (s.seen[seq / 64] >> (seq % 64) & 1);
        };
        const Feed feed = s.feed.load(std::memory_order_relaxed);
        if (s.host != 0 && feed != Feed::kUnknown)
            ++(feed == Feed::kFiltered ? stats.host_subs_filtered : stats.host_subs_whole);
        // A watcher whose feed is still unknown is held to the whole feed, so one that received
        // nothing loses each answered post.
        if (s.host == 0 || feed != Feed::kFiltered || by_host == nullptr) {
            for (uint64_t seq = 1; seq < answered.size(); ++seq)
                if (answered[seq] && !seen(seq)) ++stats.lost;
            continue;
        }
        const auto& posts = (*by_host)[size_t(s.host)];
        for (const auto& [seq, count] : posts)
            if (seq >= 1 && seq < answered.size() && answered[seq] && !seen(seq)) ++stats.lost;
        for (const Sub::Tally& t : s.tallies) {
            if (t.hosts.foreign != 0) {
                ++stats.wrong_host;
                continue;
            }
            // Needs posts sorted by seq. With posts (2, 4) and (5, 3), a tally for seq 5 expects
            // 3; one for seq 4 also lands on (5, 3), but the number differs, so it expects 0.
            auto it = std::lower_bound(posts.begin(), posts.end(), std::pair(t.seq, uint32_t(0)));
            const uint32_t expected = it != posts.end() && it->first == t.seq ? it->second : 0;
            if (t.hosts.own != expected) ++stats.wrong_count;
        }
    }
}

// With 100 good posts, 40 of them holding host 2, a whole-feed subscriber and a filtered watcher
// of host 2 make 140. A host beyond the vector counts as whole feed.
uint64_t SubscriberGroup::expected_deliveries(uint64_t ok_posts,
                                              const std::vector<uint64_t>& ok_posts_of_host) const {
    uint64_t total = 0;
    for (const auto& s : subs_) {
        if (!s->was_open) continue;
        const bool filtered = s->host != 0 && size_t(s->host) < ok_posts_of_host.size() &&
                              s->feed.load(std::memory_order_relaxed) == Feed::kFiltered;
        total += filtered ? ok_posts_of_host[size_t(s->host)] : ok_posts;
    }
    return total;
}

}  // namespace metricfeed::loadgen
