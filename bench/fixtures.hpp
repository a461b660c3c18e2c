#pragma once
// The collectd batches the benchmarks publish and compress: the first eight
// bodies of the captured run in tests/fixtures/collectd, the set the figures
// in bench/README.md were measured with.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace metricfeed::bench {

/// The bodies batch-001.json to batch-008.json of dir, in name order; throws
/// when there are none.
inline std::vector<std::string> loadBatches(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".json" && entry.path().filename() <= "batch-008.json")
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> out;
    for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        out.push_back(text.str());
    }
    if (out.empty()) throw std::runtime_error("no batches in " + dir.string());
    return out;
}

}  // namespace metricfeed::bench
