#pragma once
// Batches made from the real collectd bodies, varied where those bodies are
// all alike: several hosts (one needing escapes, one not ASCII, one empty)
// and null entries at the front, in the middle and at the end.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "valuelist/valuelist.hpp"

namespace metricfeed::valuelist::testing {

/// A body of tests/fixtures/<folder>/<name>.json, byte-exact.
inline std::string fixtureBody(std::string_view folder, std::string_view name) {
    const std::filesystem::path path = std::string(METRICFEED_VALUELIST_FIXTURES) + "/" +
                                       std::string(folder) + "/" + std::string(name) + ".json";
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The hosts that variedBatch() gives its value lists, in turn.
inline constexpr std::array<std::string_view, 5> variedHosts = {
    "node01.example.net", "node02.example.net", "n\xC5\x93ud-03", "a\"<b>&\\c", ""};

/// The fixture body decoded as the model, with its value lists' hosts taken
/// in turn from variedHosts and null entries put in.
inline Batch variedBatch(std::string_view folder, std::string_view name) {
    Batch batch;
    std::string error;
    EXPECT_TRUE(decodeBatch(fixtureBody(folder, name), batch, error)) << error;
    for (std::size_t k = 0; k < batch.entries.size(); ++k) {
        if (batch.entries[k])
            batch.entries[k]->identifier.host = variedHosts[k % variedHosts.size()];
    }
    const std::size_t middle = batch.entries.size() / 2;
    batch.entries.insert(batch.entries.begin() + static_cast<std::ptrdiff_t>(middle), std::nullopt);
    batch.entries.insert(batch.entries.begin(), std::nullopt);
    batch.entries.emplace_back(std::nullopt);
    return batch;
}

/// The batch bytes of the model, which must encode.
inline std::string encoded(const Batch& batch) {
    std::string out;
    std::string error;
    EXPECT_TRUE(encodeBatch(batch, out, error)) << error;
    return out;
}

}  // namespace metricfeed::valuelist::testing
