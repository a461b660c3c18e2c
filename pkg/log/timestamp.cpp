#include "log/timestamp.hpp"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace metricfeed::log {
namespace {

// Bumped on every zone reload so that per-thread caches drop stale entries.
std::atomic<std::uint32_t> zoneGeneration{0};

/// The text of one whole local second and its zone suffix.
struct SecondText {
    std::uint32_t generation = 0;
    bool valid = false;
    std::int64_t second = 0;
    char text[48] = {};  // "YYYY-MM-DDThh:mm:ss" then the zone after the millis
    std::size_t dateSize = 0;
    std::size_t zoneSize = 0;
};

// localtime_r takes glibc's zone lock and walks the transition table, so each
// thread converts a given second once and reuses it for every record in it.
thread_local SecondText cache;

char* putDigits(char* p, long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + width;
}

void fill(SecondText& c, std::int64_t second) {
    const auto t = static_cast<std::time_t>(second);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        gmtime_r(&t, &tm);
        tm.tm_gmtoff = 0;
    }
    char* p = c.text;
    const long year = tm.tm_year + 1900L;
    if (year >= 0 && year <= 9999) {
        p = putDigits(p, year, 4);
    } else {
        p = std::to_chars(p, p + 12, year).ptr;
    }
    *p++ = '-';
    p = putDigits(p, tm.tm_mon + 1, 2);
    *p++ = '-';
    p = putDigits(p, tm.tm_mday, 2);
    *p++ = 'T';
    p = putDigits(p, tm.tm_hour, 2);
    *p++ = ':';
    p = putDigits(p, tm.tm_min, 2);
    *p++ = ':';
    p = putDigits(p, tm.tm_sec, 2);
    c.dateSize = static_cast<std::size_t>(p - c.text);
    // Offsets with seconds (old local mean times) keep whole minutes only.
    long minutes = tm.tm_gmtoff / 60;
    if (tm.tm_gmtoff == 0) {
        *p++ = 'Z';
    } else {
        *p++ = minutes < 0 ? '-' : '+';
        if (minutes < 0) minutes = -minutes;
        p = putDigits(p, minutes / 60, 2);
        *p++ = ':';
        p = putDigits(p, minutes % 60, 2);
    }
    c.zoneSize = static_cast<std::size_t>(p - c.text) - c.dateSize;
    c.second = second;
}

}  // namespace

void reloadTimeZone() noexcept {
    // glibc already follows the rules wanted here: TZ unset reads
    // /etc/localtime, TZ="" is UTC, and a TZ that is neither a zone file nor a
    // POSIX zone rule gives offset 0.
    tzset();
    zoneGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void appendTimestamp(std::string& out, std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto whole = floor<seconds>(t);
    const auto millis = duration_cast<milliseconds>(t - whole).count();  // 0..999, truncated
    const std::int64_t second = whole.time_since_epoch().count();
    const std::uint32_t generation = zoneGeneration.load(std::memory_order_acquire);
    SecondText& c = cache;
    if (!c.valid || c.generation != generation || c.second != second) {
        fill(c, second);
        c.generation = generation;
        c.valid = true;
    }
    out.append(c.text, c.dateSize);
    char frac[4] = {'.'};
    putDigits(frac + 1, static_cast<long>(millis), 3);
    out.append(frac, 4);
    out.append(c.text + c.dateSize, c.zoneSize);
}

}  // namespace metricfeed::log
