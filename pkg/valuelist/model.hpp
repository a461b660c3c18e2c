#pragma once
// The in-memory model of a batch of collectd value lists.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace metricfeed::valuelist {

/// Which series a value list belongs to: five strings of valid UTF-8, any of them may be empty.
struct SeriesIdentifier {
    std::string host;             ///< "host"
    std::string plugin;           ///< "plugin"
    std::string plugin_instance;  ///< "plugin_instance"
    std::string type;             ///< "type"
    std::string type_instance;    ///< "type_instance"
};

/// One typed value; only the member named by kind is meaningful.
struct DataSourceValue {
    /// The kind word of each kind is its name: "gauge", "derive", "counter".
    enum class Kind : std::uint8_t { gauge, derive, counter };

    Kind kind = Kind::gauge;
    /// Finite, or NaN for a gauge that collectd could not measure (written as null).
    double gauge = 0;
    std::int64_t derive = 0;    ///< signed 64-bit count
    std::uint64_t counter = 0;  ///< unsigned 64-bit count

    static DataSourceValue makeGauge(double v) { return {Kind::gauge, v, 0, 0}; }
    static DataSourceValue makeDerive(std::int64_t v) { return {Kind::derive, 0, v, 0}; }
    static DataSourceValue makeCounter(std::uint64_t v) { return {Kind::counter, 0, 0, v}; }
};

/// One metadata value. A NaN double stands for a JSON null.
struct MetaValue {
    std::variant<std::string, std::int64_t, std::uint64_t, double, bool> value;
};

/// Metadata by key; std::string orders keys by their bytes, unsigned.
using MetaMap = std::map<std::string, MetaValue>;

/// One collectd value list.
struct ValueListRecord {
    SeriesIdentifier identifier;          ///< the five identifying strings
    std::uint64_t time = 0;               ///< nanoseconds since the epoch; 0 = not given
    std::uint64_t interval = 0;           ///< nanoseconds; 0 = not given
    std::vector<DataSourceValue> values;  ///< may be empty
    /// When present, exactly one name per value.
    std::optional<std::vector<std::string>> dsnames;
    MetaMap meta;  ///< empty and absent are the same
};

/// A batch: absent (the JSON null) or a list whose entries are absent (null) or value lists.
struct Batch {
    bool present = false;
    std::vector<std::optional<ValueListRecord>> entries;
};

}  // namespace metricfeed::valuelist
