/*
 * Compares, trims and classifies text byte by byte by ASCII rules alone, so no locale plays a
 * part. The trimming functions return views into the caller's storage and allocate nothing, which
 * means a result lives no longer than its source. hasToken builds on them: it cuts elements off at
 * the commas, trims them and compares them through equalFold.
 */
#include "text/ascii.hpp"

namespace metricfeed::text {
namespace {

constexpr auto kToken = alnumAnd("!#$%&'*+-.^_`|~");

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && isSpaceOrTab(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trimSpace(std::string_view s) {
    s = trimLeft(s);
    while (!s.empty() && isSpaceOrTab(s.back())) s.remove_suffix(1);
    return s;
}

bool isTokenChar(unsigned char c) { return kToken[c]; }

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!kToken[c]) return false;
    return true;
}

bool hasToken(std::string_view list, std::string_view token, Malformed malformed) {
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view element = trimSpace(list.substr(0, comma));
        // Comparing before the syntax check lets stop mode find "a" in "a, b c" and yet miss "d"
        // in "b c, d".
        if (equalFold(element, token)) return true;
        if (malformed == Malformed::stop && !isToken(element)) return false;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

std::string endpointText(std::string_view address, std::uint16_t port) {
    std::string out;
    const bool v6 = address.find(':') != std::string_view::npos;
    // Room for two brackets, the colon and the five digits of 65535.
    out.reserve(address.size() + 8);
    if (v6) out += '[';
    out += address;
    if (v6) out += ']';
    out += ':';
    out += std::to_string(port);
    return out;
}

}  // namespace metricfeed::text
