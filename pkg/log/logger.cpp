#include "log/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <new>
#include <string>

#include "log/timestamp.hpp"
#include "text/quote.hpp"

namespace metricfeed::log {
namespace {

// Lines are built in a per-thread buffer so that steady logging allocates
// nothing; a buffer grown past this by one huge record is given back.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

thread_local std::string lineBuffer;

constexpr char kHex[] = "0123456789abcdef";

void appendDecimal(std::string& out, std::uint64_t value) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, end);
}

/// IPv6 text as RFC 5952 recommends: lower-case hex, no leading zeros, the
/// first longest run of two or more zero groups as "::", and an IPv4-mapped
/// address with its IPv4 part in dotted decimal.
void appendIpv6(std::string& out, const NetAddress& a) {
    std::uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<std::uint16_t>(a.bytes[2 * i] << 8 | a.bytes[2 * i + 1]);
    const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                        groups[4] == 0 && groups[5] == 0xFFFF;
    if (mapped) {
        out += "::ffff:";
        for (int i = 12; i < 16; ++i) {
            if (i > 12) out += '.';
            appendDecimal(out, a.bytes[i]);
        }
        return;
    }
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > bestLen) {
            bestStart = i;
            bestLen = j - i;
        }
        i = j;
    }
    if (bestLen < 2) bestStart = -1;
    for (int i = 0; i < 8;) {
        if (i == bestStart) {
            out += "::";
            i += bestLen;
            continue;
        }
        if (i > 0 && i != bestStart + bestLen) out += ':';
        const std::uint16_t g = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (g >> shift) & 0xFu;
            if (nibble != 0 || started || shift == 0) {
                out += kHex[nibble];
                started = true;
            }
        }
        ++i;
    }
}

void appendAddress(std::string& out, const NetAddress& a) {
    if (a.v6) {
        out += '[';
        appendIpv6(out, a);
        out += ']';
    } else {
        for (int i = 0; i < 4; ++i) {
            if (i > 0) out += '.';
            appendDecimal(out, a.bytes[i]);
        }
    }
    out += ':';
    appendDecimal(out, a.port);
}

void appendValue(std::string& out, const Attr& attr) {
    switch (attr.kind) {
        case Attr::Kind::text:
        case Attr::Kind::error:
            text::appendText(out, attr.text);
            break;
        case Attr::Kind::integer: {
            char buf[24];
            const auto end = std::to_chars(buf, buf + sizeof buf, attr.integer).ptr;
            out.append(buf, end);
            break;
        }
        case Attr::Kind::address:
            appendAddress(out, attr.address);
            break;
    }
}

}  // namespace

std::optional<Level> levelFromName(std::string_view name) noexcept {
    if (name == "debug") return Level::debug;
    if (name == "info") return Level::info;
    if (name == "warn") return Level::warn;
    if (name == "error") return Level::error;
    return std::nullopt;
}

std::string_view levelName(Level level) noexcept {
    switch (level) {
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return "INFO";
        case Level::warn:
            return "WARN";
        case Level::error:
            return "ERROR";
    }
    return "INFO";
}

std::chrono::system_clock::time_point systemNow() noexcept {
    return std::chrono::system_clock::now();
}

Logger::Logger(Level minLevel, int fd, Clock clock) noexcept
    : minLevel_(minLevel), fd_(fd), clock_(clock) {
    reloadTimeZone();
}

void Logger::write(Level level, std::string_view message,
                   std::initializer_list<Attr> attrs) noexcept {
    const auto now = clock_();
    std::string& line = lineBuffer;
    try {
        line.clear();
        line += "time=";
        appendTimestamp(line, now);
        line += " level=";
        line += levelName(level);
        line += " msg=";
        text::appendText(line, message);
        for (const Attr& attr : attrs) {
            line += ' ';
            text::appendText(line, attr.key);
            line += '=';
            appendValue(line, attr);
        }
        line += '\n';
    } catch (const std::bad_alloc&) {
        std::string().swap(line);
        return;  // the record is lost, like one whose write failed
    }
    writeLine(line);
    if (line.capacity() > kKeptBufferBytes) std::string().swap(line);
}

void Logger::writeLine(std::string_view line) noexcept {
    std::lock_guard lock(mutex_);
    // A short write (a signal, a full pipe) is finished under the same lock so
    // the line stays whole; any other failure drops the rest of the line. A
    // pipe with no reader raises SIGPIPE here, which ends the process.
    while (!line.empty()) {
        const ssize_t n = ::write(fd_, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace metricfeed::log
