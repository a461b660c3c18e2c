// Figures of one run: percentiles, a human-readable table and one JSON line.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace metricfeed::loadgen {

/// Nearest-rank percentile (p in 0..100) of `values`, which it sorts; 0 if empty.
uint32_t percentile(std::vector<uint32_t>& values, double p);

/// Ordered key/value figures of a run.
class Report {
  public:
    void add(const std::string& key, int64_t value);
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, int64_t>) void add(const std::string& key,
                                                                           T value) {
        add(key, int64_t(value));
    }
    void add(const std::string& key, double value);
    void add(const std::string& key, bool value);
    void add(const std::string& key, const std::string& value);
    void add(const std::string& key, const char* value) { add(key, std::string(value)); }

    /// One JSON object on one line.
    std::string json() const;
    /// "key  value" lines, two columns per line.
    std::string table() const;

  private:
    std::vector<std::pair<std::string, std::string>> items_;  ///< key, JSON value
};

}  // namespace metricfeed::loadgen
