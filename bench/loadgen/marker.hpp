// Marked bodies: every post carries a marker in place of its first "host"
// value, so that a subscriber can tell which post a message is and when it
// was sent, also after the relay has decoded and re-encoded the JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metricfeed::loadgen {

/// Marker layout: "LGM" + run id (8 hex) + "_" + sequence (10 digits) + "_" +
/// send time (15 digits of microseconds). Plain ASCII: no JSON escape touches it.
inline constexpr size_t kMarkerSize = 3 + 8 + 1 + 10 + 1 + 15;

/// What a marker says.
struct Marker {
    uint32_t run = 0;
    uint64_t seq = 0;
    int64_t sent_us = 0;
};

/// Writes the marker into `out` (exactly kMarkerSize bytes).
void write_marker(char* out, const Marker& m);

/// Finds and parses the first marker in `text`; nullopt if there is none.
std::optional<Marker> find_marker(std::string_view text);

/// One body split around its first "host" value.
struct BodyTemplate {
    std::string name;    ///< file name, for messages
    std::string before;  ///< bytes before the host value
    std::string after;   ///< bytes after it
    /// Body length once the marker is in place.
    size_t size() const { return before.size() + kMarkerSize + after.size(); }
};

/// Splits a body around its first "host" string value; nullopt if it has none.
std::optional<BodyTemplate> make_template(std::string name, std::string_view body);

/// A body file as read.
struct BodyFile {
    std::string name;  ///< file name, for messages
    std::string text;
};

/// Reads one file, or the first `limit` (0: all) of the sorted batch-*.json
/// files (else all *.json) of a folder. Returns an empty list and sets `error`
/// on failure.
std::vector<BodyFile> read_bodies(const std::string& path, std::size_t limit, std::string& error);

/// Splits a body at the place of a marker in an "lgm" entry of its first
/// value list's meta (first in an existing meta object, else in a new one);
/// nullopt if the body is not an array of objects.
std::optional<BodyTemplate> make_meta_template(std::string name, std::string_view body);

/// Loads one file, or the first `limit` (0: all) of the sorted batch-*.json
/// files (else all *.json) of a folder, each split for its marker (in its
/// first host value, or with `in_meta` in its first value list's meta).
/// Returns an empty list and sets `error` on failure.
std::vector<BodyTemplate> load_bodies(const std::string& path, std::size_t limit,
                                      std::string& error, bool in_meta = false);

}  // namespace metricfeed::loadgen
