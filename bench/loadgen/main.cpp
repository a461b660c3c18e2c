// Load generator for the relay: prime, subscribe, publish, drain, close, report.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "fleet.hpp"
#include "marker.hpp"
#include "options.hpp"
#include "procstat.hpp"
#include "publisher.hpp"
#include "report.hpp"
#include "run.hpp"
#include "subscriber.hpp"

namespace metricfeed::loadgen {
int run_selftest();
}

namespace {

using namespace metricfeed::loadgen;

// Last resort when the orderly time limit did not end the run. A signal handler may call only
// async-signal-safe functions, hence write() and _exit() in place of stdio and exit(). The status
// is the one run() gives an aborted run.
void on_alarm(int) {
    static const char kText[] = "loadgen: hard time bound reached, exiting\n";
    ssize_t ignored = write(2, kText, sizeof kText - 1);
    (void)ignored;
    _exit(3);
}

/// Raises the descriptor soft limit to the hard one; returns the new soft limit.
rlim_t raise_nofile() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // An ordinary process may raise its soft limit as far as the hard one. Reading the limit back
    // afterwards gives the value in force, whether or not the change was accepted.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur;
}

double process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

/// Sleeps in small steps until `done` holds or the deadline passes; false on timeout.
template <typename Pred>
bool wait_until(Pred done, int64_t deadline_us) {
    // The condition is tested before the clock, so one that already holds succeeds even after the
    // deadline.
    while (!done()) {
        if (now_us() >= deadline_us) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/// Fleet posts by host, from the publisher's records (see HostPosts).
HostPosts posts_by_host(const Publisher& pub, int hosts) {
    // One more list than hosts, so that a host number equal to `hosts` is a valid index.
    HostPosts by_host(size_t(hosts) + 1);
    for (uint64_t seq = 0; seq < pub.records.size(); ++seq) {
        const PostRecord& r = pub.records[seq];
        if (r.sent_us == 0) continue;
        for (uint32_t k = r.runs_begin; k < r.runs_begin + r.runs_count; ++k) {
            const HostRun& run = pub.runs[k];
            // Posts are visited in ascending order, so only the last entry can belong to this one.
            // Runs of 5 and 2 for the same host in post 7 become the single entry (7, 7), which
            // lets a host's entries be counted as posts.
            auto& list = by_host[run.host];
            // A host may come back in one body once the stream wraps round.
            if (!list.empty() && list.back().first == seq)
                list.back().second += run.count;
            else
                list.emplace_back(seq, run.count);
        }
    }
    return by_host;
}

// Steers the run from one thread. The publisher and the subscriber groups work on threads of their
// own, `shared` carries the phase and the results between them, and the final tally is made after
// the joins. Returns 2 if the run cannot start, 3 if it was cut short, 1 if a fault was counted
// and 0 otherwise.
int run(const Options& opt) {
    rlim_t nofile = raise_nofile();
    const int all_subs = opt.subs + opt.host_subs;
    // The 64 are left for everything else the process opens. With a limit of 1024, 960 subscribers
    // pass and 961 do not.
    if (rlim_t(all_subs) + 64 > nofile) {
        std::fprintf(stderr, "loadgen: %d subscribers need more than the %lu descriptors allowed\n",
                     all_subs, static_cast<unsigned long>(nofile));
        return 2;
    }
    std::string error;
    std::vector<BodyTemplate> bodies;
    std::optional<FleetSource> fleet;
    if (opt.fleet > 0) {
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        // Every body of the folder: the fleet needs whole collection rounds.
        fleet = FleetSource::load(opt.body, 0, opt.fleet, size_t(opt.buffer_size),
                                  int64_t(opt.interval * 1000), int64_t(wall.tv_sec) * 1000, error);
    } else {
        bodies =
            load_bodies(opt.body, static_cast<std::size_t>(opt.bodies), error, opt.mark == "meta");
    }
    if (bodies.empty() && !fleet) {
        std::fprintf(stderr, "loadgen: %s\n", error.c_str());
        return 2;
    }
    // Writing to a socket that the peer has closed must give an error to handle, not end the
    // process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGALRM, on_alarm);
    // Backstop for a run that hangs, for example in a join: with --max-time 300 the waits below
    // stop at 300 s and the alarm strikes at 330 s.
    alarm(unsigned(opt.max_time) + 30);
    const int64_t run_start = now_us();
    const int64_t hard_end = run_start + int64_t(opt.max_time * 1e6);
    // Turns a wanted wait into a deadline no later than the end of the run: 20 s asked for at 290
    // s of 300 leave 10 s.
    auto remaining = [&](double want_s) {
        return std::min(now_us() + int64_t(want_s * 1e6), hard_end);
    };

    Shared shared;
    shared.run_id = uint32_t(std::random_device{}());
    shared.last_seq = uint64_t(opt.posts);
    // Number 0 is the priming post, so posts 1 to 100 need 101 slots. make_unique sets them all to
    // zero.
    shared.answered_us = std::make_unique<std::atomic<int64_t>[]>(shared.last_seq + 1);
    Report report;
    report.add("label", opt.label);
    report.add("run_id", std::to_string(shared.run_id));
    report.add("subs", opt.subs);
    report.add("deflate", opt.deflate);
    report.add("deflate_half", opt.deflate_half);
    report.add("pub_conns", opt.pub_conns);
    report.add("rate", opt.rate);
    report.add("bodies", uint64_t(bodies.size()));
    if (fleet) {
        report.add("fleet_hosts", opt.fleet);
        report.add("buffer_size", int64_t(opt.buffer_size));
        report.add("interval_s", opt.interval);
        report.add("series_per_host", uint64_t(fleet->series()));
        report.add("host_subs", opt.host_subs);
    }

    bool idle = true;
    if (opt.idle_wait > 0 && !opt.server_pids.empty())
        idle = wait_idle(opt.server_pids, opt.idle_wait);

    Publisher pub(opt, shared, bodies, fleet ? &*fleet : nullptr);
    if (opt.prime) {
        // Posts number 0 alone, so that the relay has a latest message to give to new subscribers.
        // A failure only prints a warning and the run goes on.
        pub.run(0, 0, 0, opt.pub_timeout);
        if (!pub.records[0].ok)
            std::fprintf(stderr,
                         "loadgen: the priming post was not answered as expected (status %d)\n",
                         pub.records[0].status);
        // Figures cover the publish phase only.
        pub.stats = PublishStats();
        pub.ok_count = 0;
    }

    // Subscribe and wait for everyone's first message.
    Memory mem_before, mem_idle, mem_end;
    if (!opt.server_pids.empty()) mem_before = read_memory(opt.server_pids);
    std::vector<std::unique_ptr<SubscriberGroup>> groups;
    std::vector<std::thread> threads;
    // No more threads than subscribers, so that no group is empty; without subscribers the loop
    // below is skipped and nothing divides by zero.
    int threads_used = all_subs > 0 ? std::min(opt.threads, all_subs) : 0;
    for (int t = 0, first = 0; t < threads_used; ++t) {
        // The remainder goes to the first groups: 10 subscribers on 4 threads give 3, 3, 2 and 2,
        // starting at 0, 3, 6 and 8.
        int count = all_subs / threads_used + (t < all_subs % threads_used ? 1 : 0);
        groups.push_back(std::make_unique<SubscriberGroup>(opt, shared, first, count));
        first += count;
    }
    // Started only once `groups` is complete, because each thread holds a reference to its element
    // and a growing vector would move it.
    for (auto& g : groups) threads.emplace_back([&g] { g->run(); });
    auto sum = [&](auto member) {
        uint64_t total = 0;
        for (auto& g : groups) total += uint64_t((g.get()->*member).load());
        return total;
    };
    int64_t connect_start = now_us();
    // The limit grows with the number of subscribers: 15000 with an initial wait of 5 s get 5 + 60
    // + 30 = 95 s. A timeout does not stop the run here, but it is reported as aborted and ends
    // with status 3.
    bool all_settled =
        wait_until([&] { return sum(&SubscriberGroup::settled) >= uint64_t(all_subs); },
                   remaining(opt.initial_wait + 60 + all_subs / 500.0));
    double connect_s = double(now_us() - connect_start) / 1e6;
    uint64_t open_subs = sum(&SubscriberGroup::open_count);
    if (all_subs > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(int64_t(opt.hold * 1e6)));
    if (!opt.server_pids.empty()) mem_idle = read_memory(opt.server_pids);

    // Publish, then drain.
    double cpu_server_0 = opt.server_pids.empty() ? 0 : cpu_seconds(opt.server_pids);
    // The readings before the first post are subtracted from those after the drain, so handshakes
    // and the priming post are left out.
    double cpu_self_0 = process_cpu_seconds();
    double cpu_machine_0 = machine_busy_seconds();
    int64_t publish_start = now_us();
    // Set before the publisher thread exists, so that none of its posts goes out in an earlier
    // phase.
    shared.phase = Phase::kRun;
    int64_t pub_cpu_us = 0;
    std::atomic<bool> pub_done{false};
    // Both CPU readings are taken inside the thread they are meant for. `pub_cpu_us` needs no
    // atomic because it is read only after the join.
    std::thread publisher([&] {
        int64_t c0 = thread_cpu_us();
        pub.run(1, uint64_t(opt.posts), opt.rate, opt.duration);
        pub_cpu_us = thread_cpu_us() - c0;
        pub_done = true;
    });
    if (!wait_until([&] { return pub_done.load(); }, hard_end)) shared.abort = true;
    publisher.join();
    int64_t publish_end = now_us();
    // Who should get what: every answered post, or for a host watcher with a
    // filtered feed the answered posts that held its host.
    // Up to the last post sent: --posts is only a bound.
    uint64_t last_sent = 0;
    // Keeps the highest number that was sent. If --duration ends the phase at post 640 of 1000,
    // `answered` gets 641 entries and the later numbers are expected of nobody.
    for (uint64_t seq = 1; seq < pub.records.size(); ++seq)
        if (pub.records[seq].sent_us != 0) last_sent = seq;
    std::vector<bool> answered(last_sent + 1, false);
    for (uint64_t seq = 1; seq <= last_sent; ++seq) answered[seq] = pub.records[seq].ok;
    HostPosts by_host;
    uint64_t expected = open_subs * pub.ok_count.load();
    if (fleet && opt.host_subs > 0) {
        by_host = posts_by_host(pub, opt.fleet);
        // Counts answered posts, not value lists, for each host; posts_by_host() gives a post at
        // most one entry per host. Post 0 is left out.
        std::vector<uint64_t> ok_of_host(by_host.size(), 0);
        for (size_t h = 0; h < by_host.size(); ++h)
            for (const auto& [seq, count] : by_host[h])
                if (seq >= 1 && pub.records[seq].ok) ++ok_of_host[h];
        expected = 0;
        for (auto& g : groups) expected += g->expected_deliveries(pub.ok_count.load(), ok_of_host);
        shared.posts_of_host = &by_host;
    }
    shared.answered_ok = &answered;
    // The release store comes after the pointers are set, so a thread that sees the flag with an
    // acquire load also sees finished data. `answered` and `by_host` must stay unchanged until the
    // threads are joined.
    shared.drain_ready.store(true, std::memory_order_release);
    // Drained when every open subscriber has every post it should get (a
    // post that was not answered in time may still reach some of them).
    auto caught_up = [&] {
        for (auto& g : groups)
            if (g->unfinished.load(std::memory_order_acquire) != 0) return false;
        return true;
    };
    bool drained = all_subs == 0 || wait_until(caught_up, remaining(opt.drain));
    int64_t drain_end = now_us();
    double wall_s = double(drain_end - publish_start) / 1e6;
    double cpu_server = opt.server_pids.empty() ? 0 : cpu_seconds(opt.server_pids) - cpu_server_0;
    double cpu_self = process_cpu_seconds() - cpu_self_0;
    double cpu_machine = machine_busy_seconds() - cpu_machine_0;
    if (!opt.server_pids.empty()) mem_end = read_memory(opt.server_pids);
    shared.phase = Phase::kClose;
    for (auto& t : threads) t.join();

    // Tally.
    std::vector<uint32_t> pub_latency;
    int64_t first_sent = 0, last_answer = 0;
    for (uint64_t seq = 1; seq < pub.records.size(); ++seq) {
        const PostRecord& r = pub.records[seq];
        // Zero stands for a post never sent. The start is the earliest send of any post, answered
        // or not.
        if (r.sent_us != 0 && (first_sent == 0 || r.sent_us < first_sent)) first_sent = r.sent_us;
        if (!r.ok) continue;
        last_answer = std::max(last_answer, r.answered_us);
        // 32 bits hold about 4294 s in microseconds, more than the 4030 s after which the alarm
        // ends the longest run.
        pub_latency.push_back(uint32_t(r.answered_us - r.sent_us));
    }
    SubscriberStats subs;
    for (auto& g : groups) {
        // count_lost() works on the group itself, so it comes before the merge moves the group's
        // statistics out.
        g->count_lost(answered, fleet && opt.host_subs > 0 ? &by_host : nullptr);
        subs.merge(std::move(g->stats));
    }
    // All subscribers should have seen the same text for a post, so the most frequent hash counts
    // as right and the rest as corrupt: 198 copies of one text and 2 of another add 2.
    for (auto& [seq, hashes] : subs.texts) {
        uint64_t total = 0, most = 0;
        for (auto& [h, n] : hashes) {
            total += n;
            most = std::max(most, n);
        }
        subs.corrupt += total - most;
    }
    const PublishStats& ps = pub.stats;
    uint64_t posts_failed = ps.sent - ps.ok;
    report.add("posts_sent", ps.sent);
    report.add("posts_ok", ps.ok);
    report.add("posts_failed", posts_failed);
    report.add("pub_timeouts", ps.timeouts);
    report.add("pub_conn_errors", ps.conn_errors);
    std::string statuses;
    for (auto& [status, n] : ps.statuses) {
        if (!statuses.empty()) statuses += ',';
        statuses.append(std::to_string(status)).append(":").append(std::to_string(n));
    }
    report.add("statuses", statuses);
    report.add("late_posts", ps.late);
    report.add("hit_duration", ps.hit_duration);
    // Runs from the first send to the last good answer. Without a good answer it is zero or
    // negative, and the rates below become 0.
    double pub_span_s = double(last_answer - first_sent) / 1e6;
    report.add("posts_per_s", pub_span_s > 0 ? double(ps.ok) / pub_span_s : 0.0);
    report.add("pub_p50_us", percentile(pub_latency, 50));
    report.add("pub_p99_us", percentile(pub_latency, 99));
    report.add("pub_max_us", percentile(pub_latency, 100));
    report.add("publish_s", double(publish_end - publish_start) / 1e6);
    uint64_t value_lists = 0, body_bytes = 0;
    if (fleet) {
        for (uint64_t seq = 1; seq < pub.records.size(); ++seq) {
            const PostRecord& r = pub.records[seq];
            body_bytes += r.body_bytes;
            if (r.ok) value_lists += r.value_lists;
        }
        report.add("value_lists", value_lists);
        report.add("value_lists_per_s", pub_span_s > 0 ? double(value_lists) / pub_span_s : 0.0);
        report.add("value_lists_per_post", ps.ok > 0 ? double(value_lists) / double(ps.ok) : 0.0);
        report.add("body_bytes_mean", ps.sent > 0 ? double(body_bytes) / double(ps.sent) : 0.0);
    }
    // Host watchers: the relay filters (yes), sends them the whole feed (no),
    // or does one to some and the other to the rest (mixed).
    uint64_t filter_mismatch = 0;
    if (opt.host_subs > 0) {
        const uint64_t f = subs.host_subs_filtered, w = subs.host_subs_whole;
        const char* seen = f > 0 && w > 0 ? "mixed" : f > 0 ? "yes" : w > 0 ? "no" : "unknown";
        // With 98 filtered and 2 whole feeds, "yes" counts 2 mismatches, "no" counts 98, and auto
        // takes the minority, 2, since all watchers must agree.
        if (opt.host_filter == "yes")
            filter_mismatch = w;
        else if (opt.host_filter == "no")
            filter_mismatch = f;
        else
            filter_mismatch = std::min(f, w);
        report.add("host_filter", seen);
        report.add("host_subs_filtered", f);
        report.add("host_subs_whole", w);
        report.add("filter_mismatch", filter_mismatch);
        report.add("wrong_host", subs.wrong_host);
        report.add("wrong_count", subs.wrong_count);
        report.add("expected_deliveries", expected);
    }
    if (all_subs > 0) {
        report.add("connect_s", connect_s);
        report.add("subs_open", open_subs);
        report.add("deliveries", subs.deliveries);
        double del_span_s = double(subs.last_delivery_us - first_sent) / 1e6;
        report.add("deliveries_per_s", del_span_s > 0 ? double(subs.deliveries) / del_span_s : 0.0);
        report.add("lat_p50_us", percentile(subs.latency_us, 50));
        report.add("lat_p99_us", percentile(subs.latency_us, 99));
        report.add("lat_max_us", percentile(subs.latency_us, 100));
        report.add("drained", drained);
        report.add("lost", subs.lost);
        report.add("dup", subs.dup);
        report.add("reorder", subs.reorder);
        report.add("corrupt", subs.corrupt);
        report.add("unmarked", subs.unmarked);
        report.add("foreign", subs.foreign);
        report.add("proto_err", subs.proto_err);
        report.add("inflate_err", subs.inflate_err);
        report.add("disconnected", subs.disconnected);
        report.add("server_closed", subs.server_closed);
        report.add("connect_failed", subs.connect_failed);
        report.add("handshake_failed", subs.handshake_failed);
        report.add("initial_ok", subs.initial_ok);
        report.add("initial_missing", subs.initial_missing);
        report.add("initial_stale", subs.initial_stale);
        report.add("initial_wrong", subs.initial_wrong);
        report.add("after_close", subs.after_close);
        report.add("full_checked", subs.full_checked);
        report.add("compressed_msgs", subs.compressed);
        report.add("inflations", subs.inflations);
    }
    if (!opt.server_pids.empty()) {
        report.add("server_procs", mem_idle.processes);
        report.add("rss_before_kb", mem_before.rss_kb);
        report.add("rss_idle_kb", mem_idle.rss_kb);
        report.add("rss_end_kb", mem_end.rss_kb);
        report.add("pss_before_kb", mem_before.pss_kb);
        report.add("pss_idle_kb", mem_idle.pss_kb);
        report.add("hwm_end_kb", mem_end.hwm_kb);
        if (open_subs > 0) {
            report.add("rss_kb_per_sub",
                       double(mem_idle.rss_kb - mem_before.rss_kb) / double(open_subs));
            report.add("pss_kb_per_sub",
                       double(mem_idle.pss_kb - mem_before.pss_kb) / double(open_subs));
        }
        report.add("server_cpu_s", cpu_server);
        report.add("server_cpu_per_post_us", ps.ok > 0 ? cpu_server * 1e6 / double(ps.ok) : 0.0);
        if (fleet)
            report.add("server_cpu_per_value_list_us",
                       value_lists > 0 ? cpu_server * 1e6 / double(value_lists) : 0.0);
        report.add("server_was_idle", idle);
    }
    report.add("loadgen_cpu_s", cpu_self);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // CPU seconds the machine could have given: 8 cores for 10 s make 80, so 12 s used are 0.15
    // busy. The tiny minimum avoids a division by zero.
    double capacity = double(cores) * std::max(1e-9, wall_s);
    report.add("machine_busy", (cpu_server + cpu_self) / capacity);
    // Everything else that ran on the machine meanwhile (other users' builds and tests).
    report.add("others_busy", std::max(0.0, cpu_machine - cpu_server - cpu_self) / capacity);
    double pub_busy =
        double(pub_cpu_us) / 1e6 / std::max(1e-9, double(publish_end - publish_start) / 1e6);
    double sub_busy = double(subs.busy_cpu_us) / 1e6 / std::max(1e-9, wall_s);
    // Above this share of a core a loadgen thread has a backlog of its own.
    report.add("loadgen_saturated", pub_busy > 0.85 || sub_busy > 0.85);
    report.add("elapsed_s", double(now_us() - run_start) / 1e6);
    bool aborted = shared.abort.load() || !all_settled;
    report.add("aborted", aborted);

    if (!opt.quiet) std::printf("%s", report.table().c_str());
    // Printed with --quiet too, which drops only the table.
    std::printf("%s\n", report.json().c_str());
    if (!opt.json_out.empty()) std::ofstream(opt.json_out, std::ios::app) << report.json() << "\n";

    if (aborted) return 3;
    // initial_stale, server_closed and after_close are in the report but do not make the run fail.
    uint64_t faults = posts_failed + subs.lost + subs.dup + subs.reorder + subs.corrupt +
                      subs.unmarked + subs.foreign + subs.proto_err + subs.inflate_err +
                      subs.disconnected + subs.connect_failed + subs.handshake_failed +
                      subs.initial_missing + subs.initial_wrong + subs.wrong_host +
                      subs.wrong_count + filter_mismatch;
    return faults == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Looked for before parsing, so that --help works next to invalid options.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s", usage());
            return 0;
        }
    }
    Options opt;
    std::string error;
    if (!parse_options(argc, argv, opt, error)) {
        std::fprintf(stderr, "loadgen: %s\n", error.c_str());
        return 2;
    }
    if (opt.selftest) return run_selftest();
    return run(opt);
}
