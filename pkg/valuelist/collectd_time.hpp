#pragma once
// collectd's fixed-point time: the upper 34 bits hold whole seconds, the lower
// 30 bits a fraction in units of 2^-30 s. Records hold nanosecond counts; these
// conversions pass between the JSON text, the fixed-point form and them. All
// integer arithmetic is on unsigned 64-bit values and wraps.
#include <cstdint>
#include <string>
#include <string_view>

#include "valuelist/numbers.hpp"

namespace metricfeed::valuelist {

/// Nanoseconds N to collectd time, sub-second part rounded to the nearest 2^-30 s.
std::uint64_t collectdTimeFromNanos(std::uint64_t ns);

/// Collectd time to nanoseconds, fraction rounded to the nearest nanosecond.
std::uint64_t nanosFromCollectdTime(std::uint64_t c);

/// Reads a JSON number text as a time or interval: the nanosecond count that
/// the record holds (the round trip through collectd time). Negative numbers
/// give 0; numbers of 2^64 seconds and more keep their whole seconds modulo
/// 2^64 (like every count from 2^34 seconds on, only the low bits survive).
NumberFault nanosFromJsonNumber(std::string_view text, std::uint64_t& ns);

/// Appends the JSON text of a nanosecond count: its collectd time as seconds
/// with exactly three decimals.
void appendTimeText(std::string& out, std::uint64_t ns);

}  // namespace metricfeed::valuelist
