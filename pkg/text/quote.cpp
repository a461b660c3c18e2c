/*
 * Writes text so that it fits on a log line: bare when needsQuoting finds nothing to protect, else
 * between double quotes with backslash escapes. appendQuoted alternates between copying a run of
 * plain ASCII and handling the one byte or UTF-8 sequence that ended it. Two byte tables steer the
 * ASCII side, while decode and printable decide about the rest. Output is appended, so what out
 * already holds stays in place.
 */
#include "text/quote.hpp"

#include <utf8proc.h>

#include <array>
#include <cstdint>

#include "text/utf8.hpp"

namespace metricfeed::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

/// One decoded UTF-8 sequence; size 0 marks an invalid first byte, which is
/// then escaped on its own.
struct Decoded {
    char32_t code = 0;
    std::size_t size = 0;
};

Decoded decode(std::string_view s, std::size_t i) noexcept {
    Decoded d;
    d.size = utf8::decode(s.substr(i), d.code);
    return d;
}

/// Printable: letters, marks, numbers, punctuation, symbols, and the ASCII
/// space. Every other white space character and all control, format,
/// private-use and unassigned characters are not.
bool printable(char32_t code) noexcept {
    if (code < 0x80) return code >= 0x20 && code < 0x7F;
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(code));
    // The range test leans on the order of utf8proc's category enum: unassigned (CN) stands before
    // LU, and the separators, controls, format, surrogate and private-use categories come after
    // SO.
    return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

/// ASCII bytes that may appear in a bare text.
constexpr std::array<bool, 128> kBareAscii = [] {
    std::array<bool, 128> t{};
    for (int c = 0x21; c < 0x80; ++c) t[c] = true;  // DEL and backslash included
    t['='] = false;
    t['"'] = false;
    return t;
}();

/// ASCII bytes copied unchanged inside quotes.
constexpr std::array<bool, 128> kPlainAscii = [] {
    std::array<bool, 128> t{};
    for (int c = 0x20; c < 0x7F; ++c) t[c] = true;
    t['"'] = false;
    t['\\'] = false;
    return t;
}();

void appendHexByte(std::string& out, unsigned char b) {
    const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    // esc has no terminating zero, hence the explicit length.
    out.append(esc, 4);
}

void appendCodeEscape(std::string& out, char32_t code) {
    const int digits = code < 0x10000 ? 4 : 8;
    out += '\\';
    out += digits == 4 ? 'u' : 'U';
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

void appendAsciiEscape(std::string& out, unsigned char b) {
    switch (b) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        default:
            appendHexByte(out, b);
            break;  // other controls and DEL
    }
}

}  // namespace

bool needsQuoting(std::string_view text) noexcept {
    if (text.empty()) return true;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            // A backslash passes here, so a\b is written bare, whereas inside quotes the same text
            // becomes "a\\b".
            if (!kBareAscii[b]) return true;
            ++i;
            continue;
        }
        const Decoded d = decode(text, i);
        // U+FFFD is a symbol by category, so printable alone would let it pass; it needs its own
        // test.
        if (d.size == 0 || d.code == 0xFFFD || !printable(d.code)) return true;
        i += d.size;
    }
    return false;
}

void appendQuoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the longest run of plain ASCII in one go.
        std::size_t run = i;
        while (run < text.size()) {
            const auto b = static_cast<unsigned char>(text[run]);
            if (b >= 0x80 || !kPlainAscii[b]) break;
            ++run;
        }
        out.append(text, i, run - i);
        i = run;
        // The run may have reached the end, where text[i] would read past the view.
        if (i == text.size()) break;
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            appendAsciiEscape(out, b);
            ++i;
            continue;
        }
        const Decoded d = decode(text, i);
        if (d.size == 0) {
            // Only one byte is consumed, so decoding starts afresh at the next one: a cut-off
            // sequence E2 82 comes out as \xe2\x82.
            appendHexByte(out, b);
            ++i;
        } else {
            if (printable(d.code)) {
                out.append(text, i, d.size);
            } else {
                appendCodeEscape(out, d.code);
            }
            i += d.size;
        }
    }
    out += '"';
}

void appendText(std::string& out, std::string_view text) {
    if (needsQuoting(text)) {
        appendQuoted(out, text);
    } else {
        out.append(text);
    }
}

std::string quoteAlways(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    appendQuoted(out, text);
    return out;
}

}  // namespace metricfeed::text
