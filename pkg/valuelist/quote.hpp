#pragma once
#include <string>
#include <string_view>

namespace metricfeed::valuelist {

/// Appends text as a double-quoted string with backslash escapes, the "%q"
/// form of error texts: \" \\ \a \b \f \n \r \t \v; \xNN for other bytes below
/// 0x20, for 0x7F and for bytes that are not valid UTF-8; \uNNNN or \UNNNNNNNN
/// for other characters that are not printable; printable characters as is.
void appendQuoted(std::string& out, std::string_view text);

/// The "%q" form of text.
std::string quotedText(std::string_view text);

}  // namespace metricfeed::valuelist
