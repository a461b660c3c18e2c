#pragma once
// Text quoting shared by the log line form and by error texts that want a
// Go-like "%q": backslash escapes, Unicode-aware, never fails on bad UTF-8.
#include <string>
#include <string_view>

namespace metricfeed::text {

/// True when text cannot be written bare in a log line: it is empty, or holds
/// a space, "=", a double quote, a control byte, invalid UTF-8, U+FFFD, or a
/// non-ASCII character that is white space or not printable.
bool needsQuoting(std::string_view text) noexcept;

/// Appends text double-quoted, with backslash escapes.
void appendQuoted(std::string& out, std::string_view text);

/// Appends text bare, or quoted when needsQuoting(text).
void appendText(std::string& out, std::string_view text);

/// text double-quoted with backslash escapes, whatever it holds (like "%q").
std::string quoteAlways(std::string_view text);

}  // namespace metricfeed::text
