#pragma once
// Exact-path route table, filled before serving starts and only read afterwards.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/handler.hpp"

namespace metricfeed::http {

/// Which worker thread serves the requests of a route.
enum class Placement {
    home,      ///< the one the connection was dealt to
    gathered,  ///< the first one: the connection moves there before the handler runs, and stays
};

class Router {
  public:
    struct Entry {
        std::string path;
        Handler handler;
        Placement placement;
    };

    /// Adds a route; routes are tried in the order they were added.
    void add(std::string path, Handler handler, Placement placement = Placement::home) {
        routes_.push_back({std::move(path), std::move(handler), placement});
    }
    /// The route whose path equals path byte for byte, or null.
    const Entry* find(std::string_view path) const {
        for (const Entry& e : routes_)
            if (e.path == path) return &e;
        return nullptr;
    }

  private:
    std::vector<Entry> routes_;
};

}  // namespace metricfeed::http
