#pragma once
// The decoder's own storage of a batch: every text in one buffer and every
// record, value, name and metadata entry in flat vectors. Clearing it keeps
// the capacity, so a reused decoder reads a batch without allocating; the
// writer reads the records in place, and take() builds the model from them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "valuelist/model.hpp"
#include "valuelist/valuelist.hpp"

namespace metricfeed::valuelist {

/// A text held in FlatBatch::text.
struct TextSpan {
    std::size_t at = 0;
    std::size_t len = 0;
};

/// One metadata entry; only the member named by kind is meaningful.
struct FlatMeta {
    enum class Kind : std::uint8_t { string, int64, uint64, real, boolean };

    TextSpan key;
    Kind kind = Kind::string;
    bool boolean = false;
    TextSpan string;
    std::int64_t int64 = 0;
    std::uint64_t uint64 = 0;
    double real = 0;  ///< NaN for a JSON null
};

/// One value list; its values, names and metadata are runs of the batch's vectors.
struct FlatRecord {
    TextSpan host;
    TextSpan plugin;
    TextSpan pluginInstance;
    TextSpan type;
    TextSpan typeInstance;
    std::uint64_t time = 0;
    std::uint64_t interval = 0;
    std::size_t valuesFrom = 0;  ///< into values (and names when hasNames), count of them
    std::size_t valueCount = 0;
    std::size_t namesFrom = 0;
    bool hasNames = false;
    std::size_t metaFrom = 0;  ///< into meta: keys unique and in byte order
    std::size_t metaCount = 0;
};

struct FlatBatch {
    /// An entry that is the JSON null.
    static constexpr std::size_t nullEntry = static_cast<std::size_t>(-1);

    bool present = false;
    std::string text;
    std::vector<std::size_t> entries;  ///< index into records, or nullEntry
    std::vector<FlatRecord> records;
    std::vector<DataSourceValue> values;
    std::vector<TextSpan> names;
    std::vector<FlatMeta> meta;

    std::string_view view(TextSpan s) const { return {text.data() + s.at, s.len}; }

    TextSpan store(std::string_view s) {
        const TextSpan span{text.size(), s.size()};
        text.append(s);
        return span;
    }

    void clear() {
        present = false;
        text.clear();
        entries.clear();
        records.clear();
        values.clear();
        names.clear();
        meta.clear();
    }

    /// Bytes of storage held, for deciding whether a reused decoder keeps them.
    std::size_t capacityBytes() const {
        return text.capacity() + entries.capacity() * sizeof(std::size_t) +
               records.capacity() * sizeof(FlatRecord) +
               values.capacity() * sizeof(DataSourceValue) + names.capacity() * sizeof(TextSpan) +
               meta.capacity() * sizeof(FlatMeta);
    }

    /// The batch in the model's form.
    Batch toBatch() const;
};

/// Appends the batch bytes of a flat batch (the same bytes as its model would
/// give); with an index, fills it as BatchDecoder::encode says.
bool encodeFlatBatch(const FlatBatch& batch, std::string& out, std::string& error,
                     BatchIndex* index = nullptr);

}  // namespace metricfeed::valuelist
