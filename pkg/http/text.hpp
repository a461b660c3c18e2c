#pragma once
// Byte classes of HTTP/1.1 field values (RFC 9110, RFC 9112). Letter case,
// trimming and tokens are in text/ascii.hpp.
#include <string_view>

namespace metricfeed::http {

/// True when s holds only bytes allowed in a field value: no control byte
/// except horizontal tab, and no DEL.
bool isFieldValue(std::string_view s);

/// True when every byte of a Host value may appear in a host and port.
bool isHostValue(std::string_view s);

}  // namespace metricfeed::http
