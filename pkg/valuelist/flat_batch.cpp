/*
 * Copies a decoded batch out of its flat storage into the model, whose strings and vectors hold
 * their own data. The entry list sets the order: each index leads to a record, whose spans and
 * runs are then resolved against the batch's shared vectors. The flat batch is only read.
 */
#include "valuelist/flat_batch.hpp"

namespace metricfeed::valuelist {
namespace {

MetaValue modelMeta(const FlatBatch& batch, const FlatMeta& m) {
    switch (m.kind) {
        case FlatMeta::Kind::string:
            return {std::string(batch.view(m.string))};
        case FlatMeta::Kind::int64:
            return {m.int64};
        case FlatMeta::Kind::uint64:
            return {m.uint64};
        case FlatMeta::Kind::boolean:
            return {m.boolean};
        case FlatMeta::Kind::real:
            break;
    }
    // Reals leave the switch and return here; a NaN that stands for a JSON null passes through
    // unchanged.
    return {m.real};
}

ValueListRecord modelRecord(const FlatBatch& batch, const FlatRecord& r) {
    ValueListRecord record;
    record.identifier = {std::string(batch.view(r.host)), std::string(batch.view(r.plugin)),
                         std::string(batch.view(r.pluginInstance)), std::string(batch.view(r.type)),
                         std::string(batch.view(r.typeInstance))};
    record.time = r.time;
    record.interval = r.interval;
    const auto from = batch.values.begin() + static_cast<std::ptrdiff_t>(r.valuesFrom);
    // With valuesFrom 4 and valueCount 2, this copies values[4] and values[5].
    record.values.assign(from, from + static_cast<std::ptrdiff_t>(r.valueCount));
    // Without names dsnames stays unset; with names but no values it is set and empty.
    if (r.hasNames) {
        auto& names = record.dsnames.emplace();
        names.reserve(r.valueCount);
        for (std::size_t k = 0; k < r.valueCount; ++k) {
            names.emplace_back(batch.view(batch.names[r.namesFrom + k]));
        }
    }
    for (std::size_t k = r.metaFrom; k < r.metaFrom + r.metaCount; ++k) {
        const FlatMeta& m = batch.meta[k];
        // Keys arrive in byte order, so the end is the right hint and spares a search.
        record.meta.emplace_hint(record.meta.end(), std::string(batch.view(m.key)),
                                 modelMeta(batch, m));
    }
    return record;
}

}  // namespace

Batch FlatBatch::toBatch() const {
    Batch batch;
    batch.present = present;
    batch.entries.reserve(entries.size());
    for (const std::size_t index : entries) {
        // Test this before indexing, as nullEntry is the largest size_t; the empty entry keeps
        // later positions unchanged.
        if (index == nullEntry) {
            batch.entries.emplace_back();
        } else {
            batch.entries.emplace_back(modelRecord(*this, records[index]));
        }
    }
    return batch;
}

}  // namespace metricfeed::valuelist
