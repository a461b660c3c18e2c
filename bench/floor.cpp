// The floor of fan-out: the CPU that write(2) alone costs per delivery.
//
// Opens N loopback TCP connections, hands the receiving ends to a child
// process that only drains them, and then writes one message of SIZE bytes
// to each connection, ROUNDS times at RATE rounds per second, as the relay
// does for one publish to N subscribers. It prints one JSON line with the
// writer's own CPU (user + system, getrusage) per write and per round; the
// relay's CPU per delivery in the same sitting divided by it is how far the
// relay is from doing nothing but the writes (bench/run-fanout.sh runs it
// beside the servers).
//
//   floor [--subs N] [--size BYTES] [--rounds R] [--rate R_PER_S] [--kind K] [--mode M]
//   defaults: 1000 connections, 4000 bytes, 100 rounds, 10 rounds/s (0: back to back),
//   labelled floor/fanout/N/plain (K and M name the workload and mode it stands beside)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

[[noreturn]] static void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

static double seconds(timeval tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

static double now(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The child: drains every receiving end until all are closed.
[[noreturn]] static void drain(const std::vector<int>& ends) {
    int ep = epoll_create1(0);
    if (ep < 0) die("epoll_create1");
    for (int fd : ends) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
    }
    static char buf[65536];
    epoll_event events[256];
    std::size_t open = ends.size();
    while (open > 0) {
        int k = epoll_wait(ep, events, 256, -1);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) die("epoll_wait");
        for (int i = 0; i < k; ++i) {
            ssize_t r = read(events[i].data.fd, buf, sizeof buf);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                close(events[i].data.fd);
                --open;
            }
        }
    }
    std::exit(0);
}

int main(int argc, char** argv) {
    long subs = 1000, size = 4000, rounds = 100;
    double rate = 10;
    const char* kind = "fanout";
    const char* mode = "plain";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--subs"))
            subs = std::atol(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--size"))
            size = std::atol(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::atol(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--rate"))
            rate = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--kind"))
            kind = argv[i + 1];
        else if (!std::strcmp(argv[i], "--mode"))
            mode = argv[i + 1];
        else {
            std::fprintf(
                stderr,
                "usage: %s [--subs N] [--size B] [--rounds R] [--rate R] [--kind K] [--mode M]\n",
                argv[0]);
            return 2;
        }
    }
    if (subs < 1 || size < 1 || rounds < 1 || rate < 0) {
        std::fprintf(stderr, "floor: counts must be positive, the rate not negative\n");
        return 2;
    }
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) die("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
    if (listen(listener, 4096) < 0) die("listen");
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) < 0) die("getsockname");

    // The child connects and drains, the parent accepts and writes: each
    // holds one end of every connection, so N = 10,000 fits a limit of 20,000.
    const auto count = static_cast<std::size_t>(subs);
    pid_t child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        close(listener);
        std::vector<int> readers(count);
        for (int& fd : readers) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) die("socket");
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("connect");
        }
        drain(readers);
    }
    std::vector<int> writers(count);
    for (int& fd : writers) {
        fd = accept(listener, nullptr, nullptr);
        if (fd < 0) die("accept");
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    close(listener);

    const std::vector<char> message(static_cast<std::size_t>(size), 'x');

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    double start = now();
    long short_writes = 0;
    for (long r = 0; r < rounds; ++r) {
        const double wait = rate > 0 ? start + static_cast<double>(r) / rate - now() : 0;
        if (wait > 0) {
            const auto whole = static_cast<time_t>(wait);
            timespec ts{whole, static_cast<long>((wait - static_cast<double>(whole)) * 1e9)};
            nanosleep(&ts, nullptr);
        }
        for (int fd : writers) {
            ssize_t w = write(fd, message.data(), message.size());
            if (w < 0) die("write");
            if (w != size) ++short_writes;
        }
    }
    getrusage(RUSAGE_SELF, &after);
    double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                 seconds(before.ru_stime);
    for (int fd : writers) close(fd);
    int status = 0;
    waitpid(child, &status, 0);

    double writes = static_cast<double>(subs) * static_cast<double>(rounds);
    // Labelled as a run of the fan-out workload it stands beside, so
    // bench/loadgen/summarize.py sets it beside the servers' runs: a round is
    // a post, a write a delivery.
    std::printf(
        "{\"label\":\"floor/%s/%ld/%s\",\"subs\":%ld,\"size\":%ld,\"rounds\":%ld,"
        "\"rate\":%g,\"writes\":%.0f,\"short_writes\":%ld,\"cpu_s\":%.4f,"
        "\"cpu_per_write_us\":%.3f,\"server_cpu_per_post_us\":%.1f}\n",
        kind, subs, mode, subs, size, rounds, rate, writes, short_writes, cpu, cpu / writes * 1e6,
        cpu / static_cast<double>(rounds) * 1e6);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
