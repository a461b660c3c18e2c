/*
 * Turns the command line into an Options value and refuses what the tool must not run with.
 * parse_options() maps option names to small setters bound to fields, walks the arguments once and
 * then checks dependencies and ranges on the result, so options that depend on each other may come
 * in either order. Endpoints go through parse_endpoint(), which accepts loopback addresses only. A
 * failure returns false with a message in `error`, and fields set before it keep their new values.
 */
#include "options.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <map>

#include "fleet.hpp"

namespace metricfeed::loadgen {
namespace {

// Parses the whole of `text` as the type of `value`. Empty text, leading spaces, a plus sign,
// trailing characters and out-of-range numbers fail, so "10s" is refused rather than read as 10.
template <typename T>
bool to_number(std::string_view text, T& value) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && p == text.data() + text.size();
}

// Parses the pieces between commas and replaces what `out` held, so a given list takes the place
// of a default: "200,204" gives 200 and 204. An empty piece at the front or in the middle fails,
// while a single comma after the last number is accepted. Empty text gives false.
template <typename T>
bool to_list(std::string_view text, std::vector<T>& out) {
    out.clear();
    while (!text.empty()) {
        size_t comma = text.find(',');
        T v{};
        if (!to_number(text.substr(0, comma), v)) return false;
        out.push_back(v);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return !out.empty();
}

}  // namespace

bool parse_endpoint(const std::string& url, const std::string& scheme, Endpoint& out,
                    std::string& error) {
    std::string prefix = scheme + "://";
    if (url.rfind(prefix, 0) != 0) {
        error = url + ": expected a " + prefix + " URL";
        return false;
    }
    std::string rest = url.substr(prefix.size());
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    out.path = slash == std::string::npos ? "/" : rest.substr(slash);
    // `host` keeps the port as written, unlike `name`, which is cut down to what inet_pton can
    // parse.
    out.host = authority;
    std::string name = authority;
    int port = 80;
    // Without a colon the port stays 80; with one, a number from 1 to 65535 must follow it.
    if (size_t colon = authority.rfind(':'); colon != std::string::npos) {
        name = authority.substr(0, colon);
        if (!to_number(std::string_view(authority).substr(colon + 1), port) || port <= 0 ||
            port > 65535) {
            error = url + ": bad port";
            return false;
        }
    }
    // inet_pton reads numeric addresses only and no name lookup is done, so this one name is
    // translated by hand.
    if (name == "localhost") name = "127.0.0.1";
    in_addr a{};
    // Only the IPv4 loopback network: the tool must never load anything else.
    if (inet_pton(AF_INET, name.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 24) != 127) {
        error = url + ": only 127.0.0.0/8 addresses (or localhost) are allowed";
        return false;
    }
    out.addr.sin_family = AF_INET;
    out.addr.sin_addr = a;
    out.addr.sin_port = htons(uint16_t(port));
    return true;
}

bool parse_options(int argc, char** argv, Options& o, std::string& error) {
    using Setter = std::function<bool(std::string_view)>;
    // Returns a setter that parses into `field`, whose type selects the number format. The setter
    // keeps a reference, so it must not outlive `o`; the map below is local and meets that.
    auto num = [](auto& field) {
        return Setter([&field](std::string_view v) { return to_number(v, field); });
    };
    auto text = [](std::string& field) {
        return Setter([&field](std::string_view v) {
            field = v;
            return true;
        });
    };
    // Options that take a value. A setter returns false to reject it and may set `error` itself,
    // else the loop below writes a general message. The transparent comparator allows lookup by
    // string_view.
    std::map<std::string, Setter, std::less<>> valued = {
        {"--pub",
         [&](std::string_view v) {
             // The assigned value is also the setter's result: has_pub becomes true only with a
             // valid URL, and a bad one ends the parsing.
             return o.has_pub = parse_endpoint(std::string(v), "http", o.pub, error);
         }},
        {"--sub",
         [&](std::string_view v) {
             return o.has_sub = parse_endpoint(std::string(v), "ws", o.sub, error);
         }},
        {"--body", text(o.body)},
        {"--bodies", num(o.bodies)},
        {"--mark",
         [&](std::string_view v) {
             o.mark = v;
             return v == "host" || v == "meta";
         }},
        {"--subs", num(o.subs)},
        {"--fleet", num(o.fleet)},
        {"--buffer-size", num(o.buffer_size)},
        {"--interval", num(o.interval)},
        {"--host-subs", num(o.host_subs)},
        {"--host-filter",
         [&](std::string_view v) {
             o.host_filter = v;
             return v == "auto" || v == "yes" || v == "no";
         }},
        {"--pub-conns", num(o.pub_conns)},
        {"--posts", num(o.posts)},
        {"--rate", num(o.rate)},
        {"--duration", num(o.duration)},
        {"--max-time", num(o.max_time)},
        {"--expect-status", [&](std::string_view v) { return to_list(v, o.expect); }},
        {"--server-pid", [&](std::string_view v) { return to_list(v, o.server_pids); }},
        {"--threads", num(o.threads)},
        {"--connect-concurrency", num(o.connect_concurrency)},
        {"--drain", num(o.drain)},
        {"--initial-wait", num(o.initial_wait)},
        {"--hold", num(o.hold)},
        {"--pub-timeout", num(o.pub_timeout)},
        {"--idle-wait", num(o.idle_wait)},
        {"--full-check-every", num(o.full_check_every)},
        {"--label", text(o.label)},
        {"--json-out", text(o.json_out)},
    };
    // Switches without a value, which can only turn a field on; --no-deflate and --no-prime are
    // handled in the loop because they turn one off.
    std::map<std::string, bool*, std::less<>> flags = {{"--deflate", &o.deflate},
                                                       {"--deflate-half", &o.deflate_half},
                                                       {"--quiet", &o.quiet},
                                                       {"--selftest", &o.selftest}};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool inline_value = false;
        // Accepts --name=value next to --name value. The cut is at the first '=', so --label=a=b
        // sets the label to a=b.
        if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inline_value = true;
        }
        // A switch written with a value, as in --quiet=1, does not match here and ends up as an
        // unknown option.
        if (auto f = flags.find(arg); f != flags.end() && !inline_value) {
            *f->second = true;
        } else if (arg == "--no-deflate") {
            o.deflate = false;
        } else if (arg == "--no-prime") {
            o.prime = false;
        } else if (auto v = valued.find(arg); v != valued.end()) {
            if (!inline_value) {
                if (i + 1 >= argc) {
                    error = std::string(arg) + " needs a value";
                    return false;
                }
                // Taken as it stands, even if it starts with dashes; the ++i keeps the loop from
                // reading it as an option.
                value = argv[++i];
            }
            if (!v->second(value)) {
                // parse_endpoint() may already have given a more exact message; keep it.
                if (error.empty())
                    error = std::string(arg) + ": bad value '" + std::string(value) + "'";
                return false;
            }
        } else {
            error = "unknown option " + std::string(arg) + " (see --help)";
            return false;
        }
    }
    // A self-test run skips the required options and the range checks below.
    if (o.selftest) return true;
    if (!o.has_pub) {
        error = "--pub is required";
        return false;
    }
    if (o.subs + o.host_subs > 0 && !o.has_sub) {
        error = "--sub is required with --subs and --host-subs";
        return false;
    }
    if (o.host_subs > 0 && o.fleet == 0) {
        error = "--host-subs needs --fleet (the hosts they watch)";
        return false;
    }
    // The interval test is a negated range because from_chars accepts "nan" for floating-point
    // fields: NaN fails every ordered comparison, so tests for too small or too large would let it
    // through. The message spells the limits out, so change both together.
    if (o.fleet < 0 || o.fleet > kMaxFleetHosts || o.buffer_size < long(kMinBufferSize) ||
        o.buffer_size > long(kMaxBufferSize) || !(o.interval >= 0.001 && o.interval <= 86400) ||
        o.host_subs < 0) {
        error =
            "a fleet value is out of range (fleet <= 9999 hosts, 1024 <= buffer-size <= "
            "16 MiB, 0.001 <= interval <= 86400)";
        return false;
    }
    // Hard bounds, so that a typo cannot turn into an unbounded load.
    if (o.bodies < 0 || o.subs < 0 || o.subs + o.host_subs > 15000 || o.pub_conns < 1 ||
        o.pub_conns > 64 || o.posts < 0 || o.posts > 10'000'000 || o.rate < 0 || o.duration <= 0 ||
        o.duration > 3600 || o.max_time <= 0 || o.max_time > 4000 || o.threads < 1 ||
        o.threads > 16 || o.connect_concurrency < 1 || o.drain < 0 || o.drain > 120 ||
        o.initial_wait < 0 || o.hold < 0 || o.pub_timeout <= 0 || o.idle_wait < 0 ||
        o.full_check_every < 0) {
        error =
            "a value is out of range (subs + host-subs <= 15000, pub-conns <= 64, posts <= 1e7, "
            "duration <= 3600, max-time <= 4000, threads <= 16, drain <= 120)";
        return false;
    }
    return true;
}

// The text printed by --help. Its limits repeat the checks in parse_options(), the 30 s matches
// the alarm set in run(), and the exit statuses are those run() and main() return, so a change
// there needs one here.
const char* usage() {
    return R"(loadgen: publishes marked collectd batches to a relay over HTTP and checks
that every WebSocket subscriber receives every one exactly once, in order.
Loopback addresses only.

  loadgen --pub http://127.0.0.1:7777/api/metrics [--sub ws://127.0.0.1:7777/api/metrics/live]
          [options]
  loadgen --selftest

  --body PATH              body file, or folder of batch-*.json (default tests/fixtures/collectd)
  --bodies N               the first N bodies of a folder (default 8; 0 = all)
  --mark host|meta         where each post's marker goes: in place of its first
                           "host" value (default; every post then starts a series
                           of its own), or in an "lgm" entry of the first value
                           list's meta (the value lists keep their series, as a
                           real feed does)
  --subs N                 WebSocket subscribers (default 0, at most 15000)
  --fleet H                post the value lists of H hosts (host-0001 ...) taken from
                           all the --body folder's value lists (--bodies is ignored), as
                           an aggregating collectd's write_http does: bodies of
                           consecutive hosts' value lists
  --buffer-size B          fleet: write_http's BufferSize, bytes per body (default 4096)
  --interval S             fleet: collection interval, seconds (default 10)
  --host-subs N            fleet: N more subscribers, each watching one host
                           (?host=host-NNNN, hosts in turn)
  --host-filter MODE       fleet: auto (default: each watcher's first message tells
                           whether the relay filters, and all must agree), yes, no
  --deflate / --no-deflate offer permessage-deflate with no context takeover
  --deflate-half           only every second subscriber offers it
  --pub-conns P            keep-alive publisher connections (default 1)
  --posts N                posts in the publish phase (default 100)
  --rate R                 posts per second, open loop; 0 = as fast as possible
  --duration S             bound on the publish phase (default 30)
  --max-time S             bound on the whole run (default 300; the process is
                           killed 30 s after it)
  --expect-status LIST     publish statuses that count as success (default 200)
  --server-pid PID[,PID]   server processes (children included) for memory and CPU
  --threads T              subscriber event-loop threads (default 1)
  --connect-concurrency C  handshakes in flight (default 256)
  --drain S                wait for missing deliveries after the last answer (10)
  --initial-wait S         wait for the latest message on subscribe (5)
  --hold S                 idle time before the memory reading (1)
  --pub-timeout S          give up an unanswered post after S (10)
  --idle-wait S            first wait until the server uses no CPU (0 = don't)
  --full-check-every K     compare the whole text on every K-th subscriber
  --no-prime               do not post message 0 before subscribing
  --label NAME, --json-out FILE, --quiet
Exit status: 0 all counters zero, 1 a correctness counter is not, 2 usage,
3 the run hit its time bound.
)";
}

}  // namespace metricfeed::loadgen
