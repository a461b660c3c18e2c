/*
 * Turns arbitrary bytes into a quoted, escaped string for messages. The text is decoded one code
 * point at a time, and each is copied, given a backslash escape or written in hex, depending on
 * its Unicode category from utf8proc. Bytes that do not decode are written singly in hex, so
 * malformed input never stops the loop.
 */
#include "valuelist/quote.hpp"

#include <utf8proc.h>

#include "valuelist/utf8.hpp"

namespace metricfeed::valuelist {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first and zero-padded: 0x7 with 2 digits
// shifts by 4, then 0, and gives "07".
void appendHex(std::string& out, char32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hexDigits[(v >> shift) & 0xF]);
}

// Printable: letters, marks, numbers, punctuation and symbols, plus the ASCII
// space. Other spaces, separators, controls and unassigned code points are not.
bool printable(char32_t cp) {
    if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
        case UTF8PROC_CATEGORY_SM:
        case UTF8PROC_CATEGORY_SC:
        case UTF8PROC_CATEGORY_SK:
        case UTF8PROC_CATEGORY_SO:
            return true;
        default:
            return false;
    }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    while (!text.empty()) {
        char32_t cp = 0;
        const std::size_t len = utf8::decode(text, cp);
        // Dropping just one byte lets decoding resume at the next, so a valid character after a
        // stray FF still comes out whole.
        if (len == 0) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(text[0]), 2);
            text.remove_prefix(1);
            continue;
        }
        // Tested before printable(), which accepts both characters and would let them through
        // without a backslash.
        if (cp == '"' || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (printable(cp)) {
            out.append(text.substr(0, len));
        } else {
            switch (cp) {
                case '\a': out += "\\a"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\v': out += "\\v"; break;
                default:
                    if (cp < 0x20 || cp == 0x7F) {
                        out += "\\x";
                        appendHex(out, cp, 2);
                    } else if (cp < 0x10000) {
                        out += "\\u";
                        appendHex(out, cp, 4);
                    } else {
                        out += "\\U";
                        appendHex(out, cp, 8);
                    }
            }
        }
        text.remove_prefix(len);
    }
    out.push_back('"');
}

std::string quotedText(std::string_view text) {
    std::string out;
    appendQuoted(out, text);
    return out;
}

}  // namespace metricfeed::valuelist
