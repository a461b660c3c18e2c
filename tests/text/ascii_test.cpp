#include "text/ascii.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace metricfeed::text {
namespace {

TEST(AsciiTest, EqualFoldIgnoresOnlyAsciiLetterCase) {
    EXPECT_TRUE(equalFold("Content-Length", "content-LENGTH"));
    EXPECT_TRUE(equalFold("", ""));
    EXPECT_FALSE(equalFold("upgrade", "upgrades"));
    EXPECT_FALSE(equalFold("@", "`"));  // 0x40 and 0x60 differ by 32 but are no letters
    EXPECT_FALSE(equalFold("\xc3\xa9", "\xc3\x89"));  // é and É: only ASCII folds
}

// Every byte: the sixteen digits in both letter cases, and nothing next to
// them ('/' ':' '@' 'G' '`' 'g') or beyond ASCII.
TEST(AsciiTest, HexValue) {
    const std::string_view digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
    int expected[256];
    for (int& v : expected) v = -1;
    for (auto set : digits)
        for (std::size_t i = 0; i < set.size(); ++i)
            expected[static_cast<unsigned char>(set[i])] = static_cast<int>(i);
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(hexValue(static_cast<unsigned char>(c)), expected[c]) << "byte " << c;
    static_assert(hexValue('F') == 15 && hexValue('g') == -1);  // usable in constants
}

TEST(AsciiTest, Trimming) {
    EXPECT_EQ(trimSpace(" \t a b \t "), "a b");
    EXPECT_EQ(trimSpace(" \t "), "");
    EXPECT_EQ(trimLeft(" \ta "), "a ");
    EXPECT_EQ(trimSpace("\ra\n"), "\ra\n");  // only spaces and tabs
}

TEST(AsciiTest, Tokens) {
    EXPECT_TRUE(isToken("permessage-deflate"));
    EXPECT_TRUE(isToken("!#$%&'*+-.^_`|~09azAZ"));
    EXPECT_FALSE(isToken(""));
    EXPECT_FALSE(isToken("a b"));
    EXPECT_FALSE(isToken("a;b"));
    EXPECT_FALSE(isToken("\"a\""));
}

// The lenient search of the HTTP layer looks past elements that are no
// tokens; the strict one of the handshake stops at the first of them.
TEST(AsciiTest, TokenLists) {
    struct Case {
        std::string_view list;
        std::string_view token;
        bool lenient;
        bool strict;
    };
    const Case cases[] = {
        {"Upgrade", "upgrade", true, true},
        {"keep-alive, Upgrade", "upgrade", true, true},
        {" keep-alive ,\tUPGRADE\t", "upgrade", true, true},
        {"websocket,", "websocket", true, true},
        {"", "close", false, false},
        {"closed", "close", false, false},
        {", close", "close", true, false},       // empty element first
        {"a b, close", "close", true, false},    // an element with a space
        {"x;y=1, close", "close", true, false},  // a parameter
        {"close;x", "close", false, false},
        {"close, a b", "close", true, true},  // found before the bad element
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasToken(c.list, c.token), c.lenient) << c.list;
        EXPECT_EQ(hasToken(c.list, c.token, Malformed::stop), c.strict) << c.list;
    }
}

TEST(AsciiTest, EndpointText) {
    EXPECT_EQ(endpointText("127.0.0.1", 7777), "127.0.0.1:7777");
    EXPECT_EQ(endpointText("::1", 80), "[::1]:80");
    EXPECT_EQ(endpointText("fe80::1%lo", 0), "[fe80::1%lo]:0");
}

}  // namespace
}  // namespace metricfeed::text
