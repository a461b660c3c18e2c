// Fuzz target: the opening handshake of the live feed and the origin rule,
// from arbitrary request heads. A head that parses goes through the
// handshake's checks with the relay's origin rule. A request that passes must
// be a GET with a valid key whose every Origin is a page of this machine, and
// its 101 answer must be exactly the fixed lines (nothing from the request
// can add a line). The origin rule itself is held to an independent reading
// of what a loopback origin looks like, and must not depend on ASCII case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/request_parser.hpp"
#include "server/origin.hpp"
#include "websocket/handshake.hpp"

namespace {

namespace ws = metricfeed::websocket;
using metricfeed::server::isLoopbackOrigin;

void check(bool ok) {
    if (!ok) std::abort();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "127.a.b.c" with four decimal parts of at most three digits each.
bool looksLikeLoopbackV4(std::string_view host) {
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::size_t digits = 0;
    for (char c : host) {
        if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
        } else if (isDigit(c) && ++digits <= 3) {
        } else {
            return false;
        }
    }
    return digits > 0 && parts == 3;
}

// What any accepted origin must look like: http or https, "://", a host of
// localhost, 127.x.y.z or a bracketed IPv6 text, and at most a decimal port.
// No user part, path, query, fragment, space or control byte.
bool plausibleLoopbackOrigin(std::string_view origin) {
    const std::string text = lower(origin);
    std::string_view rest = text;
    if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else {
        return false;
    }
    std::string_view host = rest, port;
    if (rest.starts_with("[")) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = rest.substr(0, close + 1);
        for (char c : host.substr(1, host.size() - 2))
            if (!(isDigit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.')) return false;
        port = rest.substr(close + 1);
        if (!port.empty() && port.front() != ':') return false;
    } else {
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string_view::npos) port = rest.substr(colon);
        if (host != "localhost" && !looksLikeLoopbackV4(host)) return false;
    }
    if (!port.empty()) {
        port.remove_prefix(1);
        if (port.empty() || port.size() > 5) return false;
        for (char c : port)
            if (!isDigit(c)) return false;
    }
    return true;
}

void checkOrigin(std::string_view origin) {
    const bool accepted = isLoopbackOrigin(origin);
    if (accepted) check(plausibleLoopbackOrigin(origin));
    check(isLoopbackOrigin(lower(origin)) == accepted);
}

std::size_t count(std::string_view s, std::string_view what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

void checkHandshake(std::string& input) {
    metricfeed::http::HeadScanner scanner;
    if (scanner.scan(input.data(), input.size()) != metricfeed::http::HeadScanner::Status::complete)
        return;
    metricfeed::http::Request request;
    metricfeed::http::HeadInfo info;
    std::string scratch;
    if (metricfeed::http::parseHead(input.data(), scanner.length(), request, info, scratch) !=
        metricfeed::http::RequestError::none)
        return;

    for (const auto& f : request.fields)
        if (lower(f.name) == "origin") checkOrigin(f.value);

    const ws::HandshakeRefusal open = ws::checkHandshake(request, nullptr);
    const ws::HandshakeRefusal guarded =
        ws::checkHandshake(request, metricfeed::server::originAllowed);
    for (const auto* r : {&open, &guarded}) {
        check(r->status == 0 || r->status == 400 || r->status == 403 || r->status == 405);
        check((r->status == 0) == r->error.empty());
    }
    check(open.status != 403);
    // The origin rule only ever adds a 403, where the open check passed or
    // would have failed on the key, which is checked after it.
    if (guarded.status != open.status) {
        check(guarded.status == 403 &&
              (open.status == 0 || open.error.find("Key") != std::string::npos));
        check(metricfeed::server::foreignOrigin(request).has_value());
    }
    if (guarded.status != 0) return;

    check(request.method == "GET");
    check(!metricfeed::server::foreignOrigin(request));
    const std::string_view key = request.field("Sec-WebSocket-Key").value_or("");
    check(ws::validKey(key));
    const std::string accept = ws::acceptValue(key);
    check(accept.size() == 28);
    const bool compressed = ws::offersPermessageDeflate(request.fields);
    const std::string answer = ws::switchingProtocolsAnswer(accept, compressed);
    check(answer.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    check(answer.ends_with("\r\n\r\n"));
    check(count(answer, "\r\n") == (compressed ? 6u : 5u));
    check(count(answer, "\n") == count(answer, "\r\n") &&
          count(answer, "\r") == count(answer, "\r\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    checkOrigin(input);
    checkHandshake(input);
    return 0;
}
