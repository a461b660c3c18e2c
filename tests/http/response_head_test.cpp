/*
 * Checks the status line and fields that writeAnswerHead produces, the content type guessed from a
 * body, and the form of the Date value. Each framing case sets header fields, a status, the
 * buffered body and facts about the request, then compares the whole head byte for byte. The state
 * object carries the status in and the decisions on chunking and closing out, and those are
 * compared as well. Since the time varies, a well-formed date is first replaced by a fixed letter.
 */
#include "http/response_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace metricfeed::http {
namespace {

// True for "Sun, 06 Nov 1994 08:49:37 GMT".
bool isImfFixdate(std::string_view s) {
    // Letters and zeros stand for classes of characters, everything else for itself. Only the
    // shape is tested, so a day of 99 would pass.
    const std::string_view shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
    // The length test must come first, as substr throws when the string is shorter than 25.
    if (s.size() != shape.size() || s.substr(25) != " GMT") return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = s[i], want = shape[i];
        if (want == 'A' && !(c >= 'A' && c <= 'Z')) return false;
        if (want == 'a' && !(c >= 'a' && c <= 'z')) return false;
        if (want == '0' && !(c >= '0' && c <= '9')) return false;
        if (want != 'A' && want != 'a' && want != '0' && i < 25 && c != want) return false;
    }
    return true;
}

// Replaces the value of a well-formed Date field with D.
std::string maskDate(std::string head) {
    // The searched text is 8 bytes long, so the value starts at p + 8. A malformed date is left in
    // place and makes the comparison fail, and a handler's own "yesterday" survives for the same
    // reason.
    const std::size_t p = head.find("\r\nDate: ");
    if (p != std::string::npos && isImfFixdate(std::string_view(head).substr(p + 8, 29)))
        head.replace(p + 8, 29, "D");
    return head;
}

// One answer to frame. The last two members default to false, so rows spell them out only for
// answers that are chunked or end the connection.
struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string body;
    AnswerFacts facts;
    std::string head;
    bool chunking = false;
    bool close = false;
};

// The baseline is an HTTP/1.1 request whose handler has finished. The flags are given by position,
// so a change in the order of the members of AnswerFacts would change their meaning here without a
// compile error.
AnswerFacts done11() { return {true, false, false, false, true, false}; }

TEST(AnswerHead, FramesAnswers) {
    AnswerFacts head11 = done11();
    head11.isHead = true;
    AnswerFacts running = done11();
    // While the handler still runs, the body held so far may not be all of it, so its size can't
    // serve as Content-Length.
    running.handlerDone = false;
    AnswerFacts v10 = done11();
    v10.is11 = false;
    v10.wantsClose = true;
    AnswerFacts keep10 = done11();
    keep10.is11 = false;
    keep10.wantsKeepAlive10 = true;
    AnswerFacts keep10Running = keep10;
    keep10Running.handlerDone = false;
    AnswerFacts close11 = done11();
    close11.wantsClose = true;
    AnswerFacts tooBig = done11();
    tooBig.bodyTooBig = true;
    const std::vector<std::pair<std::string, std::string>> plain = {
        {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};

    // A finished handler gets a computed length: "404 page not found" and its newline are 19
    // bytes. An unfinished one without a declared length gets chunks in HTTP/1.1 and a closing
    // connection in 1.0, even if keep-alive was asked for. A 204 loses its Content-Length and a
    // 304 its Content-Type. The handler's fields come first, sorted by normalised name, and the
    // added ones follow. In the line-break case CR and LF each turn into a space and the outer
    // blanks go, giving "a  b".
    const Case cases[] = {
        {"404", plain, 404, "404 page not found\n", done11(),
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 19\r\n\r\n"},
        {"empty", {}, 200, "", done11(), "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"sniffed",
         {},
         200,
         "OK",
         done11(),
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n"},
        {"head without body", {}, 200, "", head11, "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n"},
        {"head with body", plain, 400, std::string(24, 'x'), head11,
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 24\r\n\r\n"},
        {"no content",
         {{"Content-Length", "5"}},
         204,
         "",
         done11(),
         "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"},
        {"not modified",
         {{"Content-Type", "text/html"}, {"Etag", "x"}},
         304,
         "",
         done11(),
         "HTTP/1.1 304 Not Modified\r\nEtag: x\r\nDate: D\r\n\r\n"},
        {"1.0",
         {},
         200,
         "",
         v10,
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
         false,
         true},
        {"1.0 keep-alive",
         {},
         404,
         "x",
         keep10,
         "HTTP/1.0 404 Not Found\r\nDate: D\r\nContent-Length: 1\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n"},
        {"1.0 keep-alive unframed",
         {},
         200,
         "x",
         keep10Running,
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
         false,
         true},
        {"1.0 keep-alive declared",
         {{"Content-Length", "9"}},
         200,
         "x",
         keep10Running,
         "HTTP/1.0 200 OK\r\nContent-Length: 9\r\nDate: D\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n"},
        {"chunked",
         {},
         200,
         "<html><body>",
         running,
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         true},
        {"client closes",
         {},
         200,
         "",
         close11,
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         false,
         true},
        {"body too big",
         {{"Connection", "keep-alive"}},
         200,
         "",
         tooBig,
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         false,
         true},
        {"handler closes",
         {{"connection", "close"}},
         400,
         "",
         done11(),
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
         false,
         true},
        {"names",
         {{"x-b", "1"}, {"sec-webSOCKET-version", "13"}, {"A-c", "2"}, {"x-b", "3"}},
         200,
         "",
         done11(),
         "HTTP/1.1 200 OK\r\nA-C: 2\r\nSec-Websocket-Version: 13\r\nX-B: 3\r\nDate: D\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"own date",
         {{"Date", "yesterday"}},
         200,
         "",
         done11(),
         "HTTP/1.1 200 OK\r\nDate: yesterday\r\nContent-Length: 0\r\n\r\n"},
        {"bad length",
         {{"Content-Length", "x"}},
         200,
         "",
         done11(),
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"unknown status",
         {},
         299,
         "",
         done11(),
         "HTTP/1.1 299 status code 299\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"value line breaks",
         {{"X", " a\r\nb "}, {"Bad Name", "x"}},
         200,
         "",
         done11(),
         "HTTP/1.1 200 OK\r\nX: a  b\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"identity",
         {{"Transfer-Encoding", "identity"}},
         200,
         "abc",
         running,
         "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\n\r\n",
         false,
         true},
    };
    for (const auto& c : cases) {
        ResponseHeaders headers;
        // set replaces an earlier value under the same name, which is why the second x-b leaves
        // only 3.
        for (const auto& [n, v] : c.fields) headers.set(n, v);
        AnswerState state;
        state.status = c.status;
        std::string out;
        writeAnswerHead(out, headers, c.facts, state, c.body);
        EXPECT_EQ(maskDate(out), c.head) << c.name;
        EXPECT_EQ(state.chunking, c.chunking) << c.name;
        EXPECT_EQ(state.closeAfter, c.close) << c.name;
    }
}

TEST(Sniff, TellsTextHtmlAndBinary) {
    // "<a" counts as HTML only when the tag name ends there, so "<a href" matches and "<ab" does
    // not. Of the control bytes, 0x1b is still text while 0x1a and NUL mean binary. The NUL case
    // passes its length explicitly, because a plain literal would be cut at the NUL.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"OK", "text/plain; charset=utf-8"},
        {"Failed to parse metrics\n", "text/plain; charset=utf-8"},
        {"caf\xc3\xa9", "text/plain; charset=utf-8"},
        {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
        {"<a href=\"/x\">Moved Permanently</a>.\n\n", "text/html; charset=utf-8"},
        {"<ab", "text/plain; charset=utf-8"},
        {"<?xml version", "text/xml; charset=utf-8"},
        {"%PDF-1.4", "application/pdf"},
        {"\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
        {std::string_view("a\0b", 3), "application/octet-stream"},
        {"\x1b[0m", "text/plain; charset=utf-8"},
        {"\x1ax", "application/octet-stream"},
    };
    for (const auto& [body, type] : cases) EXPECT_EQ(sniffContentType(body), type) << body;
    // The control byte sits at index 512, just past the part of the body that is examined, so it
    // must not change the verdict.
    EXPECT_EQ(sniffContentType(std::string(512, 'a') + '\x01'), "text/plain; charset=utf-8");
}

TEST(HttpDate, IsAnImfFixdate) {
    EXPECT_TRUE(isImfFixdate(httpDate())) << httpDate();
    // A one-digit day makes the string 28 bytes long; this proves that the checker itself can say
    // no.
    EXPECT_FALSE(isImfFixdate("Sun, 6 Nov 1994 08:49:37 GMT"));
}

}  // namespace
}  // namespace metricfeed::http
