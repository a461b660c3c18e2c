/*
 * Turns captured collectd bodies into a continuing stream of posts from a fleet of renamed hosts.
 * Loading cuts the value lists into templates around the time, interval, host and marker place,
 * and groups them by collection second; append joins a template up again with new values.
 * next_body walks the templates by list, host and round until the buffer is full and keeps its
 * position for the next call, while prime_body leaves that position alone. Apart from this stream,
 * make_meta_template prepares a whole body for a marker, and scan_hosts counts the hosts in a
 * text.
 */
#include "fleet.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>

#include "marker.hpp"

namespace metricfeed::loadgen {
namespace {

// The marker's meta entry: "lgm":"<marker>", first in an existing meta
// object or in a new one (...,"meta":{"lgm":"<marker>"}}).
constexpr std::string_view kMetaKey = "\"lgm\":\"";
constexpr std::string_view kMetaOpen = ",\"meta\":{";

/// Position just past `"key":`, or npos.
size_t value_at(std::string_view vl, std::string_view key, size_t from = 0) {
    // The search is textual: it takes the first match at whatever depth, and the colon must follow
    // the key's closing quote directly.
    std::string quoted = "\"" + std::string(key) + "\":";
    size_t at = vl.find(quoted, from);
    return at == std::string_view::npos ? at : at + quoted.size();
}

/// End of the number that starts at `at`.
size_t number_end(std::string_view vl, size_t at) {
    while (at < vl.size() && vl[at] != ',' && vl[at] != '}') ++at;
    // Without a ',' or '}' this is the end of the text.
    return at;
}

/// Milliseconds of a collectd time text ("1797305722.688"); -1 if malformed.
int64_t time_ms(std::string_view text) {
    // With no dot, the min below picks the whole text as seconds. "1797305722.688" gives sec
    // 1797305722 and ms 688, so 1797305722688.
    size_t dot = text.find('.');
    int64_t sec = 0, ms = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + std::min(dot, text.size()), sec);
    // The parse must end exactly at the dot or the end of the text, which rejects "12a.5".
    if (ec != std::errc() || p != text.data() + std::min(dot, text.size())) return -1;
    if (dot != std::string_view::npos) {
        std::string_view frac = text.substr(dot + 1, 3);
        // Missing decimals count as zeros and those after the third are dropped: ".5" gives 500
        // and ".6889" gives 688.
        for (size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    }
    return sec * 1000 + ms;
}

/// "1797305722.688": seconds with exactly three decimals, as collectd writes them.
size_t put_time(char* out, int64_t ms) {
    // out must have room for 32 bytes, and ms must not be negative, or the remainder would bring
    // its own sign. 10000 gives "10.000".
    return size_t(std::snprintf(out, 32, "%lld.%03lld", static_cast<long long>(ms / 1000),
                                static_cast<long long>(ms % 1000)));
}

}  // namespace

std::string fleet_host_name(int host) {
    char name[16];
    // The width pads but does not cut: 12 gives host-0012, while 10000 would give the longer
    // host-10000.
    std::snprintf(name, sizeof name, "host-%04d", host);
    return name;
}

HostTally scan_hosts(std::string_view text, std::string_view host, bool stop_at_foreign) {
    static constexpr std::string_view kKey = "\"host\":\"";
    HostTally tally;
    for (size_t at = text.find(kKey); at != std::string_view::npos;
         at = text.find(kKey, at + kKey.size())) {
        size_t start = at + kKey.size();
        size_t end = text.find('"', start);
        if (end == std::string_view::npos) break;
        if (text.substr(start, end - start) == host) {
            ++tally.own;
        } else {
            ++tally.foreign;
            // foreign is then 1, and own holds just the lists seen before it.
            if (stop_at_foreign) break;
        }
    }
    return tally;
}

// Finds the objects by counting brackets, without checking the JSON inside them. The views point
// into body, which must outlive them.
std::optional<std::vector<std::string_view>> split_objects(std::string_view body) {
    std::vector<std::string_view> objects;
    size_t i = 0;
    auto skip_space = [&] {
        while (i < body.size() &&
               (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t'))
            ++i;
    };
    skip_space();
    if (i >= body.size() || body[i] != '[') return std::nullopt;
    ++i;
    for (;;) {
        skip_space();
        // An empty array is accepted only before the first object, so a trailing comma, as in
        // "[{},]", fails on the next line.
        if (i < body.size() && body[i] == ']' && objects.empty()) return objects;
        if (i >= body.size() || body[i] != '{') return std::nullopt;
        size_t start = i;
        int depth = 0;
        bool in_string = false;
        for (; i < body.size(); ++i) {
            char c = body[i];
            if (in_string) {
                // Skips the escaped character, so that \" does not end the string.
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    in_string = false;
            } else if (c == '"') {
                // Brackets inside a string must not count towards the depth.
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) break;
            }
        }
        if (i >= body.size()) return std::nullopt;
        // i stands on the closing bracket; the increment takes it into the view and moves i past
        // it.
        objects.push_back(body.substr(start, ++i - start));
        skip_space();
        if (i < body.size() && body[i] == ',') {
            ++i;
            continue;
        }
        // Whatever follows the closing ']' is not looked at.
        if (i < body.size() && body[i] == ']') return objects;
        return std::nullopt;
    }
}

std::optional<BodyTemplate> make_meta_template(std::string name, std::string_view body) {
    auto objects = split_objects(body);
    if (!objects || objects->empty()) return std::nullopt;
    std::string_view first = objects->front();
    // The views point into body, so the pointer difference is the first object's offset there.
    const size_t at = size_t(first.data() - body.data());
    if (size_t meta = value_at(first, "meta");
        meta != std::string_view::npos && meta + 1 < first.size() && first[meta] == '{') {
        // "lgm":"<marker>", first in the meta object
        const bool empty = first[meta + 1] == '}';
        // The cut lies just after the meta object's '{'. For {"a":1} the second part starts with
        // the marker's closing quote and a comma; for {} the comma is left out, as nothing
        // follows.
        return BodyTemplate{std::move(name),
                            std::string(body.substr(0, at + meta + 1)) + std::string(kMetaKey),
                            (empty ? "\"" : "\",") + std::string(body.substr(at + meta + 1))};
    }
    // ...,"meta":{"lgm":"<marker>"}}
    const size_t close = at + first.size() - 1;
    return BodyTemplate{
        std::move(name),
        std::string(body.substr(0, close)) + std::string(kMetaOpen) + std::string(kMetaKey),
        "\"}" + std::string(body.substr(close))};
}

// A search starts where the previous value ended, so keys in another order are not found and give
// nullopt.
std::optional<ValueListTemplate> make_value_list_template(std::string_view vl) {
    size_t t0 = value_at(vl, "time");
    if (t0 == std::string_view::npos) return std::nullopt;
    size_t t1 = number_end(vl, t0);
    size_t i0 = value_at(vl, "interval", t1);
    if (i0 == std::string_view::npos) return std::nullopt;
    size_t i1 = number_end(vl, i0);
    size_t h0 = value_at(vl, "host", i1);
    if (h0 == std::string_view::npos || h0 >= vl.size() || vl[h0] != '"') return std::nullopt;
    ++h0;
    size_t h1 = vl.find('"', h0);
    if (h1 == std::string_view::npos || vl.back() != '}') return std::nullopt;
    int64_t ms = time_ms(vl.substr(t0, t1 - t0));
    if (ms < 0) return std::nullopt;
    // {"time":10.250,"interval":10.000,"host":"a","type":"t"} splits into {"time": then
    // ,"interval": then ,"host":" then ","type":"t" and }, with offset_ms 250. The host's closing
    // quote opens before_marker.
    ValueListTemplate t;
    t.before_time = vl.substr(0, t0);
    t.before_interval = vl.substr(t1, i0 - t1);
    t.before_host = vl.substr(i1, h0 - i1);
    std::string_view rest = vl.substr(h1);
    if (size_t meta = value_at(rest, "meta"); meta != std::string_view::npos) {
        // collectd writes meta only when there is some: never "meta":{}.
        if (meta + 1 >= rest.size() || rest[meta] != '{' || rest[meta + 1] == '}')
            return std::nullopt;
        t.has_meta = true;
        t.before_marker = rest.substr(0, meta + 1);
        t.after_marker = rest.substr(meta + 1);
    } else {
        // The final '}' moves to after_marker, so a new meta object can go in front of it; with no
        // marker the two parts simply join up again.
        t.before_marker = rest.substr(0, rest.size() - 1);
        t.after_marker = "}";
    }
    t.offset_ms = ms % 1000;
    return t;
}

std::optional<FleetSource> FleetSource::load(const std::string& path, size_t limit, int hosts,
                                             size_t buffer_size, int64_t interval_ms,
                                             int64_t start_ms, std::string& error) {
    auto files = read_bodies(path, limit, error);
    if (files.empty()) return std::nullopt;
    // Value lists by collection second, in the order collectd wrote them.
    std::map<int64_t, std::vector<ValueListTemplate>> by_second;
    for (const auto& file : files) {
        auto objects = split_objects(file.text);
        if (!objects) {
            error = file.name + " is not a JSON array of value lists";
            return std::nullopt;
        }
        for (std::string_view vl : *objects) {
            auto t = make_value_list_template(vl);
            if (!t) {
                error = file.name + " has a value list without time, interval and host";
                return std::nullopt;
            }
            size_t t0 = value_at(vl, "time");
            // make_value_list_template has already accepted this time, so neither the key nor the
            // number needs checking again.
            by_second[time_ms(vl.substr(t0, number_end(vl, t0) - t0)) / 1000].push_back(
                std::move(*t));
        }
    }
    FleetSource f;
    size_t most = 0;
    // The fullest second sets the measure: with sizes 90, 150, 150 and 40, the two of 150 are
    // kept, in time order because the map is sorted.
    for (auto& [second, vls] : by_second) most = std::max(most, vls.size());
    // A round that lacks series is the start or end of the capture.
    for (auto& [second, vls] : by_second)
        if (vls.size() == most) f.rounds_.push_back(std::move(vls));
    f.hosts_ = hosts;
    f.buffer_size_ = buffer_size;
    f.interval_ms_ = interval_ms;
    f.start_ms_ = start_ms;
    char text[32];
    f.interval_text_.assign(text, put_time(text, interval_ms));
    // Index 0 stays unused, so a host number serves as the index directly.
    f.host_names_.resize(size_t(hosts) + 1);
    for (int h = 1; h <= hosts; ++h) f.host_names_[size_t(h)] = fleet_host_name(h);
    for (const auto& round : f.rounds_) {
        for (const auto& t : round) {
            std::string one = "[";
            std::vector<size_t> markers;
            // Tries the list as the sole one in a body, marked and under the highest host number;
            // the 2 stands for ']' and the NUL. next_body relies on this when it skips the size
            // check for a body's first list.
            f.append(one, t, hosts, 0, true, markers);
            if (one.size() + 2 > buffer_size) {
                error = "a value list does not fit in the buffer";
                return std::nullopt;
            }
        }
    }
    return f;
}

void FleetSource::append(std::string& out, const ValueListTemplate& t, int host, uint64_t round,
                         bool marked, std::vector<size_t>& markers) const {
    // Hosts are spread evenly over the interval. With start 0, interval 10000, 4 hosts and offset
    // 688, host 3 in round 2 gets 20000 + 2 * 10000 / 4 + 688 = 25688, written as "25.688".
    const int64_t ms = start_ms_ + int64_t(round) * interval_ms_ +
                       int64_t(host - 1) * interval_ms_ / hosts_ + t.offset_ms;
    char time[32];
    out += t.before_time;
    out.append(time, put_time(time, ms));
    out += t.before_interval;
    out += interval_text_;
    out += t.before_host;
    out += host_names_[size_t(host)];
    out += t.before_marker;
    if (marked) {
        if (!t.has_meta) out += kMetaOpen;
        out += kMetaKey;
        // Noted after the key and before the filler, so the offset is that of the marker's first
        // byte in out, counting whatever out held before.
        markers.push_back(out.size());
        out.append(kMarkerSize, 'X');
        out += '"';
        // In an existing meta object more entries follow, hence the comma; a new one is closed
        // here.
        out += t.has_meta ? ',' : '}';
    }
    out += t.after_marker;
}

void FleetSource::next_body(std::string& out, std::vector<size_t>& markers,
                            std::vector<HostRun>& runs) {
    markers.clear();
    runs.clear();
    const size_t begin = out.size();
    out += '[';
    for (;;) {
        // The captured rounds repeat, but append gets the running round_, so the times go on
        // rising.
        const auto& round = rounds_[round_ % rounds_.size()];
        // A run ends only when the host changes, so a fleet of one host has a single marker per
        // body even across rounds.
        const bool marked = runs.empty() || runs.back().host != host_;
        // Taken before the comma, so that undoing a list that does not fit removes its comma too.
        const size_t mark = out.size();
        if (!runs.empty()) out += ',';
        append(out, round[index_], host_, round_, marked, markers);
        // The closing ']' and the NUL must fit too; the first value list
        // always fits (load checked it).
        if (!runs.empty() && out.size() - begin + 2 > buffer_size_) {
            // The position has not moved yet, so the dropped list opens the next body, where it is
            // marked as that body's first. Its marker is popped only if append added one.
            out.resize(mark);
            if (marked) markers.pop_back();
            break;
        }
        if (marked) runs.push_back({uint16_t(host_), 0});
        ++runs.back().count;
        // After a host's last list comes the next host, and after the last host the next round.
        if (++index_ == round.size()) {
            index_ = 0;
            if (++host_ > hosts_) {
                host_ = 1;
                ++round_;
            }
        }
    }
    out += ']';
}

void FleetSource::prime_body(std::string& out, std::vector<size_t>& markers,
                             std::vector<HostRun>& runs) {
    markers.clear();
    runs.clear();
    out += '[';
    for (int h = 1; h <= hosts_; ++h) {
        if (h > 1) out += ',';
        // Uses the first list of the first kept round at round 0, whatever the stream position is.
        append(out, rounds_.front().front(), h, 0, true, markers);
        runs.push_back({uint16_t(h), 1});
    }
    out += ']';
}

}  // namespace metricfeed::loadgen
