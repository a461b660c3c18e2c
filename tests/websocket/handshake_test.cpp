/*
 * Tests the pieces of the opening handshake separately: finding tokens in request headers,
 * recognising a compression offer, validating the client key, and producing the accept value and
 * the 101 answer. The parsing tests are tables of header fields with the expected verdict, and
 * each failure prints the offending value. The functions are called directly on fields and
 * strings, so no connection is needed.
 */
#include "websocket/handshake.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace metricfeed::websocket {
namespace {

using Fields = std::vector<http::Field>;

// One lookup: the request's fields, the header name and token to search for, and the expected
// result. Fields must not be empty, because the failure message reads the first one.
struct TokenCase {
    Fields fields;
    std::string_view name;
    std::string_view token;
    bool found;
};

// Header names and tokens match without regard to case, and spaces and tabs around a token are
// ignored. A token must match as a whole, so 13x does not satisfy 13.
TEST(HandshakeTest, TokenLists) {
    const TokenCase cases[] = {
        {{{"Connection", "Upgrade"}}, "Connection", "upgrade", true},
        {{{"connection", "keep-alive, Upgrade"}}, "Connection", "upgrade", true},
        {{{"Connection", "keep-alive,\tUPGRADE  "}}, "Connection", "upgrade", true},
        {{{"Upgrade", "WebSocket"}}, "Upgrade", "websocket", true},
        {{{"Sec-WebSocket-Version", "8, 13"}}, "Sec-Websocket-Version", "13", true},
        {{{"Sec-WebSocket-Version", "12"}}, "Sec-Websocket-Version", "13", false},
        {{{"Sec-WebSocket-Version", "13x"}}, "Sec-Websocket-Version", "13", false},
        {{{"Connection", "keep-alive"}}, "Connection", "upgrade", false},
        {{{"Upgrade", "websocket"}}, "Connection", "upgrade", false},
        // The reading of an occurrence stops at an empty element or at a token
        // not followed by a comma.
        {{{"Connection", ", upgrade"}}, "Connection", "upgrade", false},
        {{{"Connection", "keep-alive upgrade"}}, "Connection", "upgrade", false},
        {{{"Connection", "upgrade;x"}}, "Connection", "upgrade", false},
        {{{"Connection", "keep-alive,,upgrade"}}, "Connection", "upgrade", false},
        // Every occurrence is read.
        {{{"Connection", "a b"}, {"Connection", "upgrade"}}, "Connection", "upgrade", true},
        {{{"Connection", ""}}, "Connection", "upgrade", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(headerHasToken(c.fields, c.name, c.token), c.found)
            << c.fields.front().name << ": " << c.fields.front().value;
    }
}

// Unlike the token lists, the extension name is matched with its exact case. Parameters may stand
// with or without a value. Inside a quoted value, a comma or an escaped quote does not end the
// element, so the offer after foo's quoted parameter is still found.
TEST(HandshakeTest, ExtensionOffers) {
    const std::pair<Fields, bool> cases[] = {
        {{{"Sec-WebSocket-Extensions", "permessage-deflate"}}, true},
        {{{"sec-websocket-extensions", "permessage-deflate; client_max_window_bits"}}, true},
        {{{"Sec-WebSocket-Extensions",
           "permessage-deflate; client_max_window_bits=15; "
           "server_no_context_takeover"}},
         true},
        {{{"Sec-WebSocket-Extensions", "x-webkit-deflate-frame, permessage-deflate"}}, true},
        {{{"Sec-WebSocket-Extensions", "foo; a=\"b,\\\"c\", permessage-deflate"}}, true},
        {{{"Sec-WebSocket-Extensions", "Permessage-Deflate"}}, false},
        {{{"Sec-WebSocket-Extensions", "x-webkit-deflate-frame"}}, false},
        {{}, false},
        // A malformed element ends the line; offers behind it are not seen.
        {{{"Sec-WebSocket-Extensions", "foo bar, permessage-deflate"}}, false},
        {{{"Sec-WebSocket-Extensions", "foo; =1, permessage-deflate"}}, false},
        {{{"Sec-WebSocket-Extensions", "foo; a=\"open, permessage-deflate"}}, false},
        // ...and the offer being read is dropped.
        {{{"Sec-WebSocket-Extensions", "permessage-deflate x"}}, false},
        {{{"Sec-WebSocket-Extensions", "permessage-deflate; a="}}, false},
        {{{"Sec-WebSocket-Extensions", "permessage-deflate; a=b c"}}, false},
        // Other lines are read on their own.
        {{{"Sec-WebSocket-Extensions", "foo bar"},
          {"Sec-WebSocket-Extensions", "permessage-deflate"}},
         true},
    };
    for (const auto& [fields, agreed] : cases) {
        // The case without any header has no first field to print, and calling front on an empty
        // vector is undefined.
        EXPECT_EQ(offersPermessageDeflate(fields), agreed)
            << (fields.empty() ? std::string_view("(none)") : fields.front().value);
    }
}

// Sixteen bytes are five groups of three plus one byte, so a valid key has 20 + 2 characters and
// then two padding signs, 24 in all. Padding must be complete and at the end.
TEST(HandshakeTest, KeyMustBePaddedBase64Of16Bytes) {
    const std::pair<std::string_view, bool> cases[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", true},
        {"AAAAAAAAAAAAAAAAAAAAAA==", true},
        {"", false},
        {"AAAAAAAAAAAAAAAAAAAA", false},      // 15 bytes
        {"AAAAAAAAAAAAAAAAAAAAAAA=", false},  // 17 bytes
        {"dGhlIHNhbXBsZSBub25jZQ", false},    // padding missing
        {"dGhlIHNhbXBsZSBub25jZQ=", false},
        {"dGhlIHNhbXBsZSBub25j!Q==", false},
        {"dGhlIHNhbXBsZSBub25j-_==", false},  // URL alphabet
        {"dGhlIHNhbXBsZSBub2=jZQ==", false},
        {"not base64 at all", false},
    };
    for (const auto& [key, valid] : cases) EXPECT_EQ(validKey(key), valid) << key;
}

// Lengths 0 to 6 cover each remainder modulo 3, and so no padding, one sign and two signs. The
// decoded string is reused between rounds, so base64Decode has to replace its old content rather
// than append.
TEST(HandshakeTest, Base64RoundTrip) {
    std::string decoded;
    for (std::string text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto encoded =
            base64Encode({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
        ASSERT_TRUE(base64Decode(encoded, decoded)) << encoded;
        EXPECT_EQ(decoded, text);
    }
    // The length 5 leaves off the final r, so the input is "fooba". A fixed result also catches an
    // encoder and decoder that agree with each other on a wrong alphabet, which a round trip would
    // miss.
    EXPECT_EQ(base64Encode({reinterpret_cast<const unsigned char*>("foobar"), 5}), "Zm9vYmE=");
}

// The value is the base64 form of a 20-byte SHA-1 digest, hence 28 characters with one padding
// sign. The digest covers the key's text followed by the protocol's fixed GUID, not the decoded
// key.
TEST(HandshakeTest, AcceptValueOfTheSampleHandshake) {
    EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The accept value is inserted as given; "abc=" is no real digest. The empty line ending the
// answer is compared too, since frames start right after it.
TEST(HandshakeTest, SwitchingProtocolsAnswer) {
    EXPECT_EQ(switchingProtocolsAnswer("abc=", false),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: abc=\r\n\r\n");
    // Both no_context_takeover parameters promise that each message is compressed on its own,
    // which the message tests require of deflateMessage.
    EXPECT_EQ(switchingProtocolsAnswer("abc=", true),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: abc=\r\n"
              "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover; "
              "client_no_context_takeover\r\n\r\n");
}

}  // namespace
}  // namespace metricfeed::websocket
