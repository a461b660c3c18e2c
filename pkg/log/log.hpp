#pragma once
// The process logger: one per process, created by main before the server
// starts. Records below the minimum level are dropped before anything else
// happens (no clock read, no formatting, no lock).
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace metricfeed::log {

/// Levels, ordered by severity.
enum class Level : int { debug = -4, info = 0, warn = 4, error = 8 };

/// An IP address and port, written "1.2.3.4:5" or "[::1]:5".
struct NetAddress {
    std::array<std::uint8_t, 16> bytes{};  ///< IPv4 in the first 4 bytes, or IPv6
    bool v6 = false;
    std::uint16_t port = 0;
};

/// One key/value attribute of a record. Cheap to build: it only refers to its data.
struct Attr {
    enum class Kind : std::uint8_t { text, integer, error, address };
    std::string_view key;
    Kind kind = Kind::text;
    std::string_view text;  ///< text and error kinds
    std::int64_t integer = 0;
    NetAddress address;
};

inline Attr str(std::string_view key, std::string_view value) {
    return {key, Attr::Kind::text, value, 0, {}};
}
inline Attr num(std::string_view key, std::int64_t value) {
    return {key, Attr::Kind::integer, {}, value, {}};
}
inline Attr err(std::string_view key, std::string_view message) {
    return {key, Attr::Kind::error, message, 0, {}};
}
inline Attr addr(std::string_view key, const NetAddress& value) {
    return {key, Attr::Kind::address, {}, 0, value};
}

class Logger;

/// Installs the process logger; called once by main.
void install(Logger* logger) noexcept;

/// The installed logger's minimum level test; false before install.
bool enabled(Level level) noexcept;

/// Formats and writes one record (call only after enabled() said yes).
void write(Level level, std::string_view message, std::initializer_list<Attr> attrs) noexcept;

/// Logs one record through the process logger.
inline void record(Level level, std::string_view message,
                   std::initializer_list<Attr> attrs = {}) noexcept {
    if (enabled(level)) write(level, message, attrs);
}
inline void debug(std::string_view m, std::initializer_list<Attr> a = {}) noexcept {
    record(Level::debug, m, a);
}
inline void info(std::string_view m, std::initializer_list<Attr> a = {}) noexcept {
    record(Level::info, m, a);
}
inline void warn(std::string_view m, std::initializer_list<Attr> a = {}) noexcept {
    record(Level::warn, m, a);
}
inline void error(std::string_view m, std::initializer_list<Attr> a = {}) noexcept {
    record(Level::error, m, a);
}

/// A report of the HTTP layer: an info record without attributes, its one
/// final line feed removed.
void report(std::string_view text) noexcept;

}  // namespace metricfeed::log
