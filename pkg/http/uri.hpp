#pragma once
// Request targets: splitting, percent-decoding, path cleaning and the
// Location of the redirect to a cleaned path.
#include <string>
#include <string_view>

namespace metricfeed::http {

/// The parts of a request target that routing uses.
struct Target {
    std::string_view rawPath;  ///< path as sent, still percent-encoded ("*" for the asterisk form)
    std::string_view query;    ///< text after the first '?', without it
    bool asterisk = false;     ///< the target was "*"
};

/// Splits a request target in origin, absolute, authority (CONNECT only) or
/// asterisk form. False when the target is none of these or its path does
/// not percent-decode.
bool parseTarget(std::string_view target, bool connect, Target& out);

/// Percent-decodes path. The result is path itself when it holds no '%',
/// otherwise it lives in scratch. False when a '%' lacks two hex digits.
bool decodePath(std::string_view path, std::string& scratch, std::string_view& out);

/// The cleaned form of a decoded path: rooted, runs of '/' joined, "." and
/// ".." segments resolved without climbing above the root, and a trailing
/// slash kept.
void cleanPath(std::string_view path, std::string& out);

/// The redirect target for a cleaned path and the request's query:
/// location is the Location field value (non-ASCII bytes percent-encoded),
/// link the HTML-escaped link target of the redirect body.
void redirectTarget(std::string_view cleanedPath, std::string_view query, std::string& location,
                    std::string& link);

}  // namespace metricfeed::http
