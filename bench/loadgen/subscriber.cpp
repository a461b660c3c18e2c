/*
 * Runs a group of WebSocket subscribers on one epoll loop, from connecting to the closing
 * handshake. run() starts connections up to a limit and passes socket events to on_event(), which
 * feeds the bytes to on_handshake() until the 101 has come and to on_frames() afterwards; complete
 * messages go on to on_message(). Bytes that do not yet make a whole head or frame wait in the
 * subscriber's `pending`. Almost every ending goes through finish(), which may happen deep inside
 * send() or on_frames(), so callers look at the state again before they touch the subscriber.
 * Phase and drain flag come in through Shared, and progress goes out through atomics.
 */
#include "subscriber.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>

#include "subscriber_state.hpp"
#include "wire.hpp"

namespace metricfeed::loadgen {
namespace {

// A message larger than this is a protocol fault for this workload.
constexpr uint64_t kMaxMessage = 64u << 20;
// Longest wait for the servers' answers to our close frames before run() drops the connections.
constexpr int64_t kCloseWaitUs = 3'000'000;

// One engine per thread, so handshake keys and frame masks need no lock.
thread_local std::mt19937_64 rng{std::random_device{}()};

}  // namespace

SubscriberGroup::SubscriberGroup(const Options& opt, Shared& shared, int first_index, int count)
    : opt_(opt), shared_(shared) {
    // By default about 20 subscribers of the whole run check in full: 400 give every 20th. With 10
    // the quotient is 0 and is raised to 1, which also keeps the modulo below valid.
    int every = opt.full_check_every > 0 ? opt.full_check_every
                                         : std::max(1, (opt.subs + opt.host_subs) / 20);
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<Sub>();
        // Uses the index within the whole run, so the pattern does not depend on how subscribers
        // are split over threads.
        s->full_check = (first_index + i) % every == 0;
        s->offer_deflate = opt.deflate || (opt.deflate_half && (first_index + i) % 2 == 1);
        // After the --subs whole-feed subscribers come the host watchers,
        // host 1, 2, ... in turn.
        if (const int k = first_index + i - opt.subs; k >= 0) {
            // With a fleet of 3, k = 0, 1, 2, 3 gives hosts 1, 2, 3, 1. Numbers start at 1 because
            // host 0 stands for a whole-feed subscriber. The fleet size must not be 0 here.
            s->host = k % opt.fleet + 1;
            s->host_name = fleet_host_name(s->host);
        }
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
        // finish() is not used on this path, so the subscriber is settled here; otherwise
        // `settled` could not reach the group's size.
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
    // State and counter change together: finish() takes one off in_flight_ for a subscriber that
    // is connecting or in its handshake.
    s.st = Sub::St::kConnecting;
    ++in_flight_;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.ptr = &s;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
}

// Queues the bytes and writes what the socket takes; on_event() calls again with nothing new to
// flush the rest. A write error finishes the subscriber, so the caller has to check for kDone
// afterwards.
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
    // EPOLLOUT is asked for only while bytes are queued; the level-triggered loop would otherwise
    // wake all the time for a writable socket.
    ev.events = EPOLLIN | (s.out.empty() ? 0u : uint32_t(EPOLLOUT));
    ev.data.ptr = &s;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &ev);
}

void SubscriberGroup::settle(Sub& s) {
    if (s.settled) return;
    s.settled = true;
    settled.fetch_add(1);
}

// Both counters depend on the old state, so they are updated before it becomes kDone. A second
// call is harmless, since fd is -1 and the state matches neither test. Clearing `pending`
// invalidates any view into it, which is why on_frames() stops right after a call.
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
        // The outcome of a non-blocking connect is read from SO_ERROR once the first event
        // arrives.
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
        std::string path = opt_.sub.path;
        if (s.host != 0)
            path += (path.find('?') == std::string::npos ? "?host=" : "&host=") + s.host_name;
        std::string req =
            "GET " + path + " HTTP/1.1\r\nHost: " + opt_.sub.host +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
            "\r\nSec-WebSocket-Version: 13\r\n";
        if (s.offer_deflate)
            req +=
                "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
                "server_no_context_takeover\r\n";
        req += "\r\n";
        // Set before sending, so that a failed write counts as a failed handshake.
        s.st = Sub::St::kHandshake;
        send(s, req);
        return;
    }
    if ((events & EPOLLOUT) && !s.out.empty()) {
        send(s, {});
        if (s.st == Sub::St::kDone) return;
    }
    // Errors and hang-ups go on to read(), which first delivers bytes still queued and then
    // reports the end.
    if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    for (;;) {
        ssize_t n = read(s.fd, buf_.data(), buf_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            if (s.st == Sub::St::kHandshake) ++stats.handshake_failed;
            // An end of stream while closing is expected and not counted as a disconnect.
            finish(s, s.st == Sub::St::kOpen);
            return;
        }
        now_ = now_us();
        std::string_view data(buf_.data(), size_t(n));
        if (s.st == Sub::St::kHandshake) {
            s.pending.append(data);
            on_handshake(s);
        } else if (s.pending.empty()) {
            // With nothing left over from earlier reads, frames are parsed straight from the read
            // buffer and only an incomplete tail is copied.
            size_t used = on_frames(s, data);
            if (s.st != Sub::St::kDone) s.pending.assign(data.substr(used));
        } else {
            s.pending.append(data);
            size_t used = on_frames(s, s.pending);
            if (s.st != Sub::St::kDone) s.pending.erase(0, used);
        }
        // A short read means the socket is drained for now, which saves a read that would return
        // EAGAIN; epoll reports later data again.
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
    // An extension that was not offered fails the handshake. An offer the server leaves unanswered
    // is fine and means plain messages. Unless the server confirms server_no_context_takeover, its
    // messages may refer back to earlier ones.
    if (auto ext = head->field("Sec-WebSocket-Extensions")) {
        if (ext->find("permessage-deflate") == std::string_view::npos || !s.offer_deflate)
            ok = false;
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
    s.seen.clear();
    open_count.fetch_add(1);
    // Frames may have come in the same read as the head. They are copied out because `pending` is
    // cleared and then refilled with the unused tail.
    std::string rest = s.pending.substr(head->size);
    s.pending.clear();
    size_t used = on_frames(s, rest);
    if (s.st != Sub::St::kDone) s.pending.assign(std::string_view(rest).substr(used));
}

// Handles the complete frames in `data` and returns how many bytes they took; the caller keeps the
// rest and presents it again with more data.
size_t SubscriberGroup::on_frames(Sub& s, std::string_view data) {
    size_t used = 0;
    while (s.st == Sub::St::kOpen || s.st == Sub::St::kClosing) {
        std::string_view rest = data.substr(used);
        auto h = parse_frame_header(rest);
        if (!h) break;
        // Judged from the header alone, so an oversized frame is refused before its payload is
        // collected.
        if (h->length > kMaxMessage || h->masked || h->rsv2 || h->rsv3) {
            ++stats.proto_err;
            finish(s, true);
            break;
        }
        if (rest.size() - h->header_size < h->length) break;
        std::string_view payload = rest.substr(h->header_size, size_t(h->length));
        used += h->header_size + size_t(h->length);
        // Control frames may arrive between the fragments of a message, so this branch leaves
        // `msg` and `in_msg` alone.
        if (h->opcode >= 8) {
            if (!h->fin || h->length > 125 || h->rsv1 || h->opcode > 10) {
                ++stats.proto_err;
                finish(s, true);
                break;
            }
            if (h->opcode == 8) {  // the server closes: answer, then let go
                // While we are closing, this frame is the answer to ours and gets no reply.
                // Otherwise the status code, the first two payload bytes if there are any, is
                // echoed.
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
        // Equality catches both order faults: a new message inside an unfinished one (true, true)
        // and a continuation without a start (false, false). The compression bit is valid only on
        // a first frame, and only if deflate was agreed.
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
            // The header test bounds one frame; this one bounds the fragments gathered so far.
            ++stats.proto_err;
            finish(s, true);
        }
    }
    return used;
}

void SubscriberGroup::begin_close() {
    closing_ = true;
    for (auto& sp : subs_) {
        Sub& s = *sp;
        if (s.st == Sub::St::kOpen) {
            std::string frame;
            append_client_frame(frame, 8, std::string_view("\x03\xe8", 2), uint32_t(rng()));
            // Set before sending, so that a write failure now is not counted as a disconnect.
            s.st = Sub::St::kClosing;
            send(s, frame);
        } else if (s.st != Sub::St::kClosing && s.st != Sub::St::kDone) {
            finish(s, false);
        }
    }
}

// The cursor stops at the first post still missing, so repeated calls resume there instead of
// rescanning. Valid only once drain_ready was seen, because the answered_ok pointer is null
// before.
bool SubscriberGroup::caught_up(Sub& s) const {
    const std::vector<bool>& ok = *shared_.answered_ok;
    auto seen = [&s](uint64_t seq) {
        // One bit per sequence number: 130 is bit 2 of word 2. A number past the end has not been
        // seen.
        return seq / 64 < s.seen.size() && (s.seen[seq / 64] >> (seq % 64) & 1);
    };
    if (s.host != 0 && shared_.posts_of_host != nullptr &&
        s.feed.load(std::memory_order_relaxed) == Feed::kFiltered) {
        const auto& posts = (*shared_.posts_of_host)[size_t(s.host)];
        for (; s.cursor < posts.size(); ++s.cursor) {
            const uint64_t seq = posts[s.cursor].first;
            if (seq >= 1 && seq < ok.size() && ok[seq] && !seen(seq)) return false;
        }
        return true;
    }
    for (; s.cursor < ok.size(); ++s.cursor)
        if (ok[s.cursor] && !seen(s.cursor)) return false;
    return true;
}

void SubscriberGroup::count_unfinished() {
    int n = 0;
    for (auto& s : subs_)
        if (s->was_open && s->st == Sub::St::kOpen && !caught_up(*s)) ++n;
    unfinished.store(n, std::memory_order_release);
}

void SubscriberGroup::run() {
    buf_.resize(256 * 1024);
    inflater_ = std::make_unique<Inflater>();
    // The limit is shared out over the threads: 64 over 4 gives 16 each, and 2 over 4 is raised
    // from 0 to 1 so that connecting can proceed.
    const int limit = std::max(1, opt_.connect_concurrency / opt_.threads);
    const int64_t initial_wait_us = int64_t(opt_.initial_wait * 1e6);
    int64_t run_cpu_start = -1, close_deadline = 0, last_check = 0;
    std::vector<epoll_event> events(1024);
    for (;;) {
        Phase phase = shared_.phase.load();
        int64_t now = now_us();
        if (phase == Phase::kRun && run_cpu_start < 0) run_cpu_start = thread_cpu_us();
        if (phase == Phase::kClose && !closing_) {
            // Taken before begin_close(), so the figure leaves out the work of closing.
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
        // A change of phase or drain flag does not wake epoll, so the 20 ms timeout bounds how
        // late an idle loop notices it.
        int n = epoll_wait(epoll_, events.data(), int(events.size()), 20);
        for (int i = 0; i < n; ++i) {
            Sub& s = *static_cast<Sub*>(events[size_t(i)].data.ptr);
            if (s.st != Sub::St::kDone) on_event(s, events[size_t(i)].events);
        }
        // The acquire pairs with the release store of the flag and makes the data behind the two
        // pointers visible here.
        if (!closing_ && shared_.drain_ready.load(std::memory_order_acquire)) count_unfinished();
        now = now_us();
        if (!closing_ && settled.load() < int(subs_.size()) && now - last_check > 50'000) {
            last_check = now;
            for (auto& s : subs_) {
                // Waiting is measured from each subscriber's own handshake. Giving up settles it,
                // so a feed without a first message cannot hold `settled` back.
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

}  // namespace metricfeed::loadgen
