#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace metricfeed::text::utf8 {
namespace {

TEST(Utf8Test, Validation) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac \xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
        {"a\x80z", false},
    };
    for (const auto& [text, isValid] : cases) EXPECT_EQ(valid(text), isValid) << text;
}

// decode() and append() agree at the edges of each sequence length, and
// decode() takes exactly the one sequence at the front.
TEST(Utf8Test, DecodeAndAppendRoundTrip) {
    for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu, 0xFFFFu,
                        0x10000u, 0x10FFFFu}) {
        std::string bytes;
        append(bytes, cp);
        char32_t back = 0;
        EXPECT_EQ(decode(bytes + "z", back), bytes.size()) << static_cast<unsigned>(cp);
        EXPECT_EQ(back, cp) << static_cast<unsigned>(cp);
    }
    char32_t cp = 0;
    EXPECT_EQ(decode("\xe2\x82", cp), 0u);  // cut short
    EXPECT_EQ(decode("", cp), 0u);
}

}  // namespace
}  // namespace metricfeed::text::utf8
