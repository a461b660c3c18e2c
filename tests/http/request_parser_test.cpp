/*
 * Runs request heads through the two stages of parsing and checks the refusals and the values they
 * yield. HeadScanner finds the end of the head, or an early error, as bytes arrive; parseHead then
 * fills a Request and a HeadInfo from the complete head. The helper parse joins both stages, and
 * most tests are tables of raw text with the expected result. The last two tests drive the scanner
 * alone, for early refusal and for the size limit.
 */
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace metricfeed::http {
namespace {

using E = RequestError;

// Scans the head byte by byte (as if each byte arrived alone) and parses it.
E parse(std::string text, Request& request, HeadInfo& info, std::string& scratch) {
    HeadScanner scanner;
    HeadScanner::Status status = HeadScanner::Status::need_more;
    // The same scanner sees ever longer prefixes of one text: scan takes the start of the text and
    // the total length so far, not just the new byte. The loop stops at the first status other
    // than need_more, so an error is reported at the earliest byte that reveals it.
    for (std::size_t n = 1; n <= text.size() && status == HeadScanner::Status::need_more; ++n)
        status = scanner.scan(text.data(), n);
    if (status == HeadScanner::Status::failed) return scanner.error();
    // A head that never ends also gives E::none, with request and info left untouched, so a text
    // expected to be accepted needs its closing blank line.
    if (status != HeadScanner::Status::complete) return E::none;
    // text is a by-value parameter that dies on return, hence the static storage. The next call
    // overwrites it, so the results of one parse must be checked before another begins.
    static std::string head;  // the request's views point into it
    head = text.substr(0, scanner.length());
    return parseHead(head.data(), head.size(), request, info, scratch);
}

// Keeps only the error; the request, whose views would not outlive the next parse, is dropped
// here.
E outcome(const std::string& text) {
    Request r;
    HeadInfo i;
    std::string s;
    return parse(text, r, i, s);
}

TEST(RequestParser, RefusesMalformedRequestsWithTheRightAnswer) {
    // Neighbouring entries mark where a rule changes. Two equal Content-Length fields pass while 1
    // and 2 conflict, but a second Host is refused even with the same value. Twenty nines exceed
    // the range of a 64-bit integer. An unsupported transfer coding is refused in HTTP/1.1 and
    // accepted in HTTP/1.0. "PRI * HTTP/2.0" passes without a Host only when it has no fields at
    // all. In values, a tab and bytes above 0x7f are allowed, while 0x01, 0x7f and a lone carriage
    // return are not.
    const std::pair<std::string, E> cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", E::none},
        {"GET / HTTP/1.1\nHost: a\n\n", E::none},
        {"GET / HTTP/1.0\r\n\r\n", E::none},
        {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", E::none},
        {"PRI * HTTP/2.0\r\n\r\n", E::none},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", E::none},
        {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", E::none},
        // request line
        {"GET /\r\n\r\n", E::bad_request},
        {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", E::bad_request},
        {"GET / HTTP/1.1 x\r\nHost: a\r\n\r\n", E::bad_request},
        {"G@T / HTTP/1.1\r\nHost: a\r\n\r\n", E::bad_request},
        {" / HTTP/1.1\r\nHost: a\r\n\r\n", E::bad_request},
        {"GET / http/1.1\r\nHost: a\r\n\r\n", E::bad_request},
        {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", E::bad_request},
        {"GET / HTTP/1\r\nHost: a\r\n\r\n", E::bad_request},
        {"GET a HTTP/1.1\r\nHost: a\r\n\r\n", E::bad_request},
        {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", E::bad_request},
        {"\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", E::bad_request},
        // field syntax
        {"GET / HTTP/1.1\r\nHost a\r\n\r\n", E::bad_request},
        {"GET / HTTP/1.1\r\n X: y\r\nHost: a\r\n\r\n", E::bad_request},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", E::bad_request},
        {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", E::bad_request},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", E::bad_request},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", E::bad_request},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", E::bad_request},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n",
         E::bad_request},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         E::bad_request},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n", E::none},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length:  \r\n\r\n", E::none},
        // transfer codings
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", E::unsupported_te},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
         E::unsupported_te},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         E::unsupported_te},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", E::unsupported_te},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n", E::none},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", E::none},
        // versions and hosts
        {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", E::unsupported_version},
        {"GET / HTTP/0.9\r\nHost: a\r\n\r\n", E::unsupported_version},
        {"PRI * HTTP/3.0\r\n\r\n", E::unsupported_version},
        {"GET / HTTP/1.1\r\n\r\n", E::missing_host},
        {"GET / HTTP/1.2\r\n\r\n", E::missing_host},
        {"PRI * HTTP/2.0\r\nX: y\r\n\r\n", E::missing_host},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", E::malformed_host},
        {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", E::malformed_host},
        {"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", E::invalid_header_name},
        {"GET / HTTP/1.1\r\nHost: a\r\nX\"y: x\r\n\r\n", E::invalid_header_name},
        {"GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", E::invalid_header_name},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", E::invalid_header_value},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x7fz\r\n\r\n", E::invalid_header_value},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\rz\r\n\r\n", E::invalid_header_value},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: caf\xc3\xa9\t!\r\n\r\n", E::none},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(outcome(text), want) << text;
}

TEST(RequestParser, FillsTheRequest) {
    Request r;
    HeadInfo i;
    std::string s;
    // X-Long is folded over three lines, and field names come in mixed case to show that lookup
    // ignores it.
    ASSERT_EQ(parse("POST /api/m%65trics?x=1 HTTP/1.1\r\nhost: a\r\nX-Long: one\r\n  two \r\n"
                    "\tthree\r\nContent-Length: 12\r\nEXPECT: 100-continue\r\n"
                    "Connection: keep-alive, Close\r\n\r\n",
                    r, i, s),
              E::none);
    EXPECT_EQ(r.method, "POST");
    // The target keeps its escapes as sent, while the path has %65 decoded to "e" and ends before
    // the question mark.
    EXPECT_EQ(r.target, "/api/m%65trics?x=1");
    EXPECT_EQ(r.path, "/api/metrics");
    EXPECT_EQ(r.query, "x=1");
    EXPECT_EQ(r.versionMajor, 1);
    EXPECT_EQ(r.versionMinor, 1);
    // Each line break, together with the blanks around it, collapses to one space.
    EXPECT_EQ(r.field("X-LONG").value_or("-"), "one two three");
    EXPECT_EQ(r.field("Host").value_or("-"), "a");
    EXPECT_FALSE(r.field("Missing"));
    EXPECT_EQ(i.contentLength, 12);
    EXPECT_FALSE(i.chunked);
    EXPECT_EQ(i.expect, "100-continue");
    // The option is found as the second item of a list and in another case.
    EXPECT_TRUE(i.wantsClose);
}

TEST(RequestParser, DecidesPersistence) {
    struct Case {
        std::string text;
        bool close, keepAlive10, chunked;
    };
    // HTTP/1.1 persists unless told to close; HTTP/1.0 closes unless asked to keep alive. When a
    // 1.0 request names both options both flags are set, so the code that reads them has to let
    // close win. A chunked coding sets chunked even beside a Content-Length.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true, false, false},
        {"GET / HTTP/1.0\r\n\r\n", true, false, false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, true, false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true, true, false},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         false, false, true},
        {"PRI * HTTP/2.0\r\n\r\n", true, false, false},
    };
    for (const auto& c : cases) {
        Request r;
        HeadInfo i;
        std::string s;
        ASSERT_EQ(parse(c.text, r, i, s), E::none) << c.text;
        EXPECT_EQ(i.wantsClose, c.close) << c.text;
        EXPECT_EQ(i.wantsKeepAlive10, c.keepAlive10) << c.text;
        EXPECT_EQ(i.chunked, c.chunked) << c.text;
    }
}

TEST(HeadScanner, RefusesABadLineBeforeTheHeadEnds) {
    HeadScanner scanner;
    // There is no blank line at the end: the scanner must judge each line once it is complete,
    // without waiting for the rest of the head.
    std::string text = "GET / HTTP/1.1\r\nHost: a\r\nno colon here\r\n";
    EXPECT_EQ(scanner.scan(text.data(), text.size()), HeadScanner::Status::failed);
    EXPECT_EQ(scanner.error(), E::bad_request);
}

TEST(HeadScanner, LimitsTheHeadSize) {
    const std::string line = "GET / HTTP/1.1\r\nHost: a\r\n";
    const std::string end = "\r\n";
    // Builds a head of exactly total bytes. The prefix takes 28 and the two line ends 4, so a
    // total of 100 gets 68 filler bytes. A total below 32 would wrap the unsigned subtraction.
    auto withFiller = [&](std::size_t total) {
        const std::string prefix = line + "X: ";
        std::string text = prefix + std::string(total - prefix.size() - 2 - end.size(), 'a');
        return text + "\r\n" + end;
    };
    // The limit is inclusive: a head of exactly kMaxHeadBytes is still accepted.
    for (std::size_t total : {kMaxHeadBytes - 1, kMaxHeadBytes}) {
        std::string text = withFiller(total);
        ASSERT_EQ(text.size(), total);
        HeadScanner scanner;
        EXPECT_EQ(scanner.scan(text.data(), text.size()), HeadScanner::Status::complete) << total;
        EXPECT_EQ(scanner.length(), total);
    }
    std::string text = withFiller(kMaxHeadBytes + 1);
    HeadScanner scanner;
    // This stops two bytes short of the end, just before the blank line, so the scanner is still
    // under the limit and has no reason to fail yet. The second scan holds a complete head, but
    // one byte too long, and size must win over completeness.
    EXPECT_EQ(scanner.scan(text.data(), kMaxHeadBytes - 1), HeadScanner::Status::need_more);
    EXPECT_EQ(scanner.scan(text.data(), text.size()), HeadScanner::Status::failed);
    EXPECT_EQ(scanner.error(), E::too_large);
}

}  // namespace
}  // namespace metricfeed::http
