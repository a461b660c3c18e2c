#pragma once
// The collectd bodies the benchmarks decode, compress and publish, read from
// tests/fixtures/collectd: all of them, or the first eight of the captured
// run, the set the fan-out and deflate figures in bench/README.md were
// measured with.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace metricfeed::bench {

/// The .json bodies in dir, in name order, those named after last left out
/// when last is given; throws when there are none.
inline std::vector<std::string> loadBodies(const std::filesystem::path& dir,
                                           const std::string& last = {}) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".json" &&
            (last.empty() || entry.path().filename() <= last))
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> out;
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        out.push_back(text.str());
    }
    if (out.empty()) throw std::runtime_error("no .json bodies in " + dir.string());
    return out;
}

/// The first eight bodies of the captured run in dir (batch-001.json to
/// batch-008.json).
inline std::vector<std::string> loadBatches(const std::filesystem::path& dir) {
    return loadBodies(dir, "batch-008.json");
}

}  // namespace metricfeed::bench
