#pragma once
// The pure pieces of the opening handshake: header token lists, extension
// offers, the client key and the accept value, and the 101 answer's bytes.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "http/handler.hpp"

namespace metricfeed::websocket {

/// True when an occurrence of header `name` holds `token` as an element of its
/// comma-separated token list (ASCII letter case ignored).
bool headerHasToken(std::span<const http::Field> fields, std::string_view name,
                    std::string_view token);

/// True when a Sec-WebSocket-Extensions offer is named exactly "permessage-deflate".
bool offersPermessageDeflate(std::span<const http::Field> fields);

/// Decides whether a request's origin may open the connection.
using OriginRule = std::function<bool(const http::Request&)>;

/// Why a handshake request is refused: the status of the failure answer and
/// the failure's text. A status of 0 means the request may be upgraded.
struct HandshakeRefusal {
    int status = 0;
    std::string error;
};

/// The checks of the handshake, in their order, before anything is written:
/// Connection and Upgrade tokens, method, version, origin rule (none accepts
/// every request), key.
HandshakeRefusal checkHandshake(const http::Request& request, const OriginRule& originRule);

/// True when key is standard padded Base64 of exactly 16 bytes.
bool validKey(std::string_view key);

/// The Sec-WebSocket-Accept value for a client key.
std::string acceptValue(std::string_view key);

/// The complete 101 answer, header lines and the final empty line.
std::string switchingProtocolsAnswer(std::string_view accept, bool compressed);

/// Standard Base64 with padding.
std::string base64Encode(std::span<const unsigned char> bytes);

/// Decodes standard padded Base64; false when text is not such Base64.
bool base64Decode(std::string_view text, std::string& out);

}  // namespace metricfeed::websocket
