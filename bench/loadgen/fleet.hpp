// The fleet workload: what an aggregating collectd posts with write_http.
// Every host of the fleet sends the value lists of the captured collectd run
// (the same series, renamed to host-0001, host-0002, ...) once per collection
// interval; write_http fills its buffer with them in arrival order, host after
// host, and posts the buffer whenever the next value list does not fit.
//
// Each post carries its marker in a meta entry ("lgm") of the first value
// list of every host in it, so that a subscriber that sees only one host's
// value lists of a batch still finds the marker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metricfeed::loadgen {

/// Host names have four digits: at most this many hosts.
inline constexpr int kMaxFleetHosts = 9999;
/// collectd refuses a write_http BufferSize under 1024 bytes.
inline constexpr size_t kMinBufferSize = 1024;
/// Bodies stay well under the relay's 64 MiB body limit.
inline constexpr size_t kMaxBufferSize = 16u << 20;

/// "host-0001" for host 1.
std::string fleet_host_name(int host);

/// Consecutive value lists of one host in a body.
struct HostRun {
    uint16_t host = 0;
    uint32_t count = 0;
};

/// What a subscriber's message holds, host by host.
struct HostTally {
    uint32_t own = 0;      ///< value lists whose "host" is the subscriber's host
    uint32_t foreign = 0;  ///< value lists of any other host
};

/// Counts the "host" values of the value lists in `text` (the relay's
/// normalised form: "host":"NAME"). With `stop_at_foreign` it returns at the
/// first value list of another host.
HostTally scan_hosts(std::string_view text, std::string_view host, bool stop_at_foreign);

/// One value list of the captured run, split around the texts that the fleet
/// rewrites: time, interval and host, and the place of the marker.
struct ValueListTemplate {
    std::string before_time;      ///< ... "time":
    std::string before_interval;  ///< ,"interval":
    std::string before_host;      ///< ,"host":"
    std::string before_marker;    ///< rest up to the marker's place
    std::string after_marker;     ///< the rest
    bool has_meta = false;        ///< the marker joins an existing meta object
    int64_t offset_ms = 0;        ///< time within its collection round
};

/// Generates the fleet's bodies, one after the other.
class FleetSource {
  public:
    /// Reads the value lists of the bodies under `path` (as load_bodies picks
    /// them) and keeps the rounds (collection seconds) that hold every series.
    /// Times start at `start_ms` (Unix milliseconds) and advance by
    /// `interval_ms` per round; host h reports (h - 1) / hosts of an interval
    /// after host 1. nullopt and `error` on failure.
    static std::optional<FleetSource> load(const std::string& path, size_t limit, int hosts,
                                           size_t buffer_size, int64_t interval_ms,
                                           int64_t start_ms, std::string& error);

    /// Value lists per host and round.
    size_t series() const { return rounds_.front().size(); }
    /// Complete rounds found in the captured run (used in turn).
    size_t rounds() const { return rounds_.size(); }

    /// Appends the next body to `out`, value lists following on from the last
    /// body: at most buffer_size - 1 bytes (collectd keeps the buffer's
    /// terminating NUL). Every marker's place (kMarkerSize bytes of 'X') goes
    /// to `markers` as an offset into `out`, and the body's hosts to `runs`.
    void next_body(std::string& out, std::vector<size_t>& markers, std::vector<HostRun>& runs);

    /// The priming body: one value list of every host, each marked. Larger
    /// than the buffer for big fleets; it does not move the stream on.
    void prime_body(std::string& out, std::vector<size_t>& markers, std::vector<HostRun>& runs);

  private:
    void append(std::string& out, const ValueListTemplate& t, int host, uint64_t round, bool marked,
                std::vector<size_t>& markers) const;

    std::vector<std::vector<ValueListTemplate>> rounds_;
    std::vector<std::string> host_names_;  ///< index 1..hosts
    int hosts_ = 0;
    size_t buffer_size_ = 0;
    int64_t interval_ms_ = 0, start_ms_ = 0;
    std::string interval_text_;
    // The stream position: next value list to write.
    uint64_t round_ = 0;
    int host_ = 1;
    size_t index_ = 0;
};

/// Splits a JSON array of objects into the objects' texts; nullopt if `body`
/// is not one.
std::optional<std::vector<std::string_view>> split_objects(std::string_view body);

/// Splits one collectd value list; nullopt if it lacks "time", "interval" or
/// "host" in collectd's order.
std::optional<ValueListTemplate> make_value_list_template(std::string_view vl);

}  // namespace metricfeed::loadgen
