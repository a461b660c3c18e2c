/*
 * Checks how a text is written as a value in a log line: bare where possible, otherwise in double
 * quotes with escapes. One table of inputs and expected outputs drives a parameterized test, which
 * holds appendText() and needsQuoting() to the same decision for each row. A separate test covers
 * quoteAlways(), which adds quotes even where the text could stand bare.
 */
#include "text/quote.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

namespace metricfeed::text {
namespace {

using namespace std::string_view_literals;

struct TextCase {
    std::string_view name;
    std::string_view input;
    std::string_view written;  // as it appears in a log line
};

// A backslash or DEL alone does not force quotes, but is escaped once something else, such as a
// space, does. Inputs holding a NUL need the sv suffix, as a plain literal would end at the NUL.
const TextCase kTextCases[] = {
    {"plain", "abc", "abc"},
    {"empty", "", R"("")"},
    {"space", "a b", R"("a b")"},
    {"equals", "a=b", R"("a=b")"},
    {"double quote", "a\"b", R"("a\"b")"},
    {"bare backslash", R"(C:\dir)", R"(C:\dir)"},
    {"backslash when quoted", "a b\\", R"("a b\\")"},
    {"bare DEL", "a\x7f", "a\x7f"},
    {"DEL when quoted", "a b\x7f", R"("a b\x7f")"},
    {"line feed", "a\nb", R"("a\nb")"},
    {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"other controls", "\x01\x1f"sv, R"("\x01\x1f")"},
    {"NUL", "a\0b"sv, R"("a\x00b")"},
    {"non-ASCII letters", "h\xc3\xa9llo\xe6\x97\xa5", "h\xc3\xa9llo\xe6\x97\xa5"},
    {"letters kept when quoted", "\xc3\xa9 b", "\"\xc3\xa9 b\""},
    {"combining mark", "e\xcc\x81", "e\xcc\x81"},
    {"symbol above the BMP", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"invalid byte", "a\xff", R"("a\xff")"},
    {"truncated sequence", "a\xc3", R"("a\xc3")"},
    {"broken then valid", "\xe2\x82\xe2\x82\xac", "\"\\xe2\\x82\xe2\x82\xac\""},
    {"overlong", "\xc0\x80", R"("\xc0\x80")"},
    {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
    {"replacement char kept raw", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    {"no-break space", "a\xc2\xa0", R"("a\u00a0")"},
    {"next line control", "\xc2\x85", R"("\u0085")"},
    {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
    {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
    {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
    {"private use", "\xee\x80\x80", R"("\ue000")"},
    {"format char above the BMP", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
    {"unassigned", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
};

class TextQuoting : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextQuoting, WritesBareOrQuotedWithEscapes) {
    const TextCase& c = GetParam();
    // Starting from a filled string shows that appendText() adds to it and keeps what was there.
    std::string out = "k=";
    appendText(out, c.input);
    EXPECT_EQ(out, "k=" + std::string(c.written));
    // The expected text itself tells whether quotes are due: no bare row starts with a double
    // quote.
    EXPECT_EQ(needsQuoting(c.input), c.written.front() == '"');
}

INSTANTIATE_TEST_SUITE_P(Cases, TextQuoting, ::testing::ValuesIn(kTextCases), [](const auto& p) {
    std::string n(p.param.name);
    // GoogleTest allows only letters, digits and underscores here, so "double quote" becomes
    // double_quote. Row names must stay distinct after this.
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST(QuoteAlways, QuotesEvenBareTexts) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"abc", R"("abc")"},
        {"", R"("")"},
        {R"(a\b)", R"("a\\b")"},
        {"a\x7f", R"("a\x7f")"},
        {"\xc3\xa9\n\xff", "\"\xc3\xa9\\n\\xff\""},
    };
    for (const auto& [input, quoted] : cases) EXPECT_EQ(quoteAlways(input), quoted) << input;
}

}  // namespace
}  // namespace metricfeed::text
