/*
 * Checks and splits HTTP request targets, decodes and normalises paths, and builds the two
 * spellings of a redirect URL. parseTarget copies nothing: its results are views into the target,
 * which must outlive them. It checks that the escapes of a path are well formed but leaves them
 * encoded, and decodePath is the separate step that resolves them. The functions share no state;
 * working storage comes from the caller, so strings can be reused between requests.
 */
#include "http/uri.hpp"

#include <cstdint>

#include "text/ascii.hpp"

namespace metricfeed::http {
namespace {

bool isAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool inSet(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

bool validEscapes(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        // Two digits must follow: "%41" passes with i = 0 and size 3, "%4" fails here before s[i +
        // 2] is read.
        if (i + 2 >= s.size()) return false;
        if (text::hexValue(s[i + 1]) < 0 || text::hexValue(s[i + 2]) < 0) return false;
        i += 2;
    }
    return true;
}

// ":" or ":" followed by digits.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) return true;
    if (port[0] != ':') return false;
    for (char c : port.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

// An empty host passes. A bracketed host is reduced to the text between the brackets before its
// characters are checked.
bool validHost(std::string_view host) {
    if (!host.empty() && host[0] == '[') {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        if (!validOptionalPort(host.substr(close + 1))) return false;
        host = host.substr(1, close - 1);
    } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        // Only the text from the last colon on is checked as a port. It is not cut off, so the
        // character set below has to include ':'.
        if (!validOptionalPort(host.substr(colon))) return false;
    }
    for (char c : host)
        if (!isAlnum(c) && !inSet(c, "-_.~!$&'()*+,;=:[]<>\"%")) return false;
    return validEscapes(host);
}

bool validAuthority(std::string_view authority) {
    // The last '@' ends the user information, so earlier ones belong to it and are in its allowed
    // set.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        for (char c : authority.substr(0, at))
            if (!isAlnum(c) && !inSet(c, "-._:~!$&'()*+,;=%@")) return false;
        authority.remove_prefix(at + 1);
    }
    return validHost(authority);
}

// Length of a leading URI scheme followed by ':', or 0 when there is none;
// -1 when the target starts with ':'.
int schemeLength(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) return 0;
            continue;
        }
        if (c == ':') return i == 0 ? -1 : static_cast<int>(i);
        return 0;
    }
    return 0;
}

// Characters a path keeps unescaped in a Location.
bool pathSafe(char c) { return isAlnum(c) || inSet(c, "-_.~$&+,/:;=@"); }

// Appends to out without clearing it. Each input byte is looked at once, so the '&' of an entity
// just written is not escaped again.
void appendHtmlEscaped(std::string_view s, std::string& out) {
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

}  // namespace

bool parseTarget(std::string_view target, bool connect, Target& out) {
    out = Target{};
    if (target.empty()) return false;
    for (unsigned char c : target)
        if (c < 0x20 || c == 0x7f) return false;
    if (target == "*") {
        out.rawPath = target;
        out.asterisk = true;
        return true;
    }
    std::string_view rest = target;
    bool hasAuthority = false;
    // A CONNECT target starting with '/' falls through to the ordinary path form.
    if (connect && target[0] != '/') {
        hasAuthority = true;  // authority form: host:port
    } else {
        int scheme = schemeLength(target);
        if (scheme < 0) return false;
        if (scheme > 0) {
            rest = target.substr(static_cast<std::size_t>(scheme) + 1);
            if (rest.substr(0, 2) == "//") {
                rest.remove_prefix(2);
                hasAuthority = true;
            } else if (rest.empty() || rest[0] != '/') {
                // Opaque absolute URI: no path to route.
                std::size_t q = rest.find('?');
                if (q != std::string_view::npos) out.query = rest.substr(q + 1);
                // Succeeds with an empty rawPath, so callers cannot count on a leading '/'.
                return true;
            }
        }
    }
    // The query is cut off first, so a '/' inside it is not mistaken for the start of the path
    // below.
    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        out.query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (hasAuthority) {
        std::size_t slash = rest.find('/');
        if (!validAuthority(rest.substr(0, slash))) return false;
        // An authority with no slash, such as "h:443", is valid and leaves the path empty.
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    } else if (rest.empty() || rest[0] != '/') {
        return false;
    }
    if (!validEscapes(rest)) return false;
    out.rawPath = rest;
    return true;
}

// Without escapes out views path itself, otherwise scratch, so both must stay alive and unchanged
// while out is used. On false out is not assigned.
bool decodePath(std::string_view path, std::string& scratch, std::string_view& out) {
    if (path.find('%') == std::string_view::npos) {
        out = path;
        return true;
    }
    scratch.clear();
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            scratch += path[i];
            continue;
        }
        if (i + 2 >= path.size()) return false;
        int hi = text::hexValue(path[i + 1]), lo = text::hexValue(path[i + 2]);
        if (hi < 0 || lo < 0) return false;
        // "%41" gives 4 * 16 + 1 = 65, 'A'. "%2F" becomes a plain '/', indistinguishable from a
        // separator afterwards.
        scratch += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    out = scratch;
    return true;
}

// Throughout the loop out starts and ends with '/', which the ".." step relies on. path must not
// view out, which is cleared first.
void cleanPath(std::string_view path, std::string& out) {
    out.clear();
    out += '/';
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view seg = path.substr(i, end - i);
        i = end;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // Drop the last segment; the root stays.
            if (out.size() > 1) {
                out.pop_back();  // its trailing '/'
                // From "/a/b/" the pop leaves "/a/b", whose last '/' is at 2, so resizing to 3
                // gives "/a/".
                out.resize(out.rfind('/') + 1);
            }
            continue;
        }
        out += seg;
        out += '/';
    }
    // A trailing slash survives only if the input had one: "/a/./b" gives "/a/b", "/a//b/" gives
    // "/a/b/". The root keeps its slash.
    if (out.size() > 1 && (path.empty() || path.back() != '/')) out.pop_back();
}

// Neither view may point into link, which is overwritten while they are read.
void redirectTarget(std::string_view cleanedPath, std::string_view query, std::string& location,
                    std::string& link) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string& url = link;  // the unescaped URL first, escaped in place below
    url.clear();
    for (char c : cleanedPath) {
        // '%' and '?' are not in the safe set, so a path holding them gets %25 and %3F; a bare '?'
        // would start the query too early.
        if (pathSafe(c)) {
            url += c;
        } else {
            const auto b = static_cast<unsigned char>(c);
            url += '%';
            url += kHex[b >> 4];
            url += kHex[b & 15];
        }
    }
    if (!query.empty()) {
        url += '?';
        url += query;
    }
    location.clear();
    for (char c : url) {
        const auto b = static_cast<unsigned char>(c);
        // The path is pure ASCII by now, so only query bytes can be escaped here; existing escapes
        // pass through unchanged.
        if (b < 0x80) {
            location += c;
        } else {
            static constexpr char kLower[] = "0123456789abcdef";
            location += '%';
            location += kLower[b >> 4];
            location += kLower[b & 15];
        }
    }
    // The escaped text needs its own string because url is an alias of link and is still being
    // read.
    std::string escaped;
    escaped.reserve(url.size());
    appendHtmlEscaped(url, escaped);
    link = std::move(escaped);
}

}  // namespace metricfeed::http
