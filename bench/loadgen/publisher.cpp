/*
 * Drives keep-alive connections from a single epoll loop, with at most one post outstanding on
 * each. The loop hands the next sequence number to a free connection, stamps the markers into its
 * request and writes it; the answer is then filed in records under that number. Requests are
 * either prepared once and reused in turn, or built per post by the fleet source. In rate mode
 * timer ticks are credits that posts use up, while at rate 0 a free connection is enough.
 */
#include "publisher.hpp"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "wire.hpp"

namespace metricfeed::loadgen {

namespace {
// Shares the epoll data field with connection indexes, which count up from 0 and never reach this
// value.
constexpr uint64_t kTimerTag = ~uint64_t(0);
}

struct Publisher::Conn {
    size_t index = 0;
    int fd = -1;
    bool busy = false;
    // Index into records for the outstanding post; meaningful while busy is set.
    uint64_t seq = 0;
    // Earliest now_us() time for the next connect; 0 allows it at once.
    int64_t retry_at = 0;
    std::string out;
    size_t out_off = 0;
    bool want_out = false;  // EPOLLOUT is in the connection's epoll interest
    std::string in;
    ResponseReader reader;
};

Publisher::Publisher(const Options& opt, Shared& shared, const std::vector<BodyTemplate>& bodies,
                     FleetSource* fleet)
    : opt_(opt), shared_(shared), fleet_(fleet) {
    for (const auto& b : bodies) {
        std::string head =
            "POST " + opt.pub.path + " HTTP/1.1\r\nHost: " + opt.pub.host +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
            "\r\n\r\n";
        Request r;
        // A 120-byte head and 40 bytes before the marker put it at offset 160.
        r.marker_at = head.size() + b.before.size();
        // The placeholder has the marker's exact size, so start can overwrite it in place without
        // moving the rest or changing the length.
        r.bytes = head + b.before + std::string(kMarkerSize, 'X') + b.after;
        requests_.push_back(std::move(r));
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < opt.pub_conns; ++i) {
        conns_.push_back(new Conn);
        conns_.back()->index = size_t(i);
    }
}

Publisher::~Publisher() {
    for (Conn* c : conns_) {
        if (c->fd >= 0) close(c->fd);
        delete c;
    }
    close(epoll_);
}

bool Publisher::open(Conn& c) {
    // A blocking connect on loopback completes at once (or is refused).
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&opt_.pub.addr), sizeof opt_.pub.addr) != 0) {
        if (fd >= 0) close(fd);
        ++stats.conn_errors;
        // Waits 100 ms before the next try, so that a refusing server is not hit on every pass of
        // the loop.
        c.retry_at = now_us() + 100'000;
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Must be non-blocking from here on: on_event reads and writes until EAGAIN, and a blocking
    // call would stall all the connections.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c.index;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    c.fd = fd;
    c.want_out = false;
    // Drops what is left of an answer cut off on the previous connection, which would otherwise
    // garble the next one.
    c.in.clear();
    c.reader = ResponseReader();
    return true;
}

// Does nothing on a closed connection. An outstanding post is given up, not resent: its record
// keeps answered_us at 0. With retry_at at 0, the next pass of run reconnects.
void Publisher::close_conn(Conn& c, bool error) {
    if (c.fd < 0) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    c.busy = false;
    c.retry_at = 0;
    if (error) ++stats.conn_errors;
}

void Publisher::start_fleet(Conn& c, uint64_t seq) {
    fleet_body_.clear();
    // Sequence number 0 is reserved for the priming body.
    if (seq == 0)
        fleet_->prime_body(fleet_body_, markers_, fleet_runs_);
    else
        fleet_->next_body(fleet_body_, markers_, fleet_runs_);
    c.out.assign("POST " + opt_.pub.path + " HTTP/1.1\r\nHost: " + opt_.pub.host +
                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(fleet_body_.size()) + "\r\n\r\n");
    const size_t head = c.out.size();
    c.out += fleet_body_;
    // The source gives offsets within the body; with a 130-byte head, a marker at 50 moves to 180.
    for (size_t& at : markers_) at += head;
    PostRecord& r = records[seq];
    r.body_bytes = uint32_t(fleet_body_.size());
    // Taken before the append below: with 30 entries in runs and 4 hosts in this post, it covers
    // runs[30] to runs[33], and the next post begins at 34.
    r.runs_begin = uint32_t(runs.size());
    r.runs_count = uint32_t(fleet_runs_.size());
    r.value_lists = 0;
    for (const HostRun& run : fleet_runs_) r.value_lists += run.count;
    runs.insert(runs.end(), fleet_runs_.begin(), fleet_runs_.end());
}

void Publisher::start(Conn& c, uint64_t seq) {
    if (fleet_) {
        start_fleet(c, seq);
    } else {
        // With 8 bodies, post 10 sends body 2. Without a fleet there must be at least one body.
        const Request& r = requests_[seq % requests_.size()];
        c.out.assign(r.bytes);
        markers_.assign(1, r.marker_at);
    }
    // The clock is read after the body is built, so building time does not count as latency.
    const Marker m{shared_.run_id, seq, now_us()};
    for (size_t at : markers_) write_marker(c.out.data() + at, m);
    records[seq].sent_us = m.sent_us;
    c.seq = seq;
    c.busy = true;
    c.out_off = 0;
    ++stats.sent;
    // Writes at once instead of waiting for epoll, as a socket with no post outstanding normally
    // has room. This may close the connection on a write error.
    on_event(c, EPOLLOUT);
}

void Publisher::on_answer(Conn& c, int status) {
    PostRecord& r = records[c.seq];
    r.answered_us = now_us();
    // The shared copy is atomic because records is plain memory. Relaxed order passes on the value
    // alone and does not publish the rest of the record.
    shared_.answered_us[c.seq].store(r.answered_us, std::memory_order_relaxed);
    r.status = status;
    r.ok = std::find(opt_.expect.begin(), opt_.expect.end(), status) != opt_.expect.end();
    ++stats.answered;
    ++stats.statuses[status];
    if (r.ok) {
        ++stats.ok;
        ok_count.fetch_add(1, std::memory_order_relaxed);
    } else {
        ++stats.bad_status;
    }
    c.busy = false;
}

void Publisher::on_event(Conn& c, uint32_t events) {
    if ((events & EPOLLOUT) && c.out_off < c.out.size()) {
        while (c.out_off < c.out.size()) {
            ssize_t n = write(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off);
            if (n > 0) {
                c.out_off += size_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                // The socket buffer is full; out_off keeps the place until EPOLLOUT resumes the
                // write.
                break;
            } else {
                close_conn(c, true);
                return;
            }
        }
        // A request mostly leaves in one write: touch the epoll interest only
        // when it changes, as a system call per post costs the server's share
        // of the cores.
        if (const bool want_out = c.out_off < c.out.size(); want_out != c.want_out) {
            epoll_event ev{};
            ev.events = EPOLLIN | (want_out ? uint32_t(EPOLLOUT) : 0u);
            ev.data.u64 = c.index;
            epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
            c.want_out = want_out;
        }
    }
    if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    char buf[16384];
    for (;;) {
        ssize_t n = read(c.fd, buf, sizeof buf);
        if (n > 0) {
            c.in.append(buf, size_t(n));
            // A short read has most likely emptied the socket. If not, level-triggered epoll
            // reports it again.
            if (size_t(n) < sizeof buf) break;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            break;
        } else {
            close_conn(c, c.busy);  // the server may close an idle keep-alive connection
            return;
        }
    }
    // A complete answer clears busy, so bytes left behind it reach the check below and close the
    // connection as an error.
    while (!c.in.empty()) {
        if (!c.busy) {  // bytes nobody asked for
            close_conn(c, true);
            return;
        }
        auto result = c.reader.feed(c.in);
        if (result == ResponseReader::Result::kNeedMore) return;
        if (result == ResponseReader::Result::kError) {
            close_conn(c, true);
            return;
        }
        on_answer(c, c.reader.status());
        // The post is already answered, so a close announced by the server is not an error.
        if (c.reader.close()) {
            close_conn(c, false);
            return;
        }
    }
}

void Publisher::run(uint64_t first, uint64_t last, double rate, double duration_s) {
    // Sized up front, since start and on_answer index by sequence number without a check. Records
    // of earlier calls are kept.
    if (records.size() < last + 1) records.resize(last + 1);
    int timer = -1;
    // A rate of 200 gives 5000 us; rates above a million are held at 1 us.
    int64_t interval_us = rate > 0 ? std::max<int64_t>(1, int64_t(1e6 / rate)) : 0;
    if (rate > 0) {
        timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        itimerspec spec{};
        spec.it_interval.tv_sec = interval_us / 1'000'000;
        // An interval of 2,500,000 us splits into 2 s and 500,000,000 ns.
        spec.it_interval.tv_nsec = (interval_us % 1'000'000) * 1000;
        spec.it_value = spec.it_interval;
        timerfd_settime(timer, 0, &spec, nullptr);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kTimerTag;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, timer, &ev);
    }
    const int64_t start_us = now_us();
    const int64_t stop_issue_us = start_us + int64_t(duration_s * 1e6);
    const int64_t timeout_us = int64_t(opt_.pub_timeout * 1e6);
    uint64_t next = first;
    uint64_t due = rate > 0 ? 1 : 0;  // the first post goes out at once
    epoll_event events[64];
    for (;;) {
        int64_t now = now_us();
        if (shared_.abort.load()) break;
        bool issuing = next <= last && now < stop_issue_us;
        if (next <= last && now >= stop_issue_us) stats.hit_duration = true;
        for (Conn* c : conns_) {
            if (c->fd < 0 && now >= c->retry_at) open(*c);
            if (issuing && c->fd >= 0 && !c->busy && (rate == 0 || due > 0)) {
                if (rate > 0) {
                    --due;
                    // At 5000 us, the fourth post is scheduled 15,000 us after the start and
                    // counts as late past 20,000 us.
                    int64_t scheduled = start_us + int64_t(next - first) * interval_us;
                    if (now_us() > scheduled + interval_us) ++stats.late;
                }
                start(*c, next++);
                issuing = next <= last;
            }
            if (c->busy && now - records[c->seq].sent_us > timeout_us) {
                ++stats.timeouts;
                // The connection has to go: a late answer on it would be taken for that of the
                // next post. It counts as a timeout, not as a connection error.
                close_conn(*c, false);
            }
        }
        bool busy = std::any_of(conns_.begin(), conns_.end(), [](Conn* c) { return c->busy; });
        if (!issuing && !busy) break;
        // The 10 ms limit keeps abort, timeouts, reconnects and the duration checked when no event
        // arrives.
        int n = epoll_wait(epoll_, events, 64, 10);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kTimerTag) {
                uint64_t ticks = 0;
                // The timer returns the ticks since the last read, so posts delayed by busy
                // connections are caught up, not dropped.
                if (read(timer, &ticks, sizeof ticks) == sizeof ticks) due += ticks;
                continue;
            }
            Conn& c = *conns_[events[i].data.u64];
            if (c.fd >= 0) on_event(c, events[i].events);
        }
    }
    if (timer >= 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, timer, nullptr);
        close(timer);
    }
}

}  // namespace metricfeed::loadgen
