#pragma once
// ASCII text helpers used across the layers: letter case, white space, tokens
// and comma-separated token lists of HTTP (RFC 9110), and the text of a
// network endpoint.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace metricfeed::text {

/// A byte class: the ASCII letters and digits plus the bytes of extra.
constexpr std::array<bool, 256> alnumAnd(std::string_view extra) {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (char c : extra) t[static_cast<unsigned char>(c)] = true;
    return t;
}

/// c with an ASCII upper-case letter made lower-case; other bytes unchanged.
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

/// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
constexpr int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// ASCII case-insensitive equality; bytes from 0x80 on compare exactly.
bool equalFold(std::string_view a, std::string_view b);

/// s without leading spaces and horizontal tabs.
std::string_view trimLeft(std::string_view s);

/// s without leading and trailing spaces and horizontal tabs.
std::string_view trimSpace(std::string_view s);

/// A tchar of RFC 9110: letters, digits and !#$%&'*+-.^_`|~.
bool isTokenChar(unsigned char c);

/// True when s is a non-empty token.
bool isToken(std::string_view s);

/// What a token-list search does at an element that is not a token
/// (empty, or holding a space, a quote, a parameter...).
enum class Malformed {
    skip,  ///< pass over it and look on (lenient reading of the HTTP layer)
    stop,  ///< end the search there, not found (strict reading of the handshake)
};

/// True when the comma-separated list holds token, letter case ignored.
/// Elements are trimmed of spaces and tabs before they are compared.
bool hasToken(std::string_view list, std::string_view token, Malformed malformed = Malformed::skip);

/// "address:port", with an IPv6 address (one that holds a colon) in brackets.
std::string endpointText(std::string_view address, std::uint16_t port);

}  // namespace metricfeed::text
