#pragma once
// Small UTF-8 helpers shared by the reader, the writer and the quoting of
// error texts. A byte that starts no valid sequence counts as one invalid byte
// on its own, so every invalid byte becomes one replacement character.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace metricfeed::valuelist::utf8 {

/// The UTF-8 bytes of U+FFFD, the replacement character.
inline constexpr std::string_view replacement = "\xEF\xBF\xBD";

/// Range of the byte that may follow a lead byte, and how many bytes follow it.
struct LeadInfo {
    unsigned char lo = 0;  ///< lowest valid second byte
    unsigned char hi = 0;  ///< highest valid second byte
    int following = -1;    ///< continuation bytes needed; -1 when the byte starts no sequence
};

/// Describes a byte of 0x80 or above as the start of a multi-byte sequence.
inline LeadInfo leadInfo(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return {0x80, 0xBF, 1};
    if (c == 0xE0) return {0xA0, 0xBF, 2};
    if (c == 0xED) return {0x80, 0x9F, 2};  // no UTF-16 surrogates
    if (c >= 0xE1 && c <= 0xEF) return {0x80, 0xBF, 2};
    if (c == 0xF0) return {0x90, 0xBF, 3};
    if (c >= 0xF1 && c <= 0xF3) return {0x80, 0xBF, 3};
    if (c == 0xF4) return {0x80, 0x8F, 3};  // nothing above U+10FFFF
    return {};
}

/// The index of the first byte from i on (or n) that a JSON string cannot
/// hold as it is read: a control byte, '"', '\\', or a byte from 0x80 on.
inline std::size_t skipPlain(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    // Sixteen bytes at a time. Taken as signed, the control bytes and the
    // bytes from 0x80 on are exactly those below 0x20.
    const __m128i quotes = _mm_set1_epi8('"');
    const __m128i backslashes = _mm_set1_epi8('\\');
    const __m128i spaces = _mm_set1_epi8(0x20);
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i stop = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(x, quotes), _mm_cmpeq_epi8(x, backslashes)),
            _mm_cmplt_epi8(x, spaces));
        if (const auto found = static_cast<unsigned>(_mm_movemask_epi8(stop)); found != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(found));
        }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time: each test sets the high bit of the bytes it
        // finds (and may set it above a found byte, never below one), so the
        // lowest set bit marks the first byte to stop at.
        constexpr std::uint64_t ones = 0x0101010101010101;
        constexpr std::uint64_t highs = 0x8080808080808080;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t x;
            std::memcpy(&x, p + i, 8);
            const std::uint64_t quote = x ^ (ones * '"');
            const std::uint64_t backslash = x ^ (ones * '\\');
            const std::uint64_t found = ((quote - ones) & ~quote) |
                                        ((backslash - ones) & ~backslash) | (x - ones * 0x20) | x;
            if (const std::uint64_t stop = found & highs; stop != 0) {
                return i + static_cast<std::size_t>(std::countr_zero(stop) / 8);
            }
        }
    }
    for (; i < n; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
    }
    return i;
}

/// Length of the valid sequence at the front of s and its code point; 0 when
/// the first byte starts no complete valid sequence.
inline std::size_t decode(std::string_view s, char32_t& cp) {
    if (s.empty()) return 0;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    const LeadInfo info = leadInfo(c);
    if (info.following < 0 || s.size() < static_cast<std::size_t>(info.following) + 1) return 0;
    const auto c1 = static_cast<unsigned char>(s[1]);
    if (c1 < info.lo || c1 > info.hi) return 0;
    char32_t v = c & (0x3F >> info.following);
    v = (v << 6) | (c1 & 0x3F);
    for (int k = 2; k <= info.following; ++k) {
        const auto ck = static_cast<unsigned char>(s[k]);
        if (ck < 0x80 || ck > 0xBF) return 0;
        v = (v << 6) | (ck & 0x3F);
    }
    cp = v;
    return static_cast<std::size_t>(info.following) + 1;
}

/// Appends the UTF-8 bytes of a code point (a scalar value, not a surrogate).
inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace metricfeed::valuelist::utf8
