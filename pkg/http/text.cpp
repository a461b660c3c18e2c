#include "http/text.hpp"

#include <array>

namespace metricfeed::http {
namespace {

constexpr std::array<bool, 256> makeTable(std::string_view extra) {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : extra) t[static_cast<unsigned char>(c)] = true;
    return t;
}

constexpr auto kToken = makeTable("!#$%&'*+-.^_`|~");
// Lenient on purpose: any byte that can appear in a reg-name, an IP literal
// (with zone) or a port is accepted; the host is not resolved or checked further.
constexpr auto kHost = makeTable("!$%&'()*+,-.:;=[]_~");

}  // namespace

bool isTokenChar(unsigned char c) { return kToken[c]; }

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!kToken[c]) return false;
    return true;
}

bool isFieldValue(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool isHostValue(std::string_view s) {
    for (unsigned char c : s)
        if (!kHost[c]) return false;
    return true;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool hasToken(std::string_view v, std::string_view token) {
    while (!v.empty()) {
        std::size_t comma = v.find(',');
        std::string_view item = trimSpace(v.substr(0, comma));
        if (equalFold(item, token)) return true;
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace metricfeed::http
