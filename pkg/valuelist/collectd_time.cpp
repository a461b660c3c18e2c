#include "valuelist/collectd_time.hpp"

#include <charconv>
#include <cmath>

namespace metricfeed::valuelist {
namespace {

constexpr std::uint64_t nanosPerSecond = 1'000'000'000;
constexpr std::uint64_t fractionMask = (std::uint64_t{1} << 30) - 1;

// The fraction of c in nanoseconds, halves rounded up; always below 10^9.
std::uint64_t fractionNanos(std::uint64_t c) {
    return ((c & fractionMask) * nanosPerSecond + (std::uint64_t{1} << 29)) >> 30;
}

}  // namespace

std::uint64_t collectdTimeFromNanos(std::uint64_t ns) {
    const std::uint64_t seconds = ns / nanosPerSecond;
    const std::uint64_t fraction = ((ns % nanosPerSecond) << 30) + nanosPerSecond / 2;
    return (seconds << 30) | (fraction / nanosPerSecond);
}

std::uint64_t nanosFromCollectdTime(std::uint64_t c) {
    return (c >> 30) * nanosPerSecond + fractionNanos(c);
}

NumberFault nanosFromJsonNumber(std::string_view text, std::uint64_t& ns) {
    double f = 0;
    const NumberFault fault = parseDouble(text, f);
    if (fault != NumberFault::none) return fault;
    constexpr double twoTo64 = 18446744073709551616.0;
    std::uint64_t seconds = 0;
    std::uint64_t nanos = 0;
    if (f >= twoTo64) {
        // Doubles this large are whole numbers and fmod is exact.
        seconds = static_cast<std::uint64_t>(std::fmod(f, twoTo64));
    } else if (f > 0) {
        seconds = static_cast<std::uint64_t>(f);
        // The subtraction is exact; the product rounds; the cast truncates.
        nanos = static_cast<std::uint64_t>((f - static_cast<double>(seconds)) * 1e9);
    }
    ns = nanosFromCollectdTime(collectdTimeFromNanos(seconds * nanosPerSecond + nanos));
    return NumberFault::none;
}

void appendTimeText(std::string& out, std::uint64_t ns) {
    const std::uint64_t c = collectdTimeFromNanos(ns);
    const double v = static_cast<double>(c >> 30) + static_cast<double>(fractionNanos(c)) / 1e9;
    char buf[64];
    // Fixed notation with a precision is correctly rounded, exact ties to even.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    out.append(buf, r.ptr);
}

}  // namespace metricfeed::valuelist
