/*
 * Decides whether an HTTP request may become a WebSocket connection and builds the answer that
 * confirms it. checkHandshake reports the first check that fails; for a request that passes,
 * acceptValue turns the client key into the value that switchingProtocolsAnswer puts into the
 * header. The extension offers are parsed by small helpers that each cut what they have read from
 * the front of the same view. Base64 decoding serves the key check, encoding the accept value. No
 * state is kept between calls.
 */
#include "websocket/handshake.hpp"

#include <openssl/sha.h>

#include <array>

#include "text/ascii.hpp"

namespace metricfeed::websocket {
namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void skipSpace(std::string_view& s) { s = text::trimLeft(s); }

// Returns an empty token, and removes nothing, at the end of the text or before a character that
// cannot be in a token. lineOffersDeflate relies on this to notice a malformed or finished line.
std::string_view nextToken(std::string_view& s) {
    std::size_t i = 0;
    while (i < s.size() && text::isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
    auto token = s.substr(0, i);
    s.remove_prefix(i);
    return token;
}

// A quoted string with backslash escapes; false when it is not closed.
bool skipQuoted(std::string_view& s) {
    // The caller has seen the opening quote at index 0. In "a\"b";x the backslash at 2 skips the
    // quote at 3, the quote at 5 closes, and ;x remains.
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            s.remove_prefix(i + 1);
            return true;
        }
    }
    return false;
}

// Reads the offers of one header line; true when one is named permessage-deflate.
// A malformed element ends the line and drops the offer being read.
bool lineOffersDeflate(std::string_view s) {
    for (;;) {
        skipSpace(s);
        auto name = nextToken(s);
        if (name.empty()) return false;
        // One round per parameter. For "foo; a=1, permessage-deflate" the first round reads a=1,
        // the second stops at the comma, and the outer loop goes on with the next offer.
        for (;;) {
            skipSpace(s);
            if (s.empty() || s.front() != ';') break;
            s.remove_prefix(1);
            skipSpace(s);
            if (nextToken(s).empty()) return false;
            skipSpace(s);
            if (!s.empty() && s.front() == '=') {
                s.remove_prefix(1);
                skipSpace(s);
                if (!s.empty() && s.front() == '"') {
                    if (!skipQuoted(s)) return false;
                } else if (nextToken(s).empty()) {
                    return false;
                }
                skipSpace(s);
            }
            if (!s.empty() && s.front() != ',' && s.front() != ';') return false;
        }
        if (!s.empty() && s.front() != ',') return false;
        // Compared only after the parameters were read, so "permessage-deflate; =" has already
        // failed on its empty parameter name.
        if (name == "permessage-deflate") return true;
        if (s.empty()) return false;
        s.remove_prefix(1);
    }
}

int base64Value(char c) {
    auto pos = kBase64Alphabet.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

constexpr std::string_view kNotWebSocket =
    "websocket: the client is not using the websocket protocol: ";

}  // namespace

bool headerHasToken(std::span<const http::Field> fields, std::string_view name,
                    std::string_view token) {
    // Header lines may be repeated, so a token in a second line of the same name counts too.
    for (const auto& field : fields)
        if (text::equalFold(field.name, name) &&
            text::hasToken(field.value, token, text::Malformed::stop))
            return true;
    return false;
}

bool offersPermessageDeflate(std::span<const http::Field> fields) {
    for (const auto& field : fields)
        if (text::equalFold(field.name, "Sec-WebSocket-Extensions") &&
            lineOffersDeflate(field.value))
            return true;
    return false;
}

bool validKey(std::string_view key) {
    std::string decoded;
    // The size test is needed as well, since valid Base64 can have other lengths; 16 bytes take 24
    // characters, the last two being padding.
    return !key.empty() && base64Decode(key, decoded) && decoded.size() == 16;
}

std::string acceptValue(std::string_view key) {
    std::string input(key);
    // The key is hashed as the text that was received, not as its decoded bytes. The 20 digest
    // bytes become 28 characters.
    input += kAcceptGuid;
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
    return base64Encode(digest);
}

std::string switchingProtocolsAnswer(std::string_view accept, bool compressed) {
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: ";
    out += accept;
    out += "\r\n";
    // Both no_context_takeover parameters are required by the code: deflateMessage resets its
    // stream for each message, and FrameReader starts a new inflater for each compressed one.
    if (compressed)
        out +=
            "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
            "client_no_context_takeover\r\n";
    out += "\r\n";
    return out;
}

std::string base64Encode(std::span<const unsigned char> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // One or two bytes remain. 4D 61 gives v = 0x4D6100 and the indexes 19, 22 and 4, so the
    // output is "TWE=".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = bytes[i] << 16;
        if (rest == 2) v |= bytes[i + 1] << 8;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool base64Decode(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        unsigned v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            // Padding is accepted only in the last two places of the last group. Elsewhere '='
            // falls through to base64Value, which does not know it and returns -1.
            if (c == '=' && last && j >= 2) {
                ++pad;
                v <<= 6;
                continue;
            }
            int d = base64Value(c);
            // The pad test refuses a character after padding, as in "TW=E".
            if (d < 0 || pad > 0) return false;
            v = (v << 6) | static_cast<unsigned>(d);
        }
        // Each '=' drops one byte from the end: "TWE=" gives v = 0x4D6100 and only 4D 61 are
        // stored. When a later group fails, out keeps the bytes of the groups before it.
        out += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return true;
}

HandshakeRefusal checkHandshake(const http::Request& request, const OriginRule& originRule) {
    HandshakeRefusal r;
    // The first failing check sets the answer, so the order decides which status a request with
    // several problems gets. The origin rule runs only after the header and method checks have
    // passed.
    if (!headerHasToken(request.fields, "Connection", "upgrade")) {
        r.status = 400;
        r.error = std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header";
    } else if (!headerHasToken(request.fields, "Upgrade", "websocket")) {
        r.status = 400;
        r.error = std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header";
    } else if (request.method != "GET") {
        r.status = 405;
        r.error = std::string(kNotWebSocket) + "request method is not GET";
    } else if (!headerHasToken(request.fields, "Sec-Websocket-Version", "13")) {
        r.status = 400;
        r.error = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
    } else if (originRule && !originRule(request)) {
        r.status = 403;
        r.error = "websocket: request origin not allowed";
    } else if (!validKey(request.field("Sec-WebSocket-Key").value_or(""))) {
        // A missing key header ends here too, because it is replaced by an empty string, which
        // validKey refuses.
        r.status = 400;
        r.error =
            "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
            "encoded value of 16-byte in length";
    }
    return r;
}

}  // namespace metricfeed::websocket
