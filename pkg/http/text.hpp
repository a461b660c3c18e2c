#pragma once
// Character classes and small text helpers of HTTP/1.1 (RFC 9110, RFC 9112).
#include <string_view>

namespace metricfeed::http {

/// A tchar of RFC 9110: letters, digits and !#$%&'*+-.^_`|~.
bool isTokenChar(unsigned char c);

/// True when s is a non-empty token.
bool isToken(std::string_view s);

/// True when s holds only bytes allowed in a field value: no control byte
/// except horizontal tab, and no DEL.
bool isFieldValue(std::string_view s);

/// True when every byte of a Host value may appear in a host and port.
bool isHostValue(std::string_view s);

/// ASCII case-insensitive equality.
bool equalFold(std::string_view a, std::string_view b);

/// s without leading and trailing spaces and tabs.
std::string_view trimSpace(std::string_view s);

/// True when the comma-separated list v holds token (letter case ignored).
bool hasToken(std::string_view v, std::string_view token);

}  // namespace metricfeed::http
