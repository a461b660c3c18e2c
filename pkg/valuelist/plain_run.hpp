#pragma once
// The plain run of a JSON string: the bytes that a string holds as they are
// read, found eight or sixteen at a time. The reader and the record reader
// copy such a run in one go and step through what ends it byte by byte.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace metricfeed::valuelist {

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
        const __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quotes), _mm_cmpeq_epi8(x, backslashes)),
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

}  // namespace metricfeed::valuelist
