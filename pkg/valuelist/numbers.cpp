#include "valuelist/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "text/quote.hpp"

namespace metricfeed::valuelist {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// For a valid literal that std::from_chars reported out of range: true when the
// magnitude is below 1 (an underflow to zero), false when it is an overflow.
// The decimal exponent of the first significant digit decides; the exponent
// part is read with saturation, so absurdly long exponents are fine.
bool magnitudeBelowOne(std::string_view text) {
    std::size_t i = (text[0] == '-') ? 1 : 0;
    std::int64_t power = 0;
    bool found = false;
    std::int64_t intDigits = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        if (!found && text[i] != '0') {
            found = true;
            intDigits = 0;
        }
        if (found) ++intDigits;
    }
    if (found) power = intDigits - 1;
    if (i < text.size() && text[i] == '.') {
        ++i;
        for (std::int64_t j = 1; i < text.size() && isDigit(text[i]); ++i, ++j) {
            if (!found && text[i] != '0') {
                found = true;
                power = -j;
            }
        }
    }
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
        for (; i < text.size(); ++i) {
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return power + exponent < 0;
}

}  // namespace

bool isNumberLiteral(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    if (i < n && s[i] == '-') ++i;
    if (i >= n) return false;
    if (s[i] == '0') {
        ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
        while (i < n && isDigit(s[i])) ++i;
    } else {
        return false;
    }
    if (i < n && s[i] == '.') {
        ++i;
        if (i >= n || !isDigit(s[i])) return false;
        while (i < n && isDigit(s[i])) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= n || !isDigit(s[i])) return false;
        while (i < n && isDigit(s[i])) ++i;
    }
    return i == n;
}

namespace {

// The digits of text, a "-" and up to 19 digits with no leading zero, as an
// integer; false for any other text.
bool shortInteger(std::string_view text, bool& negative, std::uint64_t& value) {
    negative = !text.empty() && text[0] == '-';
    const std::size_t from = negative ? 1 : 0;
    const std::size_t count = text.size() - from;
    if (count == 0 || count > 19 || (text[from] == '0' && count > 1)) return false;
    std::uint64_t v = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const auto d = static_cast<unsigned char>(text[i] - '0');
        if (d > 9) return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

}  // namespace

NumberFault parseDouble(std::string_view text, double& out) {
    // Most numbers are whole and short: below 10^19 the conversion of the
    // integer rounds to nearest, as the decimal reading does, to the same double.
    bool negative = false;
    std::uint64_t whole = 0;
    if (shortInteger(text, negative, whole)) {
        const auto v = static_cast<double>(whole);
        out = negative ? -v : v;
        return NumberFault::none;
    }
    if (!isNumberLiteral(text)) return NumberFault::syntax;
    double v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // std::from_chars reports underflow to zero as out of range too.
        if (!magnitudeBelowOne(text)) return NumberFault::range;
        v = text[0] == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
        return NumberFault::syntax;
    }
    out = v;
    return NumberFault::none;
}

NumberFault parseInt64(std::string_view text, std::int64_t& out) {
    // Up to 18 digits cannot leave the range; leading zeros read as digits.
    if (const std::size_t from = (!text.empty() && text[0] == '-') ? 1 : 0;
        text.size() - from - 1 < 18) {
        std::int64_t v = 0;
        std::size_t i = from;
        for (; i < text.size(); ++i) {
            const auto d = static_cast<unsigned char>(text[i] - '0');
            if (d > 9) break;
            v = v * 10 + d;
        }
        if (i == text.size()) {
            out = from != 0 ? -v : v;
            return NumberFault::none;
        }
    }
    const std::size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
    if (start == text.size()) return NumberFault::syntax;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (!isDigit(text[i])) return NumberFault::syntax;
    }
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) return NumberFault::range;
    if (ec != std::errc() || ptr != text.data() + text.size()) return NumberFault::syntax;
    out = v;
    return NumberFault::none;
}

NumberFault parseUint64(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return NumberFault::syntax;
    for (char c : text) {
        if (!isDigit(c)) return NumberFault::syntax;
    }
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc::result_out_of_range) return NumberFault::range;
    if (ec != std::errc() || ptr != text.data() + text.size()) return NumberFault::syntax;
    out = v;
    return NumberFault::none;
}

std::string numberFaultText(std::string_view text, NumberFault fault) {
    std::string out = "parsing " + text::quoteAlways(text);
    out += fault == NumberFault::range ? ": value out of range" : ": invalid syntax";
    return out;
}

char* writeGauge(char* out, double v) {
    // Gauges are mostly whole numbers. One of at most 15 digits is exact at 15
    // significant digits and so printed as just its digits; integer formatting
    // gives those at a fraction of the cost. Zero takes the general path for
    // its sign.
    if (std::fabs(v) < 1e15 && v != 0) {
        const auto whole = static_cast<std::int64_t>(v);
        if (static_cast<double>(whole) == v)
            return std::to_chars(out, out + maxNumberText, whole).ptr;
    }
    // std::to_chars with a precision formats as printf does, correctly rounded.
    return std::to_chars(out, out + maxNumberText, v, std::chars_format::general, 15).ptr;
}

char* writeShortest(char* out, double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // -d.ddde+XX
    if (sci.front() == '-') {
        *out++ = '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    char digits[32];
    std::size_t count = 0;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits[count++] = c;
    }
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                    exponent);
    const auto put = [&out](const char* from, std::size_t n) {
        std::memcpy(out, from, n);
        out += n;
    };
    const auto zeros = [&out](std::size_t n) {
        std::memset(out, '0', n);
        out += n;
    };

    const double magnitude = std::fabs(v);
    if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
        if (exponent < 0) {
            put("0.", 2);
            zeros(static_cast<std::size_t>(-exponent - 1));
            put(digits, count);
        } else {
            const auto intLen = static_cast<std::size_t>(exponent) + 1;
            if (count <= intLen) {
                put(digits, count);
                zeros(intLen - count);
            } else {
                put(digits, intLen);
                *out++ = '.';
                put(digits + intLen, count - intLen);
            }
        }
        return out;
    }
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        put(digits + 1, count - 1);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    return std::to_chars(out, out + 8, exponent < 0 ? -exponent : exponent).ptr;
}

}  // namespace metricfeed::valuelist
