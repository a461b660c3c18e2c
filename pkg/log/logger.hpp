#pragma once
// The process logger: level test, line form and serialised writes.
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "log/log.hpp"

namespace metricfeed::log {

/// The level named by "debug", "info", "warn" or "error" (exact bytes).
std::optional<Level> levelFromName(std::string_view name) noexcept;

/// "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view levelName(Level level) noexcept;

/// The wall clock, the default time source of a Logger.
std::chrono::system_clock::time_point systemNow() noexcept;

/// Writes records at or above a minimum level to a file descriptor, one line
/// per record and one write(2) per line. Thread-safe.
class Logger {
  public:
    /// Time source; tests inject a fixed one.
    using Clock = std::chrono::system_clock::time_point (*)() noexcept;

    /// A logger writing to fd (not owned). Reads the time zone now.
    Logger(Level minLevel, int fd, Clock clock = &systemNow) noexcept;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    /// The level test: true when a record at level is written.
    bool enabled(Level level) const noexcept {
        return static_cast<int>(level) >= static_cast<int>(minLevel_);
    }

    /// Formats one record and writes it; a failed write is dropped.
    void write(Level level, std::string_view message, std::initializer_list<Attr> attrs) noexcept;

    /// The level test, then write().
    void log(Level level, std::string_view message,
             std::initializer_list<Attr> attrs = {}) noexcept {
        if (enabled(level)) write(level, message, attrs);
    }

  private:
    void writeLine(std::string_view line) noexcept;

    const Level minLevel_;  ///< fixed for the logger's life
    const int fd_;          ///< output, usually standard output
    const Clock clock_;     ///< read only for records that pass the level test
    std::mutex mutex_;      ///< leaf lock: held only around the write(2) of a line
};

}  // namespace metricfeed::log
