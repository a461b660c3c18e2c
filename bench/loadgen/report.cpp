/*
 * Collects a run's figures and prints them as JSON or as a table. Each add turns its value into
 * JSON text at once, so both outputs merely join stored strings, in the order of adding. Keys are
 * written unescaped, and a repeated key appears twice.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace metricfeed::loadgen {

uint32_t percentile(std::vector<uint32_t>& values, double p) {
    if (values.empty()) return 0;
    // The vector stays sorted, so further percentiles of it cost only this check.
    if (!std::is_sorted(values.begin(), values.end())) std::sort(values.begin(), values.end());
    double rank = std::ceil(p / 100.0 * double(values.size()));
    // For 200 values, p = 99 gives rank 198 and index 197; p = 0 gives the smallest value.
    size_t index = rank < 1 ? 0 : std::min(values.size() - 1, size_t(rank) - 1);
    return values[index];
}

void Report::add(const std::string& key, int64_t value) {
    items_.emplace_back(key, std::to_string(value));
}

void Report::add(const std::string& key, double value) {
    char buf[64];
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value)) {
        items_.emplace_back(key, "null");
        return;
    }
    std::snprintf(buf, sizeof buf, "%.6g", value);
    items_.emplace_back(key, buf);
}

void Report::add(const std::string& key, bool value) {
    items_.emplace_back(key, value ? "true" : "false");
}

void Report::add(const std::string& key, const std::string& value) {
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            quoted += esc;
        } else {
            quoted += c;
        }
    }
    items_.emplace_back(key, quoted + "\"");
}

std::string Report::json() const {
    std::string out = "{";
    for (size_t i = 0; i < items_.size(); ++i) {
        if (i > 0) out += ",";
        out += "\"" + items_[i].first + "\":" + items_[i].second;
    }
    return out + "}";
}

std::string Report::table() const {
    std::string out;
    char line[128];
    for (size_t i = 0; i < items_.size(); ++i) {
        std::snprintf(line, sizeof line, "  %-22s %-16s", items_[i].first.c_str(),
                      items_[i].second.c_str());
        out += line;
        // Ends the line after every second item, and after the last one when the count is odd.
        if (i % 2 == 1 || i + 1 == items_.size()) {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            out += "\n";
        }
    }
    return out;
}

}  // namespace metricfeed::loadgen
