// Keep-alive HTTP/1.1 publishers: post marked bodies at a fixed rate or as
// fast as the connections go, and time every answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fleet.hpp"
#include "marker.hpp"
#include "options.hpp"
#include "run.hpp"

namespace metricfeed::loadgen {

/// Outcome of one post, indexed by its sequence number.
struct PostRecord {
    int64_t sent_us = 0;      ///< just before the request was written; 0 = never sent
    int64_t answered_us = 0;  ///< end of the answer; 0 = no answer
    int status = 0;
    bool ok = false;  ///< answered with an expected status
    // Fleet posts: the body's size, value lists and hosts (runs[runs_begin ...]).
    uint32_t body_bytes = 0, value_lists = 0;
    uint32_t runs_begin = 0, runs_count = 0;
};

/// Publisher counters, read after the run.
struct PublishStats {
    uint64_t sent = 0, answered = 0, ok = 0, bad_status = 0, timeouts = 0, conn_errors = 0;
    uint64_t late = 0;  ///< rate mode: posts sent more than one interval after their tick
    std::map<int, uint64_t> statuses;
    bool hit_duration = false;
};

/// The publishing side of a run: a set of keep-alive connections.
class Publisher {
  public:
    /// Posts `bodies` in turn, or with `fleet` the fleet's bodies one after the other.
    Publisher(const Options& opt, Shared& shared, const std::vector<BodyTemplate>& bodies,
              FleetSource* fleet = nullptr);
    ~Publisher();

    /// Posts sequence numbers [first, last] at `rate` (0 = closed loop),
    /// stopping issuing after `duration_s`, then waits for outstanding answers.
    void run(uint64_t first, uint64_t last, double rate, double duration_s);

    /// Posts answered with an expected status so far (read by other threads).
    std::atomic<uint64_t> ok_count{0};
    std::vector<PostRecord> records;  ///< one per sequence number
    std::vector<HostRun> runs;        ///< fleet posts' hosts, in sequence order
    PublishStats stats;

  private:
    struct Conn;
    struct Request {
        std::string bytes;     ///< head and body with a placeholder marker
        size_t marker_at = 0;  ///< where the marker goes
    };
    bool open(Conn& c);
    void close_conn(Conn& c, bool error);
    void start(Conn& c, uint64_t seq);
    void on_event(Conn& c, uint32_t events);
    void on_answer(Conn& c, int status);
    void start_fleet(Conn& c, uint64_t seq);

    const Options& opt_;
    Shared& shared_;
    std::vector<Request> requests_;
    FleetSource* fleet_ = nullptr;
    std::string fleet_body_;
    std::vector<size_t> markers_;  ///< where the current post's markers go
    std::vector<HostRun> fleet_runs_;
    std::vector<Conn*> conns_;
    int epoll_ = -1;
};

}  // namespace metricfeed::loadgen
