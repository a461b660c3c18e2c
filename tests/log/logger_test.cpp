/*
 * Tests for the logger's line format, level filter, time stamps and behaviour on failed writes,
 * plus the free functions that forward to an installed logger. Output goes to a pipe and is
 * compared byte for byte, which works because the time comes from an injected clock and the zone
 * from the TZ variable. The fixture resets that clock and holds TZ at UTC for each test; tests
 * that need another zone nest a further scope inside it. The clock also counts its reads, which
 * shows whether a dropped record cost a time lookup.
 */
#include "log/logger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "log/pipe_capture.hpp"

namespace metricfeed::log {
namespace {

using namespace std::chrono;
using testing::PipeCapture;

// The injected clock: a settable instant and a count of reads.
sys_time<nanoseconds> fakeTime{};
int clockReads = 0;
// The logger takes a plain function pointer, so the time and the count live in globals. The cast
// is needed where the system clock ticks coarser than nanoseconds, as that conversion is not
// implicit.
system_clock::time_point fakeNow() noexcept {
    ++clockReads;
    return time_point_cast<system_clock::duration>(fakeTime);
}

constexpr sys_seconds at(std::int64_t epochSeconds) { return sys_seconds{seconds{epochSeconds}}; }
constexpr std::int64_t k20250314T082710Z = 1741940830;
constexpr std::int64_t k20250701T120000Z = 1751371200;
constexpr std::int64_t k20250115T120000Z = 1736942400;

/// Sets TZ for one scope (nullopt: unset) and restores it afterwards.
class ScopedTz {
  public:
    // The old value is copied into a string before TZ changes, because the pointer from getenv may
    // not survive setenv. Nested scopes unwind in reverse order, each restoring what it found.
    explicit ScopedTz(std::optional<std::string> tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        if (tz) {
            ::setenv("TZ", tz->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
    }
    ~ScopedTz() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
    }

  private:
    // Empty means TZ was unset, which is kept apart from TZ set to an empty string.
    std::optional<std::string> saved_;
};

/// Logs one record at info through a fresh logger and returns the output.
std::string lineFor(std::string_view message, std::initializer_list<Attr> attrs) {
    // A new logger per call means no zone or time state carries over from an earlier line; the
    // zone tests below rely on this.
    PipeCapture out;
    Logger logger(Level::debug, out.writer(), &fakeNow);
    logger.log(Level::info, message, attrs);
    return out.take();
}

class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The 4 ms part makes the stamp end in .004, so zero padding of the milliseconds is
        // checked as well.
        fakeTime = at(k20250314T082710Z) + milliseconds{4};
        clockReads = 0;
    }
    // Built before SetUp and destroyed after the test body, so it outlasts any zone scope the test
    // opens.
    ScopedTz utc_{"UTC"};
};

TEST_F(LoggerTest, WritesTheLineFormInOrder) {
    const NetAddress peer{{127, 0, 0, 1}, false, 53112};
    PipeCapture out;
    Logger logger(Level::debug, out.writer(), &fakeNow);
    logger.log(Level::debug, "Connection closed", {addr("address", peer), num("code", 1000)});
    logger.log(Level::error, "Error starting server",
               {err("error", "listen tcp 127.0.0.1:7777: bind: address already in use")});
    EXPECT_EQ(out.take(),
              "time=2025-03-14T08:27:10.004Z level=DEBUG msg=\"Connection closed\" "
              "address=127.0.0.1:53112 code=1000\n"
              "time=2025-03-14T08:27:10.004Z level=ERROR msg=\"Error starting server\" "
              "error=\"listen tcp 127.0.0.1:7777: bind: address already in use\"\n");
}

TEST_F(LoggerTest, WritesEachValueKind) {
    // Bytes not listed stay zero, so an empty list gives the address "::". Two bytes form one
    // printed group.
    auto v6 = [](std::initializer_list<std::uint8_t> bytes, std::uint16_t port) {
        NetAddress a{{}, true, port};
        std::size_t i = 0;
        for (auto b : bytes) a.bytes[i++] = b;
        return a;
    };
    // Text is quoted when empty or when it holds spaces, quotes or newlines, and keys follow the
    // same rule. In IPv6 addresses the longest run of zero groups shrinks to "::":
    // 2001:0:0:1:0:0:0:1 becomes 2001:0:0:1::1. On a tie the first run wins, and a single zero
    // group is written out.
    const struct {
        Attr attr;
        std::string_view written;
    } cases[] = {
        {str("k", "plain"), "k=plain"},
        {str("k", ""), R"(k="")"},
        {str("k", "two\nlines"), R"(k="two\nlines")"},
        {str("a key", "v"), R"("a key"=v)"},
        {num("count", 0), "count=0"},
        {num("count", -42), "count=-42"},
        {num("count", std::numeric_limits<std::int64_t>::min()), "count=-9223372036854775808"},
        {num("count", std::numeric_limits<std::int64_t>::max()), "count=9223372036854775807"},
        {err("error", "EOF"), "error=EOF"},
        {err("error", "bad \"x\" here"), R"(error="bad \"x\" here")"},
        {addr("address", {{10, 0, 0, 255}, false, 0}), "address=10.0.0.255:0"},
        {addr("address", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7777)),
         "address=[::1]:7777"},
        {addr("address", v6({}, 80)), "address=[::]:80"},
        {addr("address", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443)),
         "address=[2001:db8::1]:443"},
        {addr("address", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, 1)),
         "address=[2001:db8:0:1:1:1:1:1]:1"},
        {addr("address", v6({0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, 1)),
         "address=[2001:0:0:1::1]:1"},
        {addr("address", v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xab, 0xcd}, 1)),
         "address=[2001:db8::1:0:0:abcd]:1"},
        {addr("address", v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, 65535)),
         "address=[::ffff:192.0.2.1]:65535"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lineFor("m", {c.attr}), "time=2025-03-14T08:27:10.004Z level=INFO msg=m " +
                                              std::string(c.written) + "\n");
    }
}

TEST_F(LoggerTest, LevelTestDropsBelowTheMinimumWithoutReadingTheClock) {
    const Level levels[] = {Level::debug, Level::info, Level::warn, Level::error};
    // Runs all 16 pairs. With minimum warn, for example, an info record must produce no output and
    // no clock read, while an error record produces one of each.
    for (Level min : levels) {
        for (Level level : levels) {
            PipeCapture out;
            Logger logger(min, out.writer(), &fakeNow);
            clockReads = 0;
            logger.log(level, "m", {str("k", "v")});
            const bool written = static_cast<int>(level) >= static_cast<int>(min);
            EXPECT_EQ(logger.enabled(level), written);
            // Checked after the enabled() call, so that query must not read the clock either.
            EXPECT_EQ(clockReads, written ? 1 : 0) << levelName(min) << " " << levelName(level);
            const std::string expected =
                "time=2025-03-14T08:27:10.004Z level=" + std::string(levelName(level)) +
                " msg=m k=v\n";
            EXPECT_EQ(out.take(), written ? expected : "");
        }
    }
}

TEST_F(LoggerTest, LevelNamesAreExact) {
    EXPECT_EQ(levelFromName("debug"), Level::debug);
    EXPECT_EQ(levelFromName("info"), Level::info);
    EXPECT_EQ(levelFromName("warn"), Level::warn);
    EXPECT_EQ(levelFromName("error"), Level::error);
    // Matching is exact: other case, a trailing space, longer or shorter spellings and the empty
    // string all give nullopt.
    for (std::string_view bad : {"DEBUG", "Info", "warn ", "", "warning", "err"}) {
        EXPECT_EQ(levelFromName(bad), std::nullopt) << bad;
    }
}

struct TimeCase {
    std::optional<std::string> tz;
    sys_time<nanoseconds> time;
    std::string_view stamp;
};

TEST_F(LoggerTest, StampsLocalTimeWithTruncatedMillisAndZone) {
    // Milliseconds are cut, not rounded: 999,600 microseconds prints .999. Times before the epoch
    // round down, so -400 microseconds falls in the previous second at 59.999. POSIX zone strings
    // count west as positive, hence XXX-1 prints +01:00 and YYY+5:30 prints -05:30. An empty,
    // unknown or unusable zone prints as UTC.
    const TimeCase cases[] = {
        {"UTC", at(k20250314T082710Z) + milliseconds{4}, "2025-03-14T08:27:10.004Z"},
        {"UTC", at(k20250314T082710Z), "2025-03-14T08:27:10.000Z"},
        {"UTC", at(k20250314T082710Z) + microseconds{999'600}, "2025-03-14T08:27:10.999Z"},
        {"UTC", at(k20250314T082710Z) + nanoseconds{999'999'999}, "2025-03-14T08:27:10.999Z"},
        {"UTC", at(0) - microseconds{400}, "1969-12-31T23:59:59.999Z"},
        {"XXX-1", at(k20250314T082710Z) + milliseconds{589}, "2025-03-14T09:27:10.589+01:00"},
        {"YYY+5:30", at(k20250314T082710Z), "2025-03-14T02:57:10.000-05:30"},
        {"Europe/Berlin", at(k20250701T120000Z), "2025-07-01T14:00:00.000+02:00"},
        {"Europe/Berlin", at(k20250115T120000Z), "2025-01-15T13:00:00.000+01:00"},
        {"America/St_Johns", at(k20250115T120000Z), "2025-01-15T08:30:00.000-03:30"},
        {"", at(k20250314T082710Z), "2025-03-14T08:27:10.000Z"},
        {"Nowhere/Bogus", at(k20250314T082710Z), "2025-03-14T08:27:10.000Z"},
        {"/etc/passwd", at(k20250314T082710Z), "2025-03-14T08:27:10.000Z"},
    };
    for (const TimeCase& c : cases) {
        // Replaces the fixture's UTC for one row only and puts it back before the next.
        ScopedTz tz(c.tz);
        fakeTime = c.time;
        EXPECT_EQ(lineFor("m", {}), "time=" + std::string(c.stamp) + " level=INFO msg=m\n")
            << "TZ=" << c.tz.value_or("(unset)");
    }
}

TEST_F(LoggerTest, ANewLoggerFollowsAChangedZoneWithinTheSameSecond) {
    // Both lines use the same instant, so an offset cached by second and shared between loggers
    // would wrongly print 12:00 again.
    fakeTime = at(k20250701T120000Z);
    EXPECT_EQ(lineFor("m", {}), "time=2025-07-01T12:00:00.000Z level=INFO msg=m\n");
    ScopedTz berlin("Europe/Berlin");
    EXPECT_EQ(lineFor("m", {}), "time=2025-07-01T14:00:00.000+02:00 level=INFO msg=m\n");
}

TEST_F(LoggerTest, InstalledLoggerServesTheFreeFunctionsAndReports) {
    PipeCapture out;
    Logger logger(Level::info, out.writer(), &fakeNow);
    // Starts from a known state with no logger installed, in which the free functions drop records
    // quietly.
    install(nullptr);
    EXPECT_FALSE(enabled(Level::error));
    log::error("before install");
    install(&logger);
    log::debug("Received metrics", {num("count", 2)});
    log::info("Starting server", {str("address", "127.0.0.1:7777")});
    // One trailing newline is stripped from reported text. A second one, as in the next call,
    // stays in the message and is written escaped inside quotes.
    report("http: Accept error: too many open files; retrying in 5ms\n");
    report("two\n\n");
    report("bare");
    // Uninstalled while the local logger still exists, so the global pointer does not outlive it.
    install(nullptr);
    log::error("after uninstall");
    // One read for the info record and one for each of the three reports; the debug record and the
    // two errors logged without a logger add none.
    EXPECT_EQ(clockReads, 4);
    EXPECT_EQ(out.take(),
              "time=2025-03-14T08:27:10.004Z level=INFO msg=\"Starting server\" "
              "address=127.0.0.1:7777\n"
              "time=2025-03-14T08:27:10.004Z level=INFO "
              "msg=\"http: Accept error: too many open files; retrying in 5ms\"\n"
              "time=2025-03-14T08:27:10.004Z level=INFO msg=\"two\\n\"\n"
              "time=2025-03-14T08:27:10.004Z level=INFO msg=bare\n");
}

TEST_F(LoggerTest, FailedWritesAreDroppedAndLaterRecordsStillTried) {
    Logger closedFd(Level::info, -1, &fakeNow);
    closedFd.log(Level::error, "lost");  // EBADF: nothing to see, nothing thrown

    PipeCapture out;
    Logger logger(Level::info, out.writer(), &fakeNow);
    // Nothing reads the pipe until take(), so a blocking write of this size would hang;
    // non-blocking mode makes it fail instead.
    const std::string big(200'000, 'x');  // larger than the pipe: the write fails with EAGAIN
    ::fcntl(out.writer(), F_SETFL, O_NONBLOCK);
    logger.log(Level::info, "big", {str("v", big)});
    // May hold the start of the big line. Taking it empties the pipe, so the next check sees only
    // what the later record wrote and would expose any leftover text.
    const std::string partial = out.take();
    EXPECT_LT(partial.size(), big.size());
    logger.log(Level::info, "after");
    EXPECT_EQ(out.take(), "time=2025-03-14T08:27:10.004Z level=INFO msg=after\n");
}

}  // namespace
}  // namespace metricfeed::log
