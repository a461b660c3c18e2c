// WebSocket subscribers: one event-loop thread serves a group of them. Each
// subscriber checks the handshake, then reads every message, finds its marker
// and counts what arrived twice, out of order, or not at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fleet.hpp"
#include "options.hpp"
#include "run.hpp"

namespace metricfeed::loadgen {

/// Counters of one group, summed over groups after the run.
struct SubscriberStats {
    uint64_t deliveries = 0;  ///< messages of this run with seq >= 1, before close
    uint64_t lost = 0;        ///< filled in after the run (needs the answered posts)
    uint64_t dup = 0, reorder = 0, corrupt = 0, foreign = 0, unmarked = 0;
    uint64_t proto_err = 0, inflate_err = 0, disconnected = 0;
    uint64_t connect_failed = 0, handshake_failed = 0;
    uint64_t initial_ok = 0, initial_missing = 0, initial_stale = 0, initial_wrong = 0;
    uint64_t after_close = 0, full_checked = 0, compressed = 0, inflations = 0;
    uint64_t server_closed = 0;  ///< closed by the server before the close phase
    // Host watchers (fleet): how many got a filtered feed and how many the
    // whole feed; messages of a filtered feed that held another host's value
    // lists, or another number of its own host's than the batch had.
    uint64_t host_subs_filtered = 0, host_subs_whole = 0;
    uint64_t wrong_host = 0, wrong_count = 0;
    int64_t last_delivery_us = 0;
    int64_t busy_cpu_us = 0;  ///< thread CPU during the run phase
    std::vector<uint32_t> latency_us;
    /// Fully checked texts: (seq << 16 | host of a filtered feed, else 0) -> text hash -> count.
    std::map<uint64_t, std::map<uint64_t, uint64_t>> texts;

    void merge(SubscriberStats&& other);
};

/// What a host watcher's feed turned out to be.
enum class Feed : uint8_t { kUnknown, kFiltered, kWhole };

/// Fleet posts by host: for each host, (seq, that host's value lists in it)
/// of every post that was sent, in sequence order.
using HostPosts = std::vector<std::vector<std::pair<uint64_t, uint32_t>>>;

/// One thread's share of the subscribers.
class SubscriberGroup {
  public:
    SubscriberGroup(const Options& opt, Shared& shared, int first_index, int count);
    ~SubscriberGroup();

    /// Thread body: connects, reads until the close phase, closes.
    void run();

    /// Subscribers that have their first message, failed, or gave up waiting.
    std::atomic<int> settled{0};
    /// Subscribers whose handshake succeeded.
    std::atomic<int> open_count{0};
    /// Once the drain has begun: open subscribers that still miss an answered
    /// post they should get (-1 until counted).
    std::atomic<int> unfinished{-1};

    /// After run(): counts, per subscriber that got a 101, the posts marked
    /// `ok` in `answered` (indexed by seq, from 1) that it never received.
    /// A host watcher with a filtered feed expects the posts that held its
    /// host (`by_host`), and each message with exactly that host's value
    /// lists of the batch.
    void count_lost(const std::vector<bool>& answered, const HostPosts* by_host);

    /// Deliveries to expect once `ok_posts` posts were answered, of which
    /// `ok_posts_of_host[h]` held host h (host watchers with a filtered feed).
    uint64_t expected_deliveries(uint64_t ok_posts,
                                 const std::vector<uint64_t>& ok_posts_of_host) const;

    SubscriberStats stats;

  private:
    struct Sub;
    struct CacheEntry;
    void start_connect(Sub& s);
    void on_event(Sub& s, uint32_t events);
    void on_handshake(Sub& s);
    size_t on_frames(Sub& s, std::string_view data);
    void on_message(Sub& s, std::string_view payload, bool compressed);
    void send(Sub& s, std::string_view bytes);
    void finish(Sub& s, bool count_disconnect);
    void settle(Sub& s);
    void begin_close();
    bool caught_up(Sub& s) const;
    void count_unfinished();

    const Options& opt_;
    Shared& shared_;
    std::vector<std::unique_ptr<Sub>> subs_;
    size_t next_connect_ = 0;
    int in_flight_ = 0;
    int epoll_ = -1;
    bool closing_ = false;
    int64_t now_ = 0;  ///< time of the last read
    std::vector<char> buf_;
    std::string text_;  ///< inflated text of the current message
    std::vector<CacheEntry> cache_;
    size_t cache_next_ = 0;
    std::unique_ptr<class Inflater> inflater_;
};

}  // namespace metricfeed::loadgen
