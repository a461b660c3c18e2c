/*
 * Table tests for the helpers that handle a request target: split the raw target into path and
 * query, decode percent escapes, resolve path segments, and write a redirect in header and HTML
 * form. Each test calls one helper on literal input and compares its output, so no state passes
 * between tests. The helpers fill caller-owned outputs, and the parsing and decoding ones return
 * false for malformed input.
 */
#include "http/uri.hpp"

#include <gtest/gtest.h>

namespace metricfeed::http {
namespace {

TEST(CleanPath, ResolvesSegmentsAndKeepsTrailingSlash) {
    // A ".." at the root stays there, so "/a/../../b" becomes "/b". Segments that merely contain
    // dots, such as ".b" or "...", are ordinary names.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a", "/a"},
        {"//api/metrics", "/api/metrics"},
        {"/api//metrics", "/api/metrics"},
        {"/api/metrics/", "/api/metrics/"},
        {"/api/metrics//", "/api/metrics/"},
        {"/api/metrics/./live", "/api/metrics/live"},
        {"/api/./", "/api/"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/a/../../b", "/b"},
        {"/..", "/"},
        {"/../", "/"},
        {"/.", "/"},
        {"/a/.b/..c/...", "/a/.b/..c/..."},
    };
    // Shared by all rows, so a cleanPath that appended instead of replacing would fail on the
    // second row.
    std::string out;
    for (const auto& [in, want] : cases) {
        cleanPath(in, out);
        EXPECT_EQ(out, want) << "path " << in;
    }
}

TEST(ParseTarget, SplitsFormsAndRefusesBadOnes) {
    struct Case {
        std::string_view target;
        bool connect;
        bool ok;
        std::string_view path, query;
    };
    // The first '?' splits, so "/a?b?c" yields query "b?c", while '#' stays in the path. Escapes
    // are checked but left encoded in rawPath.
    const Case cases[] = {
        {"/api/metrics?x=1", false, true, "/api/metrics", "x=1"},
        {"/a?b?c", false, true, "/a", "b?c"},
        {"/a#frag", false, true, "/a#frag", ""},
        {"*", false, true, "*", ""},
        {"http://example.com/api/metrics?x", false, true, "/api/metrics", "x"},
        {"http://example.com", false, true, "", ""},
        {"http://user@host:80/p", false, true, "/p", ""},
        {"http://host:8x/p", false, false, "", ""},
        {"mailto:someone", false, true, "", ""},
        {"example.com:443", true, true, "", ""},
        {"/x", true, true, "/x", ""},
        {"example.com:443", false, true, "", ""},  // scheme "example.com", opaque
        {"api/metrics", false, false, "", ""},
        {":x", false, false, "", ""},
        {"", false, false, "", ""},
        {"/a%zz", false, false, "", ""},
        {"/a%4", false, false, "", ""},
        {"/a\x01", false, false, "", ""},
        {"/a\x7f", false, false, "", ""},
        {"/%41%2f", false, true, "/%41%2f", ""},
    };
    for (const auto& c : cases) {
        Target t;
        ASSERT_EQ(parseTarget(c.target, c.connect, t), c.ok) << c.target;
        if (!c.ok) continue;
        EXPECT_EQ(t.rawPath, c.path) << c.target;
        EXPECT_EQ(t.query, c.query) << c.target;
    }
}

TEST(DecodePath, DecodesEscapesOnlyWhenPresent) {
    std::string scratch;
    std::string_view out;
    ASSERT_TRUE(decodePath("/api/metrics", scratch, out));
    EXPECT_EQ(out, "/api/metrics");
    // Without an escape the scratch buffer stays untouched, so the result cannot be a view into
    // it.
    EXPECT_TRUE(scratch.empty());
    ASSERT_TRUE(decodePath("/api%2Fm%65trics%20x", scratch, out));
    EXPECT_EQ(out, "/api/metrics x");
    EXPECT_FALSE(decodePath("/a%", scratch, out));
    EXPECT_FALSE(decodePath("/a%g0", scratch, out));
}

TEST(RedirectTarget, EscapesPathQueryAndHtml) {
    struct Case {
        std::string_view path, query, location, link;
    };
    // The two outputs differ in the query: location percent-encodes non-ASCII bytes in lowercase
    // hex, while link keeps them raw and escapes HTML characters. A '?' inside the path becomes
    // %3F, so it cannot start a query.
    const Case cases[] = {
        {"/api/metrics", "", "/api/metrics", "/api/metrics"},
        {"/api/metrics/live", "x=1", "/api/metrics/live?x=1", "/api/metrics/live?x=1"},
        {"/a b", "", "/a%20b", "/a%20b"},
        {"/caf\xc3\xa9", "", "/caf%C3%A9", "/caf%C3%A9"},
        {"/a?b", "", "/a%3Fb", "/a%3Fb"},
        {"/x", "q=\xc3\xa9", "/x?q=%c3%a9", "/x?q=\xc3\xa9"},
        {"/x", "a=<b>&c='\"", "/x?a=<b>&c='\"", "/x?a=&lt;b&gt;&amp;c=&#39;&#34;"},
        {"/$&+,:;=@-_.~", "", "/$&+,:;=@-_.~", "/$&amp;+,:;=@-_.~"},
    };
    for (const auto& c : cases) {
        std::string location, link;
        redirectTarget(c.path, c.query, location, link);
        EXPECT_EQ(location, c.location) << c.path;
        EXPECT_EQ(link, c.link) << c.path;
    }
}

}  // namespace
}  // namespace metricfeed::http
