// The per-subscriber state of a SubscriberGroup, shared by its connection
// handling (subscriber.cpp) and its message checks (subscriber_messages.cpp).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inflate.hpp"
#include "marker.hpp"
#include "subscriber.hpp"

namespace metricfeed::loadgen {

struct SubscriberGroup::Sub {
    enum class St : uint8_t { kWaiting, kConnecting, kHandshake, kOpen, kClosing, kDone };
    int fd = -1;
    St st = St::kWaiting;
    bool offer_deflate = false;  ///< the handshake offers permessage-deflate
    bool deflate = false, takeover = false, full_check = false, was_open = false;
    bool got_first = false, settled = false, in_msg = false, msg_compressed = false;
    int64_t open_at = 0;
    uint64_t max_seq = 0;
    int64_t max_sent_us = 0;        ///< when the post of max_seq was sent
    std::string pending;            ///< bytes read but not yet parsed
    std::string msg;                ///< fragments of a message in progress
    std::string out;                ///< bytes not yet written
    std::string accept;             ///< expected Sec-WebSocket-Accept
    std::vector<uint64_t> seen;     ///< a bit per sequence number received, grown as needed
    std::unique_ptr<Inflater> ctx;  ///< only when the server keeps its context
    // Fleet: the host this subscriber watches (0: the whole feed), what its
    // first message said about the feed, and what each message held.
    int host = 0;
    std::string host_name;
    std::atomic<Feed> feed{Feed::kUnknown};
    struct Tally {
        uint64_t seq;
        HostTally hosts;
    };
    std::vector<Tally> tallies;  ///< filtered feed: one per distinct message of this run
    /// Drain: the first seq (whole feed) or index into the host's posts
    /// (filtered feed) not known to have arrived.
    uint64_t cursor = 1;
};

struct SubscriberGroup::CacheEntry {
    std::string payload;
    bool valid = false;
    std::optional<Marker> marker;
    uint64_t hash = 0;
    std::string text;  ///< the inflated text, kept only for host watchers' checks
};

}  // namespace metricfeed::loadgen
