#include "server/origin.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "text/ascii.hpp"

namespace metricfeed::server {
namespace {

// inet_pton is strict: dotted decimal with four parts and no leading zeros for
// IPv4, no zone index for IPv6. Anything looser is not a serialised origin.
bool parseAddress(int family, std::string_view text, void* out) {
    // inet_pton reads up to a NUL: "[::1\0evil]" must not pass as "[::1]".
    if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) return false;
    std::string z(text);
    return ::inet_pton(family, z.c_str(), out) == 1;
}

bool isLoopbackHost(std::string_view host) {
    if (text::equalFold(host, "localhost")) return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr a6{};
        return parseAddress(AF_INET6, host.substr(1, host.size() - 2), &a6) &&
               std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
    }
    in_addr a4{};
    return parseAddress(AF_INET, host, &a4) &&
           reinterpret_cast<const unsigned char*>(&a4)[0] == 127;
}

bool isPort(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// "host[:port]" naming a loopback host.
bool isLoopbackAuthority(std::string_view authority) {
    // The port follows the last colon after the host; an IPv6 host carries
    // its own colons inside the brackets.
    std::string_view host = authority, port;
    auto colon = authority.rfind(':');
    auto bracket = authority.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (!isPort(port)) return false;
    }
    return isLoopbackHost(host);
}

}  // namespace

bool isLoopbackOrigin(std::string_view origin) {
    auto sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    auto scheme = origin.substr(0, sep);
    if (!text::equalFold(scheme, "http") && !text::equalFold(scheme, "https")) return false;
    return isLoopbackAuthority(origin.substr(sep + 3));
}

bool isLoopbackHostField(std::string_view host) {
    return isLoopbackAuthority(text::trimSpace(host));
}

std::optional<std::string_view> foreignHost(const http::Request& request) {
    for (const auto& f : request.fields)
        if (text::equalFold(f.name, "Host") && !isLoopbackHostField(f.value)) return f.value;
    return std::nullopt;
}

std::optional<std::string_view> foreignOrigin(const http::Request& request) {
    for (const auto& f : request.fields)
        if (text::equalFold(f.name, "Origin") && !isLoopbackOrigin(f.value)) return f.value;
    return std::nullopt;
}

}  // namespace metricfeed::server
