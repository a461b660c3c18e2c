/*
 * Builds and recognises the fixed-size marker that names a post, and cuts body files into the two
 * parts it goes between. load_bodies() gets the files from read_bodies() and splits each with a
 * template function; a marked body is then `before`, the bytes from write_marker() and `after`.
 * find_marker() gets the fields back out of received text.
 */
#include "marker.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace metricfeed::loadgen {
namespace {

constexpr std::string_view kPrefix = "LGM";

// Writes exactly `width` digits from the right, padded with zeros: 42 in width 10 becomes
// 0000000042. Higher digits that do not fit are dropped, so a field keeps its size.
void put_digits(char* out, uint64_t value, int width, int base) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = width - 1; i >= 0; --i) {
        out[i] = kDigits[value % unsigned(base)];
        value /= unsigned(base);
    }
}

// Reads a field only if the number fills its whole width; a shorter run of digits fails.
template <typename T>
bool get_digits(std::string_view text, size_t pos, size_t width, int base, T& value) {
    if (pos + width > text.size()) return false;
    const char* first = text.data() + pos;
    auto [p, ec] = std::from_chars(first, first + width, value, base);
    return ec == std::errc() && p == first + width;
}

}  // namespace

// The offsets follow from the widths: 3 + 8 = 11, 12 + 10 = 22 and 23 + 15 = 38, which is
// kMarkerSize. No terminator is written.
void write_marker(char* out, const Marker& m) {
    std::memcpy(out, kPrefix.data(), kPrefix.size());
    put_digits(out + 3, m.run, 8, 16);
    out[11] = '_';
    put_digits(out + 12, m.seq, 10, 10);
    out[22] = '_';
    put_digits(out + 23, uint64_t(m.sent_us), 15, 10);
}

std::optional<Marker> find_marker(std::string_view text) {
    // A chance "LGM" in the text is passed over and the search goes on one byte later. The size
    // check must come before the two direct index reads.
    for (size_t pos = text.find(kPrefix); pos != std::string_view::npos;
         pos = text.find(kPrefix, pos + 1)) {
        Marker m;
        if (get_digits(text, pos + 3, 8, 16, m.run) && text.size() >= pos + kMarkerSize &&
            text[pos + 11] == '_' && text[pos + 22] == '_' &&
            get_digits(text, pos + 12, 10, 10, m.seq) &&
            get_digits(text, pos + 23, 15, 10, m.sent_us))
            return m;
    }
    return std::nullopt;
}

std::optional<BodyTemplate> make_template(std::string name, std::string_view body) {
    // The first "host" key followed by a string value; collectd writes it
    // without spaces, but allow them around the colon.
    for (size_t key = body.find("\"host\""); key != std::string_view::npos;
         key = body.find("\"host\"", key + 1)) {
        size_t p = key + 6;
        while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
        // No colon means that "host" was itself a value; try the next one.
        if (p >= body.size() || body[p] != ':') continue;
        ++p;
        while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
        if (p >= body.size() || body[p] != '"') continue;
        size_t start = p + 1, end = start;
        while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
        // The string never closes; after a final backslash `end` can even lie past the size.
        if (end >= body.size()) return std::nullopt;
        // `before` keeps the opening quote and `after` starts with the closing one, so the marker
        // goes in without quotes of its own.
        return BodyTemplate{std::move(name), std::string(body.substr(0, start)),
                            std::string(body.substr(end))};
    }
    return std::nullopt;
}

std::vector<BodyFile> read_bodies(const std::string& path, std::size_t limit, std::string& error) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        std::vector<fs::path> batches, json;
        for (const auto& entry : fs::directory_iterator(path, ec)) {
            std::string file = entry.path().filename().string();
            if (!file.ends_with(".json")) continue;
            (file.starts_with("batch-") ? batches : json).push_back(entry.path());
        }
        files = batches.empty() ? json : batches;
        // Directory order is unspecified, so sort before cutting to `limit` to get the same bodies
        // in each run.
        std::sort(files.begin(), files.end());
        if (limit != 0 && files.size() > limit) files.resize(limit);
    } else {
        files.emplace_back(path);
    }
    std::vector<BodyFile> bodies;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            error = "cannot read " + file.string();
            return {};
        }
        std::ostringstream text;
        text << in.rdbuf();
        bodies.push_back({file.filename().string(), text.str()});
    }
    if (bodies.empty()) error = "no bodies found in " + path;
    return bodies;
}

std::vector<BodyTemplate> load_bodies(const std::string& path, std::size_t limit,
                                      std::string& error, bool in_meta) {
    std::vector<BodyTemplate> bodies;
    // If reading failed, the list is empty, the loop does nothing and `error` is already set.
    for (auto& file : read_bodies(path, limit, error)) {
        auto t = in_meta ? make_meta_template(file.name, file.text)
                         : make_template(file.name, file.text);
        if (!t) {
            error = file.name + (in_meta ? " is not an array of value lists"
                                         : " has no \"host\" string value to carry the marker");
            return {};
        }
        bodies.push_back(std::move(*t));
    }
    return bodies;
}

}  // namespace metricfeed::loadgen
