#pragma once
// UTF-8 (RFC 3629), strictly: overlong forms, UTF-16 surrogates and values
// past U+10FFFF are invalid. A byte that starts no valid sequence counts as
// one invalid byte on its own, so a reader that replaces what is invalid puts
// one replacement character for each such byte.
//
// Header-only: the JSON reader steps through strings with leadInfo() byte by
// byte, and decode() is inlined where the writer meets a non-ASCII byte.
#include <cstddef>
#include <string>
#include <string_view>

namespace metricfeed::text::utf8 {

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

/// True when all of s is valid UTF-8.
inline bool valid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t n = decode(s.substr(i), cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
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

}  // namespace metricfeed::text::utf8
