#pragma once
// Number reading and writing of the value-list form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace metricfeed::valuelist {

/// Why a number text did not parse.
enum class NumberFault { none, syntax, range };

/// True when text is exactly one JSON number literal, nothing before or after.
bool isNumberLiteral(std::string_view text);

/// The end of the JSON number literal that starts at p[i], when it is well
/// formed and a byte after it lies within the n bytes at p (until then the
/// number may go on); 0 otherwise. Inline: it is the step of every number read.
inline std::size_t plainNumberEnd(const char* p, std::size_t i, std::size_t n) {
    const auto digitAt = [p, n](std::size_t k) { return k < n && p[k] >= '0' && p[k] <= '9'; };
    if (p[i] == '-') ++i;
    if (!digitAt(i)) return 0;
    if (p[i++] != '0') {
        while (digitAt(i)) ++i;
    }
    if (i < n && p[i] == '.') {
        if (!digitAt(++i)) return 0;
        while (digitAt(i)) ++i;
    }
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
        if (!digitAt(i)) return 0;
        while (digitAt(i)) ++i;
    }
    return i < n ? i : 0;
}

/// Parses a JSON number literal as the nearest double. Magnitudes beyond the
/// largest finite double are a range fault; texts too small for the double
/// range give (signed) zero or a subnormal without fault.
NumberFault parseDouble(std::string_view text, double& out);

/// Parses "-"? digits as a signed 64-bit integer; a fraction or an exponent is
/// a syntax fault.
NumberFault parseInt64(std::string_view text, std::int64_t& out);

/// Parses digits (no sign) as an unsigned 64-bit integer.
NumberFault parseUint64(std::string_view text, std::uint64_t& out);

/// The number parser's message: parsing "<text>": invalid syntax / value out of range.
std::string numberFaultText(std::string_view text, NumberFault fault);

/// Room enough for any number text written below, and for any 64-bit integer.
/// The longest are a shortest-form double such as -0.0000012345678901234567
/// (25 bytes) and a gauge such as -1.23456789012345e-308 (22 bytes).
inline constexpr std::size_t maxNumberText = 32;

/// Writes v as "%.15g" does (15 significant digits, ties to even) at out,
/// which has room for maxNumberText bytes; returns the end of the text.
char* writeGauge(char* out, double v);

/// Writes v by the fewest digits that read back as v at out, which has room
/// for maxNumberText bytes; returns the end of the text. Fixed notation for 0
/// and magnitudes from 1e-6 up to but excluding 1e21, exponent notation otherwise.
char* writeShortest(char* out, double v);

}  // namespace metricfeed::valuelist
