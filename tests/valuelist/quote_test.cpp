/*
 * Checks quotedText against a table of exact results: short escapes, control bytes, bytes that are
 * not UTF-8, and characters kept as they are or escaped by code point.
 */
#include "valuelist/quote.hpp"

#include <gtest/gtest.h>

namespace metricfeed::valuelist {
namespace {

TEST(ValuelistQuote, EscapesLikePercentQ) {
    // The NUL case passes its length, 3, because the string would otherwise end at its first byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"Gauge", R"("Gauge")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
        {"\xff\xc3", R"("\xff\xc3")"},
        {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"\xC2\xA0\xE2\x80\xA8\xC2\x85", R"("\u00a0\u2028\u0085")"},
        {"\xEF\xBB\xBF", R"("\ufeff")"},
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quotedText(in), out) << in;
}

}  // namespace
}  // namespace metricfeed::valuelist
