#pragma once
// Which value lists a live-feed subscriber asked for, and the part of a batch
// that it then gets.
//
// The live route's query names them: host=NAME and plugin=NAME, each as
// often as wanted, in the form that HTML forms and URLSearchParams write
// (percent-encoded UTF-8, '+' for a space). A value list matches when its
// host is one of the hosts given (if any) and its plugin one of the plugins
// given (if any). Other parameters are ignored.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "valuelist/valuelist.hpp"

namespace metricfeed::server {

/// The hosts and plugins a subscriber asked for; an empty set means any.
class Subset {
  public:
    /// Parses the live route's query (the raw text after '?', may be empty).
    /// Nothing, and error set, when a '%' is not followed by two hex digits
    /// (anywhere in the query) or a host or plugin is not valid UTF-8.
    static std::optional<Subset> fromQuery(std::string_view query, std::string& error);

    /// No host and no plugin given: every value list matches.
    bool all() const { return hosts_.empty() && plugins_.empty(); }
    bool matches(std::string_view host, std::string_view plugin) const;
    /// The same sets: the order and repeats of the parameters do not count.
    bool operator==(const Subset&) const = default;
    /// Consistent with ==, so that subsets can key a map.
    std::size_t hash() const;

    /// The hosts given, in byte order, each once.
    const std::vector<std::string>& hosts() const { return hosts_; }
    /// The plugins given, in byte order, each once.
    const std::vector<std::string>& plugins() const { return plugins_; }

  private:
    std::vector<std::string> hosts_;
    std::vector<std::string> plugins_;
};

/// The batch bytes of index's entries that subset matches, in order, exactly
/// as the encoder writes the batch of just those entries; null when none
/// matches. bytes are a batch's bytes and index their index (from
/// valuelist::BatchDecoder::encode). A null entry matches no host or plugin.
/// For a subset that is all(), the whole of bytes (even "null" or "[]").
std::shared_ptr<const std::string> subsetBytes(std::string_view bytes,
                                               const valuelist::BatchIndex& index,
                                               const Subset& subset);

}  // namespace metricfeed::server

template <>
struct std::hash<metricfeed::server::Subset> {
    std::size_t operator()(const metricfeed::server::Subset& s) const noexcept { return s.hash(); }
};
