// Command line of the load generator.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace metricfeed::loadgen {

/// A loopback endpoint taken from an http:// or ws:// URL.
struct Endpoint {
    sockaddr_in addr{};  ///< 127.0.0.0/8 address and port
    std::string host;    ///< as written, for the Host field
    std::string path;    ///< request target, "/" at least
};

/// Everything a run is told on the command line.
struct Options {
    Endpoint pub, sub;
    bool has_pub = false, has_sub = false;
    std::string body = "tests/fixtures/collectd";
    int bodies = 8;  ///< the first bodies of a folder that are posted; 0 = all
    /// Where a body's marker goes: "host" (its first value list's host, so
    /// that every post starts a series of its own) or "meta" (an "lgm" entry
    /// of that value list's meta, so that the posts keep their series).
    std::string mark = "host";
    int subs = 0;
    int fleet = 0;            ///< hosts of the fleet workload; 0 = post the bodies as they are
    long buffer_size = 4096;  ///< fleet: write_http's BufferSize
    double interval = 10;     ///< fleet: collection interval in seconds
    int host_subs = 0;        ///< fleet: subscribers that each watch one host (?host=)
    std::string host_filter = "auto";  ///< fleet: does the relay filter? auto, yes, no
    bool deflate = false;
    bool deflate_half = false;  ///< every second subscriber offers permessage-deflate
    int pub_conns = 1;
    long posts = 100;
    double rate = 0;  ///< posts per second; 0 = as fast as possible
    double duration = 30;
    double max_time = 300;
    std::vector<int> expect = {200};
    std::vector<pid_t> server_pids;
    int threads = 1;
    int connect_concurrency = 256;
    double drain = 10;
    double initial_wait = 5;
    double hold = 1;
    double pub_timeout = 10;
    double idle_wait = 0;
    int full_check_every = 0;  ///< 0 = about 20 subscribers in all
    bool prime = true;
    std::string label;
    std::string json_out;
    bool quiet = false;
    bool selftest = false;
};

/// Parses a URL with the given scheme; refuses hosts outside 127.0.0.0/8.
bool parse_endpoint(const std::string& url, const std::string& scheme, Endpoint& out,
                    std::string& error);

/// Parses argv; on failure returns false with a message in `error`.
bool parse_options(int argc, char** argv, Options& opt, std::string& error);

/// The --help text.
const char* usage();

}  // namespace metricfeed::loadgen
