#pragma once
// Builds a decoded batch by hand, so that a test can append values the JSON
// form cannot carry (infinities, NaN payloads) and times of its choosing.
#include <cstdint>
#include <string_view>
#include <vector>

#include "valuelist/flat_batch.hpp"

namespace metricfeed::history::test {

struct RecordSpec {
    std::string_view host = "h";
    std::string_view plugin = "p";
    std::string_view pluginInstance;
    std::string_view type = "t";
    std::string_view typeInstance;
    std::uint64_t time = 0;
    std::uint64_t interval = 1'000'000'000;
    std::vector<valuelist::DataSourceValue> values;
    std::vector<std::string_view> names;  ///< empty: none given
};

inline void addRecord(valuelist::FlatBatch& b, const RecordSpec& r) {
    b.present = true;
    valuelist::FlatRecord rec;
    rec.host = b.store(r.host);
    rec.plugin = b.store(r.plugin);
    rec.pluginInstance = b.store(r.pluginInstance);
    rec.type = b.store(r.type);
    rec.typeInstance = b.store(r.typeInstance);
    rec.time = r.time;
    rec.interval = r.interval;
    rec.valuesFrom = b.values.size();
    rec.valueCount = r.values.size();
    b.values.insert(b.values.end(), r.values.begin(), r.values.end());
    rec.hasNames = !r.names.empty();
    rec.namesFrom = b.names.size();
    for (const auto name : r.names) b.names.push_back(b.store(name));
    b.entries.push_back(b.records.size());
    b.records.push_back(rec);
}

inline valuelist::FlatBatch batchOf(const RecordSpec& r) {
    valuelist::FlatBatch b;
    addRecord(b, r);
    return b;
}

}  // namespace metricfeed::history::test
