#pragma once
// Exact-path route table, filled before serving starts and only read afterwards.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.hpp"

namespace metricfeed::http {

class Router {
public:
    /// Adds a route; routes are tried in the order they were added.
    void add(std::string path, Handler handler) {
        routes_.emplace_back(std::move(path), std::move(handler));
    }
    /// The handler whose path equals path byte for byte, or null.
    const Handler* find(std::string_view path) const {
        for (const auto& [p, h] : routes_)
            if (p == path) return &h;
        return nullptr;
    }

private:
    std::vector<std::pair<std::string, Handler>> routes_;
};

}  // namespace metricfeed::http
