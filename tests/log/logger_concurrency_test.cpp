/*
 * Stress test in which several threads log through one installed logger into a pipe while another
 * thread drains it. The collected bytes are then cut at newlines and counted as whole lines. With
 * a fixed clock and one payload per thread, exactly four distinct lines are possible, so a torn or
 * mixed line shows up as an extra key.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log/logger.hpp"
#include "log/pipe_capture.hpp"

namespace metricfeed::log {
namespace {

std::chrono::system_clock::time_point fixedNow() noexcept {
    return std::chrono::system_clock::time_point{std::chrono::seconds{1741940830}};
}

// Lines longer than the pipe's atomic write size, from several threads at
// once, must come out whole and unmixed.
TEST(LoggerConcurrency, LinesFromManyThreadsNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 300;
    ::setenv("TZ", "UTC", 1);
    testing::PipeCapture out;
    Logger logger(Level::info, out.writer(), &fixedNow);
    install(&logger);

    std::string all;
    // Draining must run alongside the writers: about 10.8 MB passes through (4 x 300 x 9000
    // bytes), far more than a pipe holds. Only this thread touches the collected text until it is
    // joined.
    std::thread reader([&] {
        pollfd p{out.reader(), POLLIN, 0};
        for (;;) {
            ::poll(&p, 1, -1);
            char buf[65536];
            const ssize_t n = ::read(out.reader(), buf, sizeof buf);
            // Zero means every write end is closed; a negative result just polls again.
            if (n == 0) return;
            if (n > 0) all.append(buf, static_cast<std::size_t>(n));
        }
    });
    std::vector<std::thread> writers;
    std::vector<std::string> payloads;
    for (int t = 0; t < kThreads; ++t)
        payloads.push_back(std::string(9000, static_cast<char>('a' + t)));
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop variable changes while threads run.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                log::info("Writer", {num("thread", t), str("payload", payloads[t])});
                log::debug("Dropped", {num("thread", t)});
            }
        });
    }
    for (auto& w : writers) w.join();
    install(nullptr);
    // Closing the write end gives the reader its end of file; joining it first would wait forever.
    out.closeWriter();
    reader.join();

    std::map<std::string, int> seen;
    for (std::size_t pos = 0; pos < all.size();) {
        const std::size_t end = all.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "unterminated tail";
        ++seen[all.substr(pos, end - pos + 1)];
        pos = end + 1;
    }
    std::map<std::string, int> expected;
    for (int t = 0; t < kThreads; ++t) {
        expected["time=2025-03-14T08:27:10.000Z level=INFO msg=Writer thread=" + std::to_string(t) +
                 " payload=" + payloads[t] + "\n"] = kRecords;
    }
    EXPECT_TRUE(seen == expected) << "distinct lines seen: " << seen.size();
}

}  // namespace
}  // namespace metricfeed::log
