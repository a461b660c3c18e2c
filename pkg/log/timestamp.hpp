#pragma once
// Local-time stamps for log lines: RFC 3339 with milliseconds.
#include <chrono>
#include <string>

namespace metricfeed::log {

/// Re-reads the time zone (TZ, else the system's zone; UTC when TZ is empty
/// or names no zone that can be loaded) for the stamps made from now on.
void reloadTimeZone() noexcept;

/// Appends t as local "YYYY-MM-DDThh:mm:ss.mmm" plus "Z" or "+hh:mm"/"-hh:mm".
/// Digits below the millisecond are dropped, never rounded up.
void appendTimestamp(std::string& out, std::chrono::system_clock::time_point t);

}  // namespace metricfeed::log
