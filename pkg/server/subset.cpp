/*
 * Turns a raw query string into a filter of hosts and plugins, then uses that filter to cut a
 * batch down to the entries it matches. Both query readers go through forEachParameter, which
 * splits the raw text before decoding, so an encoded '&' or '=' stays part of a name or value.
 * Parsing leaves each list sorted and free of repeats, and matching, equality and hashing all rely
 * on that form. Cutting copies byte ranges that the index supplies, so no entry is encoded again.
 */
#include "server/subset.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "http/uri.hpp"
#include "text/utf8.hpp"

namespace metricfeed::server {
namespace {

// One name or value of a query, decoded: '+' is a space, then %XX is the
// byte XX. False when a '%' lacks two hex digits.
bool decodeComponent(std::string_view raw, std::string& out) {
    std::string spaced;
    // Must come before the percent-decoding, so that an encoded plus survives: "a%2Bb+c" becomes
    // "a+b c".
    if (raw.find('+') != std::string_view::npos) {
        spaced.assign(raw);
        std::replace(spaced.begin(), spaced.end(), '+', ' ');
        raw = spaced;
    }
    std::string scratch;
    std::string_view decoded;
    if (!http::decodePath(raw, scratch, decoded)) return false;
    // decoded is only a view and the buffers here are local, so the result is copied out before
    // they go.
    out.assign(decoded);
    return true;
}

void sortUnique(std::vector<std::string>& names) {
    // std::unique drops only neighbouring equals, and among() needs the order for its binary
    // search.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

bool among(const std::vector<std::string>& names, std::string_view name) {
    return names.empty() || std::binary_search(names.begin(), names.end(), name, std::less<>{});
}

// Calls each(name, value) with the decoded name and value of every
// parameter of query in order (empty pairs skipped) while it returns true.
// False, with nothing more called, at the first one that does not decode.
template <typename Each>
bool forEachParameter(std::string_view query, Each each) {
    std::string name;
    std::string value;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        const std::string_view rawValue =
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        // Without a '=', eq is npos and the whole pair is the name, with an empty value.
        if (!decodeComponent(pair.substr(0, eq), name) || !decodeComponent(rawValue, value))
            return false;
        if (!each(name, value)) return true;
    }
    return true;
}

void mix(std::size_t& seed, std::size_t h) {
    seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// error must be empty on entry, since any text in it afterwards counts as failure.
std::optional<Subset> Subset::fromQuery(std::string_view query, std::string& error) {
    Subset subset;
    const bool decoded = forEachParameter(query, [&](const std::string& name, std::string& value) {
        std::vector<std::string>* names = nullptr;
        if (name == "host") {
            names = &subset.hosts_;
        } else if (name == "plugin") {
            names = &subset.plugins_;
        } else {
            return true;
        }
        if (!text::utf8::valid(value)) {
            error = "malformed query: " + name + " is not valid UTF-8";
            // Stopping this way still makes forEachParameter return true, so the percent-encoding
            // message below does not replace this one.
            return false;
        }
        // An empty value is kept too: "host=" asks for the host named "", so the subset is no
        // longer all().
        names->push_back(std::move(value));
        value.clear();
        return true;
    });
    if (!decoded) error = "malformed query: bad percent-encoding";
    if (!error.empty()) return std::nullopt;
    sortUnique(subset.hosts_);
    sortUnique(subset.plugins_);
    return subset;
}

// The last occurrence wins: "a=1&a=2" gives "2" for a. A missing name and a query that does not
// decode both give nothing.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    std::optional<std::string> found;
    const bool decoded =
        forEachParameter(query, [&](const std::string& n, const std::string& value) {
            if (n == name) found = value;
            return true;
        });
    if (!decoded) return std::nullopt;
    return found;
}

bool Subset::matches(std::string_view host, std::string_view plugin) const {
    return among(hosts_, host) && among(plugins_, plugin);
}

std::size_t Subset::hash() const {
    std::size_t seed = hosts_.size();
    for (const std::string& h : hosts_) mix(seed, std::hash<std::string>{}(h));
    // Mixing in the count marks where the hosts end, so a name hashes differently as a host than
    // as a plugin.
    mix(seed, plugins_.size());
    for (const std::string& p : plugins_) mix(seed, std::hash<std::string>{}(p));
    return seed;
}

std::shared_ptr<const std::string> subsetBytes(std::string_view bytes,
                                               const valuelist::BatchIndex& index,
                                               const Subset& subset) {
    if (subset.all()) return std::make_shared<const std::string>(bytes);
    std::vector<const valuelist::EntrySpan*> matching;
    std::size_t size = 1;  // '[', then each entry with a ',' or the ']' after it
    for (const valuelist::EntrySpan& e : index) {
        if (e.present && subset.matches(e.host, e.plugin)) {
            matching.push_back(&e);
            // Entries of 5 and 7 bytes give 1 + 6 + 8 = 15, the exact length of the output.
            size += e.end - e.begin + 1;
        }
    }
    if (matching.empty()) return nullptr;
    auto out = std::make_shared<std::string>();
    out->reserve(size);
    *out += '[';
    for (const valuelist::EntrySpan* e : matching) {
        // A size of 1 means only the '[' is written, so the first entry gets no comma.
        if (out->size() != 1) *out += ',';
        out->append(bytes.substr(e->begin, e->end - e->begin));
    }
    *out += ']';
    return out;
}

}  // namespace metricfeed::server
