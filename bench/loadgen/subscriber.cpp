#include "subscriber.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <random>

#include "inflate.hpp"
#include "marker.hpp"
#include "wire.hpp"

namespace metricfeed::loadgen {
namespace {

// Bounds: a message larger than this is a protocol fault for this workload,
// and the inflate cache holds the distinct payloads of the last few posts.
constexpr uint64_t kMaxMessage = 64u << 20;
constexpr size_t kCacheEntries = 64;
constexpr int64_t kCloseWaitUs = 3'000'000;

uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

thread_local std::mt19937_64 rng{std::random_device{}()};

}  // namespace

struct SubscriberGroup::Sub {
    enum class St : uint8_t { kWaiting, kConnecting, kHandshake, kOpen, kClosing, kDone };
    int fd = -1;
    St st = St::kWaiting;
    bool deflate = false, takeover = false, full_check = false, was_open = false;
    bool got_first = false, settled = false, in_msg = false, msg_compressed = false;
    int64_t open_at = 0;
    uint64_t max_seq = 0;
    std::string pending;  ///< bytes read but not yet parsed
    std::string msg;      ///< fragments of a message in progress
    std::string out;      ///< bytes not yet written
    std::string accept;   ///< expected Sec-WebSocket-Accept
    std::vector<uint64_t> seen;
    std::unique_ptr<Inflater> ctx;  ///< only when the server keeps its context
};

struct SubscriberGroup::CacheEntry {
    std::string payload;
    bool valid = false;
    std::optional<Marker> marker;
    uint64_t hash = 0;
};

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
    last_delivery_us = std::max(last_delivery_us, o.last_delivery_us);
    busy_cpu_us = std::max(busy_cpu_us, o.busy_cpu_us);
    latency_us.insert(latency_us.end(), o.latency_us.begin(), o.latency_us.end());
    for (auto& [seq, hashes] : o.texts)
        for (auto& [h, n] : hashes) texts[seq][h] += n;
}

SubscriberGroup::SubscriberGroup(const Options& opt, Shared& shared, int first_index, int count)
    : opt_(opt), shared_(shared) {
    int every = opt.full_check_every > 0 ? opt.full_check_every : std::max(1, opt.subs / 20);
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<Sub>();
        s->full_check = (first_index + i) % every == 0;
        subs_.push_back(std::move(s));
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
}

SubscriberGroup::~SubscriberGroup() {
    for (auto& s : subs_)
        if (s->fd >= 0) close(s->fd);
    close(epoll_);
}

void SubscriberGroup::start_connect(Sub& s) {
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        ++stats.connect_failed;
        s.st = Sub::St::kDone;
        settle(s);
        return;
    }
    int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = connect(s.fd, reinterpret_cast<const sockaddr*>(&opt_.sub.addr), sizeof opt_.sub.addr);
    if (rc != 0 && errno != EINPROGRESS) {
        ++stats.connect_failed;
        finish(s, false);
        return;
    }
    s.st = Sub::St::kConnecting;
    ++in_flight_;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.ptr = &s;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
}

void SubscriberGroup::send(Sub& s, std::string_view bytes) {
    s.out.append(bytes);
    while (!s.out.empty()) {
        ssize_t n = write(s.fd, s.out.data(), s.out.size());
        if (n > 0) {
            s.out.erase(0, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            break;
        } else {
            if (s.st == Sub::St::kHandshake) ++stats.handshake_failed;
            finish(s, true);
            return;
        }
    }
    epoll_event ev{};
    ev.events = EPOLLIN | (s.out.empty() ? 0u : uint32_t(EPOLLOUT));
    ev.data.ptr = &s;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &ev);
}

void SubscriberGroup::settle(Sub& s) {
    if (s.settled) return;
    s.settled = true;
    settled.fetch_add(1);
}

void SubscriberGroup::finish(Sub& s, bool count_disconnect) {
    if (s.st == Sub::St::kConnecting || s.st == Sub::St::kHandshake) --in_flight_;
    if (s.fd >= 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
        close(s.fd);
        s.fd = -1;
    }
    if (count_disconnect && s.st == Sub::St::kOpen) ++stats.disconnected;
    s.st = Sub::St::kDone;
    s.pending.clear();
    s.pending.shrink_to_fit();
    s.msg.clear();
    s.out.clear();
    settle(s);
}

void SubscriberGroup::on_event(Sub& s, uint32_t events) {
    if (s.st == Sub::St::kConnecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) {
            ++stats.connect_failed;
            finish(s, false);
            return;
        }
        std::string raw(16, '\0');
        for (char& c : raw) c = char(rng());
        std::string key = base64(raw);
        s.accept = websocket_accept(key);
        std::string req =
            "GET " + opt_.sub.path + " HTTP/1.1\r\nHost: " + opt_.sub.host +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
            "\r\nSec-WebSocket-Version: 13\r\n";
        if (opt_.deflate)
            req +=
                "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
                "server_no_context_takeover\r\n";
        req += "\r\n";
        s.st = Sub::St::kHandshake;
        send(s, req);
        return;
    }
    if ((events & EPOLLOUT) && !s.out.empty()) {
        send(s, {});
        if (s.st == Sub::St::kDone) return;
    }
    if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    for (;;) {
        ssize_t n = read(s.fd, buf_.data(), buf_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            if (s.st == Sub::St::kHandshake) ++stats.handshake_failed;
            finish(s, s.st == Sub::St::kOpen);
            return;
        }
        now_ = now_us();
        std::string_view data(buf_.data(), size_t(n));
        if (s.st == Sub::St::kHandshake) {
            s.pending.append(data);
            on_handshake(s);
        } else if (s.pending.empty()) {
            size_t used = on_frames(s, data);
            if (s.st != Sub::St::kDone) s.pending.assign(data.substr(used));
        } else {
            s.pending.append(data);
            size_t used = on_frames(s, s.pending);
            if (s.st != Sub::St::kDone) s.pending.erase(0, used);
        }
        if (s.st == Sub::St::kDone || size_t(n) < buf_.size()) return;
    }
}

void SubscriberGroup::on_handshake(Sub& s) {
    auto head = parse_response_head(s.pending);
    if (!head) {
        if (s.pending.size() > 16384) {
            ++stats.handshake_failed;
            finish(s, false);
        }
        return;
    }
    bool ok = head->status == 101 && head->has_token("Upgrade", "websocket") &&
              head->has_token("Connection", "upgrade") &&
              head->field("Sec-WebSocket-Accept") == std::string_view(s.accept);
    if (auto ext = head->field("Sec-WebSocket-Extensions")) {
        if (ext->find("permessage-deflate") == std::string_view::npos || !opt_.deflate) ok = false;
        s.deflate = true;
        s.takeover = ext->find("server_no_context_takeover") == std::string_view::npos;
    }
    if (!ok) {
        ++stats.handshake_failed;
        finish(s, false);
        return;
    }
    --in_flight_;
    s.st = Sub::St::kOpen;
    s.was_open = true;
    s.open_at = now_;
    s.seen.assign((shared_.last_seq + 64) / 64, 0);
    open_count.fetch_add(1);
    std::string rest = s.pending.substr(head->size);
    s.pending.clear();
    size_t used = on_frames(s, rest);
    if (s.st != Sub::St::kDone) s.pending.assign(std::string_view(rest).substr(used));
}

size_t SubscriberGroup::on_frames(Sub& s, std::string_view data) {
    size_t used = 0;
    while (s.st == Sub::St::kOpen || s.st == Sub::St::kClosing) {
        std::string_view rest = data.substr(used);
        auto h = parse_frame_header(rest);
        if (!h) break;
        if (h->length > kMaxMessage || h->masked || h->rsv2 || h->rsv3) {
            ++stats.proto_err;
            finish(s, true);
            break;
        }
        if (rest.size() - h->header_size < h->length) break;
        std::string_view payload = rest.substr(h->header_size, size_t(h->length));
        used += h->header_size + size_t(h->length);
        if (h->opcode >= 8) {
            if (!h->fin || h->length > 125 || h->rsv1 || h->opcode > 10) {
                ++stats.proto_err;
                finish(s, true);
                break;
            }
            if (h->opcode == 8) {  // the server closes: answer, then let go
                if (s.st == Sub::St::kOpen) {
                    ++stats.server_closed;
                    std::string frame;
                    append_client_frame(frame, 8,
                                        payload.substr(0, std::min<size_t>(2, payload.size())),
                                        uint32_t(rng()));
                    send(s, frame);
                }
                finish(s, s.st == Sub::St::kOpen);
                break;
            }
            if (h->opcode == 9) {
                std::string frame;
                append_client_frame(frame, 10, payload, uint32_t(rng()));
                send(s, frame);
            }
            continue;
        }
        bool first = h->opcode != 0;
        if (h->opcode > 2 || first == s.in_msg || (h->rsv1 && (!first || !s.deflate))) {
            ++stats.proto_err;
            finish(s, true);
            break;
        }
        if (first) s.msg_compressed = h->rsv1;
        if (first && h->fin) {
            on_message(s, payload, s.msg_compressed);
            continue;
        }
        s.msg.append(payload);
        s.in_msg = !h->fin;
        if (h->fin) {
            on_message(s, s.msg, s.msg_compressed);
            s.msg.clear();
        } else if (s.msg.size() > kMaxMessage) {
            ++stats.proto_err;
            finish(s, true);
        }
    }
    return used;
}

void SubscriberGroup::on_message(Sub& s, std::string_view payload, bool compressed) {
    std::optional<Marker> marker;
    uint64_t hash = 0;
    if (!compressed) {
        marker = find_marker(payload);
        if (s.full_check) hash = text_hash(payload);
    } else if (s.takeover) {
        ++stats.compressed;
        if (!s.ctx) s.ctx = std::make_unique<Inflater>();
        ++stats.inflations;
        if (!s.ctx->inflate(payload, text_, false)) {
            ++stats.inflate_err;
            return;
        }
        marker = find_marker(text_);
        hash = text_hash(text_);
    } else {
        ++stats.compressed;
        // Without context takeover equal payloads inflate to equal texts, so
        // each distinct payload is inflated once and recognised byte for byte.
        CacheEntry* hit = nullptr;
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
            e.valid = inflater_->inflate(payload, text_, true);
            if (e.valid) {
                e.marker = find_marker(text_);
                e.hash = text_hash(text_);
            }
            if (cache_.size() < kCacheEntries) {
                cache_.push_back(std::move(e));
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
    if (seq > shared_.last_seq) {
        ++stats.corrupt;
        return;
    }
    uint64_t& word = s.seen[seq / 64];
    uint64_t bit = uint64_t(1) << (seq % 64);
    if (word & bit) {
        ++stats.dup;
        return;
    }
    word |= bit;
    if (seq < s.max_seq) ++stats.reorder;
    s.max_seq = std::max(s.max_seq, seq);
    if (!s.got_first) {
        s.got_first = true;
        ++(seq == 0 ? stats.initial_ok : stats.initial_wrong);
        settle(s);
    }
    if (s.full_check) {
        ++stats.full_checked;
        ++stats.texts[seq][hash];
    }
    if (seq == 0) return;
    ++stats.deliveries;
    delivered.fetch_add(1, std::memory_order_relaxed);
    int64_t latency = now_ - marker->sent_us;
    stats.latency_us.push_back(uint32_t(std::clamp<int64_t>(latency, 0, UINT32_MAX)));
    stats.last_delivery_us = std::max(stats.last_delivery_us, now_);
}

void SubscriberGroup::begin_close() {
    closing_ = true;
    for (auto& sp : subs_) {
        Sub& s = *sp;
        if (s.st == Sub::St::kOpen) {
            std::string frame;
            append_client_frame(frame, 8, std::string_view("\x03\xe8", 2), uint32_t(rng()));
            s.st = Sub::St::kClosing;
            send(s, frame);
        } else if (s.st != Sub::St::kClosing && s.st != Sub::St::kDone) {
            finish(s, false);
        }
    }
}

void SubscriberGroup::run() {
    buf_.resize(256 * 1024);
    inflater_ = std::make_unique<Inflater>();
    const int limit = std::max(1, opt_.connect_concurrency / opt_.threads);
    const int64_t initial_wait_us = int64_t(opt_.initial_wait * 1e6);
    int64_t run_cpu_start = -1, close_deadline = 0, last_check = 0;
    std::vector<epoll_event> events(1024);
    for (;;) {
        Phase phase = shared_.phase.load();
        int64_t now = now_us();
        if (phase == Phase::kRun && run_cpu_start < 0) run_cpu_start = thread_cpu_us();
        if (phase == Phase::kClose && !closing_) {
            if (run_cpu_start >= 0) stats.busy_cpu_us = thread_cpu_us() - run_cpu_start;
            begin_close();
            close_deadline = now + kCloseWaitUs;
        }
        if (closing_) {
            bool live = false;
            for (auto& s : subs_) live = live || s->st == Sub::St::kClosing;
            if (!live || now > close_deadline) break;
        }
        while (!closing_ && in_flight_ < limit && next_connect_ < subs_.size())
            start_connect(*subs_[next_connect_++]);
        int n = epoll_wait(epoll_, events.data(), int(events.size()), 20);
        for (int i = 0; i < n; ++i) {
            Sub& s = *static_cast<Sub*>(events[size_t(i)].data.ptr);
            if (s.st != Sub::St::kDone) on_event(s, events[size_t(i)].events);
        }
        now = now_us();
        if (!closing_ && settled.load() < int(subs_.size()) && now - last_check > 50'000) {
            last_check = now;
            for (auto& s : subs_) {
                if (s->st == Sub::St::kOpen && !s->settled && now - s->open_at > initial_wait_us) {
                    ++stats.initial_missing;
                    settle(*s);
                }
            }
        }
    }
    for (auto& s : subs_)
        if (s->st != Sub::St::kDone) finish(*s, false);
}

void SubscriberGroup::count_lost(const std::vector<bool>& answered) {
    for (auto& s : subs_) {
        if (!s->was_open) continue;
        for (uint64_t seq = 1; seq < answered.size(); ++seq)
            if (answered[seq] && !(s->seen[seq / 64] >> (seq % 64) & 1)) ++stats.lost;
    }
}

}  // namespace metricfeed::loadgen
