// The layer served in-process on an ephemeral loopback port, with handlers
// that exercise the body stream, the writer, takeover and faults.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/workers.hpp"
#include "log/logger.hpp"

namespace metricfeed::http {
namespace {

// Collects the whole body before writing anything, so a read error can still change the status to
// 400. An empty piece without an error marks the end of the body; ec is tested first, so that a
// broken body is not mistaken for a complete one.
asio::awaitable<void> echo(ResponseWriter& w, const Request& r) {
    std::string body;
    while (true) {
        std::error_code ec;
        std::string_view piece = co_await r.body->read(ec);
        if (ec) {
            w.setStatus(400);
            co_await w.write("error: " + ec.message());
            co_return;
        }
        if (piece.empty()) break;
        body += piece;
    }
    co_await w.write(body);
}

// Neither reads nor writes, which leaves the default 200 answer and the fate of an unread body to
// the server.
asio::awaitable<void> ignore(ResponseWriter&, const Request&) { co_return; }

// Echoes the parsed parts of the request. With an empty query two spaces follow the question mark,
// as in "GET /a/b ?  1.1 none".
asio::awaitable<void> describe(ResponseWriter& w, const Request& r) {
    co_await w.write(std::string(r.method) + " " + std::string(r.path) + " ? " +
                     std::string(r.query) + " " + std::to_string(r.versionMajor) + "." +
                     std::to_string(r.versionMinor) + " " +
                     std::string(r.field("x-test").value_or("none")));
}

// The query is the body size. It goes out in writes of at most 1000 bytes, so 2048 becomes 1000,
// 1000 and 48, and the answer can outgrow the writer's buffer between writes.
asio::awaitable<void> big(ResponseWriter& w, const Request& r) {
    const std::size_t n = std::stoul(std::string(r.query));
    for (std::size_t i = 0; i < n; i += 1000)
        co_await w.write(std::string(std::min<std::size_t>(1000, n - i), 'x'));
}

// Promises 10 bytes and delivers 5, leaving the client waiting for bytes that don't come unless
// the connection is closed.
asio::awaitable<void> shortBody(ResponseWriter& w, const Request&) {
    w.setHeader("Content-Length", "10");
    co_await w.write("12345");
}

// After the takeover the handler writes to the socket directly, without an HTTP head. pending
// holds bytes that arrived behind the request and were already read; without it they would be lost
// to the new owner. Either throw would show up as a missing or wrong reply.
asio::awaitable<void> take(ResponseWriter& w, const Request& r) {
    std::error_code ec;
    auto taken = w.takeover(ec);
    if (!taken) throw std::runtime_error("no takeover");
    std::string reply = "taken " + std::string(r.path) + " [" + taken->pending + "]";
    co_await asio::async_write(taken->socket, asio::buffer(reply), asio::use_awaitable);
    // Taking it twice fails.
    auto again = w.takeover(ec);
    if (again || !ec) throw std::runtime_error("taken twice");
}

// The context of the server's first worker, where gathered routes are served.
asio::io_context* firstContext = nullptr;

// Answers which worker ran it ("first" or "other") and the body's length.
asio::awaitable<void> where(ResponseWriter& w, const Request& r) {
    std::size_t length = 0;
    while (true) {
        std::error_code ec;
        const std::string_view piece = co_await r.body->read(ec);
        if (ec || piece.empty()) break;
        length += piece.size();
    }
    // Asked only after the body has been read, so the answer names the worker the handler runs on
    // once its reads have resumed it.
    const bool first = firstContext->get_executor().running_in_this_thread();
    co_await w.write((first ? "first " : "other ") + std::to_string(length));
}

// The write before the throw is small enough to stay buffered, so the client should see no part of
// the answer.
asio::awaitable<void> fail(ResponseWriter& w, const Request&) {
    co_await w.write("partial");
    throw std::runtime_error("boom");
}

// One server with two workers runs for the whole suite, on a thread of its own, and each test
// talks to it as a client over real sockets. All state is static because the suite shares it, so
// log lines and the worker that is next in turn carry over from one test to the next.
class ServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(pipe(logPipe_), 0);
        // Only the read end is non-blocking: logged() can then drain the pipe and stop when it is
        // empty instead of waiting for more.
        fcntl(logPipe_[0], F_SETFL, O_NONBLOCK);
        logger_ = new log::Logger(log::Level::info, logPipe_[1]);
        log::install(logger_);
        router_.add("/echo", echo);
        router_.add("/ignore", ignore);
        router_.add("/a/b", describe);
        router_.add("/big", big);
        router_.add("/short", shortBody);
        router_.add("/take", take);
        router_.add("/fail", fail);
        router_.add("/where", where);
        // The same handler as /where, placed differently, so any difference in the answers comes
        // from the placement.
        router_.add("/gathered", where, Placement::gathered);
        server_ = new Server(router_, 2);
        // Set before the server thread starts, so the handlers can read it without a lock.
        firstContext = &server_->workers().context(0);
        // Port 0 lets the system choose a free one, and the chosen number is read back below.
        // listen reports success as an empty string.
        ASSERT_EQ(server_->listen("127.0.0.1:0"), "");
        port_ = server_->localEndpoint().port();
        thread_ = std::thread([] { server_->run(); });
    }
    static void TearDownTestSuite() {
        // The order matters: the loop has to stop before the join can return, the server goes only
        // once its thread has ended, and the logger is uninstalled before it is deleted. The pipe
        // it writes to closes last.
        server_->stop();
        thread_.join();
        delete server_;
        log::install(nullptr);
        delete logger_;
        close(logPipe_[0]);
        close(logPipe_[1]);
    }

    static int connectClient() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // A receive gives up after 10 seconds, so a server that never answers fails a test instead
        // of hanging the run.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    }
    static void sendAll(int fd, std::string_view data) {
        // send may take only part of the data. MSG_NOSIGNAL turns a write to a closed connection
        // into an error return, where SIGPIPE would end the test process. A failed assertion
        // leaves only this helper; the caller goes on.
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads until the server closes the connection.
    static std::string readAll(int fd) {
        std::string out;
        char buf[65536];
        while (true) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // A close, an error and the receive timeout all end here, so callers have to compare
            // the content to tell them apart.
            if (n <= 0) return out;
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // For connections that stay open, where reading to the end would wait for the timeout. It
    // never takes more than want bytes, so a following answer stays in the socket, and it returns
    // fewer if the connection ends first.
    static std::string readSome(int fd, std::size_t want) {
        std::string out;
        char buf[4096];
        while (out.size() < want) {
            ssize_t n = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Sends request, half-closes, and returns everything answered, Dates masked.
    static std::string exchange(std::string_view request) {
        int fd = connectClient();
        sendAll(fd, request);
        // The half-close tells the server that no further request will come, while answers can
        // still be received. Without it, readAll would wait on a persistent connection.
        shutdown(fd, SHUT_WR);
        std::string out = readAll(fd);
        close(fd);
        return mask(out);
    }
    // "Date: " is 6 bytes and its value 29, so the search resumes 35 bytes after each match. Every
    // masked answer is therefore 28 bytes shorter than on the wire, which is why callers of
    // readSome add 28 to the expected size.
    static std::string mask(const std::string& s) {
        std::string out;
        std::size_t from = 0;
        for (std::size_t p = 0; (p = s.find("Date: ", from)) != std::string::npos; from = p + 35)
            out.append(s, from, p + 6 - from).append("D");
        return out.append(s, from);
    }
    // Empties the pipe, so a call whose result is ignored discards what earlier tests have logged.
    static std::string logged() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(logPipe_[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

    static inline Router router_;
    static inline Server* server_ = nullptr;
    static inline log::Logger* logger_ = nullptr;
    static inline std::thread thread_;
    static inline unsigned short port_ = 0;
    static inline int logPipe_[2];
};

// The full expected HTTP/1.1 answer for a short body, with the date masked. An empty body has
// Content-Length: 0 and no Content-Type, since there is nothing to guess a type from.
std::string ok(std::string_view body, std::string_view type = "text/plain; charset=utf-8") {
    return "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           (body.empty() ? "" : "Content-Type: " + std::string(type) + "\r\n") + "\r\n" +
           std::string(body);
}

TEST_F(ServerTest, RoutesTheDecodedPathExactly) {
    // Any method reaches the handler. %2F is decoded before the route is looked up, so /a%2Fb
    // matches /a/b, and the host of an absolute target plays no part in the match.
    const std::pair<std::string, std::string> cases[] = {
        {"GET /a/b HTTP/1.1", ok("GET /a/b ?  1.1 none")},
        {"DELETE /a/b?x=1&y HTTP/1.1", ok("DELETE /a/b ? x=1&y 1.1 none")},
        {"PATCH /a%2Fb HTTP/1.1", ok("PATCH /a/b ?  1.1 none")},
        {"GET http://elsewhere/a/b?q HTTP/1.1", ok("GET /a/b ? q 1.1 none")},
        {"CONNECT /a/b HTTP/1.1", ok("CONNECT /a/b ?  1.1 none")},
    };
    for (const auto& [line, answer] : cases)
        EXPECT_EQ(exchange(line + "\r\nHost: h\r\n\r\n"), answer) << line;
    EXPECT_EQ(exchange("GET /a/b HTTP/1.0\r\nX-Test: yes\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 19\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\nGET /a/b ?  1.0 yes");
    // A trailing slash, other letter case or a mere prefix of a route is not a match. Only the
    // status line is compared: 22 characters.
    for (const char* line :
         {"GET /a/b/ HTTP/1.1", "GET /A/B HTTP/1.1", "GET /a HTTP/1.1", "CONNECT a:1 HTTP/1.1"}) {
        const std::string got = exchange(std::string(line) + "\r\nHost: h\r\n\r\n");
        EXPECT_EQ(got.substr(0, 22), "HTTP/1.1 404 Not Found") << line;
    }
}

TEST_F(ServerTest, StreamsBodiesAndKeepsTheConnection) {
    // Far more than the writer buffers, so this answer has to come back chunked, unlike the three
    // small ones before it.
    const std::string big(100000, 'b');
    const std::string requests =
        "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
        "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\nhe\r\n3;x=y\r\nllo\r\n0\r\nTrailer: t\r\n\r\n"
        "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc"
        "PUT /echo HTTP/1.1\r\nHost: a\r\nContent-Length: " +
        std::to_string(big.size()) + "\r\n\r\n" + big;
    const std::string bigAnswer =
        "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n";
    // All four requests go out on one connection. Each answer is right only if the body before it
    // was consumed exactly, including the chunk extension and the trailer. The third body arrives
    // with its head, yet the interim 100 answer is still expected.
    std::string got = exchange(requests);
    const std::string small =
        ok("hello") + ok("hello") + "HTTP/1.1 100 Continue\r\n\r\n" + ok("abc");
    ASSERT_EQ(got.substr(0, small.size()), small);
    EXPECT_EQ(got.substr(small.size(), bigAnswer.size()), bigAnswer);
    // Whatever the chunk sizes, the chunks carry the body.
    std::string rest = got.substr(small.size() + bigAnswer.size()), body;
    while (true) {
        std::size_t nl = rest.find("\r\n");
        ASSERT_NE(nl, std::string::npos);
        // Chunk sizes are hexadecimal; reading one as decimal would misplace every later boundary.
        std::size_t n = std::stoul(rest.substr(0, nl), nullptr, 16);
        if (n == 0) {
            EXPECT_EQ(rest.substr(nl), "\r\n\r\n");
            break;
        }
        body += rest.substr(nl + 2, n);
        ASSERT_EQ(rest.substr(nl + 2 + n, 2), "\r\n");
        // Removes the size digits, two line ends and the data. For "3\r\nabc\r\n", nl is 1 and n
        // is 3, so all 8 bytes go.
        rest.erase(0, nl + 4 + n);
    }
    EXPECT_EQ(body, big);
}

TEST_F(ServerTest, ReportsBodyFailuresToTheHandler) {
    // The first chunk in the first two cases is good or nearly so, and the failure comes after
    // data has been delivered. In the last case the client's half-close cuts a chunk of 5 after 2
    // bytes. Once framing is lost the next request can't be found, hence the Connection: close
    // expected below.
    const std::pair<std::string, std::string> cases[] = {
        {"2\r\nab\r\nzz\r\n", "error: invalid byte in chunk length"},
        {"2\r\nabX\r\n", "error: malformed chunked encoding"},
        {"5\r\nab", "error: unexpected EOF"},
    };
    for (const auto& [chunks, answer] : cases) {
        std::string got = exchange(
            "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
        EXPECT_NE(got.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos) << chunks;
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << chunks;
        EXPECT_EQ(got.substr(got.size() - answer.size()), answer) << chunks;
    }
}

TEST_F(ServerTest, SendsContinueOnlyWhenTheBodyIsRead) {
    int fd = connectClient();
    sendAll(fd,
            "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-Continue\r\n\r\n");
    // The interim answer is exactly 25 bytes. The body is sent only after it has arrived, so the
    // handler's read must have caused it, not the arrival of data.
    EXPECT_EQ(readSome(fd, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    sendAll(fd, "data");
    EXPECT_EQ(mask(readSome(fd, ok("data").size() + 28)), ok("data"));
    close(fd);
    // A handler that never reads: no interim answer, and the connection closes.
    EXPECT_EQ(exchange("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n"
                       "Expect: 100-continue\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(ServerTest, ThrowsAwayUnreadBodiesUpToALimit) {
    const std::string next = "GET /ignore HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    // The same text serves two purposes. In the first check it answers the follow-up request,
    // which asks for the close; in the other two it answers the POST itself, and the follow-up
    // gets no answer.
    const std::string closed =
        "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // A declared body of 262143 bytes, one below 256 KiB, is read and dropped so that the
    // connection can go on. With one byte more the server closes instead.
    EXPECT_EQ(exchange("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 262143\r\n\r\n" +
                       std::string(262143, 'x') + next),
              ok("") + closed);
    EXPECT_EQ(exchange("POST /ignore HTTP/1.1\r\nHost: a\r\nContent-Length: 262144\r\n\r\n" +
                       std::string(262144, 'x') + next),
              closed);
    std::string chunks;
    // 3e8 is 1000 in hexadecimal, so the chunks carry 300000 bytes. With no declared length, the
    // server can find out only while reading that the body is over the limit.
    for (int i = 0; i < 300; ++i) chunks += "3e8\r\n" + std::string(1000, 'y') + "\r\n";
    EXPECT_EQ(exchange("POST /ignore HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       chunks + "0\r\n\r\n" + next),
              closed);
}

TEST_F(ServerTest, FramesLongAndShortAnswers) {
    // Beyond what the writer can hold, so the length is unknown when the head goes out. HTTP/1.0
    // has no chunks, and the end of the connection marks the end of the body.
    const std::string body(5000, 'x');
    EXPECT_EQ(
        exchange("GET /big?5000 HTTP/1.0\r\n\r\n"),
        "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body);
    EXPECT_EQ(exchange("HEAD /big?5000 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n");
    // 2048 bytes still fit the buffer whole, so the answer gets a Content-Length even though the
    // handler made three writes.
    EXPECT_EQ(exchange("GET /big?2048 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2048\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\n" +
                  std::string(2048, 'x'));
    // Fewer bytes than declared: the connection cannot carry another request.
    EXPECT_EQ(
        exchange("GET /short HTTP/1.1\r\nHost: a\r\n\r\nGET /ignore HTTP/1.1\r\nHost: a\r\n\r\n"),
        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: D\r\nContent-Type: text/plain; "
        "charset=utf-8\r\n\r\n12345");
}

TEST_F(ServerTest, HandsTheConnectionOverWithPendingBytes) {
    // "early" travels in the same send as the request, so the server may already have read it when
    // the handler takes over.
    EXPECT_EQ(exchange("GET /take HTTP/1.1\r\nHost: a\r\n\r\nearly"), "taken /take [early]");
    EXPECT_EQ(exchange("GET /take HTTP/1.1\r\nHost: a\r\n\r\n"), "taken /take []");
}

TEST_F(ServerTest, AFailingHandlerEndsOnlyItsConnection) {
    // Discards earlier log lines, so that the search below finds only what this test caused.
    logged();
    // Not even a status line arrives: the buffered "partial" is dropped with the connection. The
    // next request shows that the server itself goes on.
    EXPECT_EQ(exchange("GET /fail HTTP/1.1\r\nHost: a\r\n\r\n"), "");
    EXPECT_EQ(exchange("GET /ignore HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const std::string log = logged();
    EXPECT_NE(log.find("level=INFO msg=\"http: panic serving 127.0.0.1:"), std::string::npos)
        << log;
    EXPECT_NE(log.find(": boom\""), std::string::npos) << log;
}

// A gathered route runs on the first worker whichever worker the connection
// was dealt to, and the connection stays there; what was received before the
// move (part of a large body, the requests pipelined after it) is kept.
TEST_F(ServerTest, GatheredRoutesMoveTheConnectionToTheFirstWorker) {
    const std::string requests =
        "GET /where HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /gathered HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" +
        std::string(300000, 'g') +
        "GET /where HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /gathered HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n";
    const std::string after = ok("first 300000") + ok("first 0") + ok("first 3");
    // Connections are dealt to the two workers in turn.
    int moved = 0;
    // Four connections dealt in turn to two workers always split two and two, whichever worker was
    // next when the test began.
    for (int i = 0; i < 4; ++i) {
        const std::string got = exchange(requests);
        // The first /where shows the worker the connection was dealt to. The later answers must
        // all say "first", including the last /where, which isn't gathered itself.
        if (got == ok("other 0") + after) {
            ++moved;
        } else {
            EXPECT_EQ(got, ok("first 0") + after);
        }
    }
    EXPECT_EQ(moved, 2);
}

TEST_F(ServerTest, AnswersPipelinedRequestsAsIfSentOneByOne) {
    // The layer's own answers, answers after a request body, and handler
    // answers, mixed on one connection.
    const std::string longPath = "/x/../" + std::string(3000, 'p');
    const std::string requests[] = {
        "GET /nowhere HTTP/1.1\r\nHost: a\r\n\r\n",
        "HEAD /nowhere HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /a/./b?q HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET " + longPath + " HTTP/1.1\r\nHost: a\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
        "POST /nowhere HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
        "POST /nowhere HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\nhi\r\n0\r\n\r\n",
        "GET /a/b HTTP/1.1\r\nHost: a\r\nX-Test: one\r\n\r\n",
        "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
        "GET /nowhere HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
    };
    const std::string last = "GET /nowhere HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    std::string all, want;
    // Learns the expected answer to each request by sending it alone, followed by a closing
    // request whose own answer is known and cut off the end. The assertions make sure that the
    // tail really is that answer before it is removed.
    for (const std::string& request : requests) {
        const std::string alone = exchange(request + last);
        const std::string closing = exchange(last);
        ASSERT_GT(alone.size(), closing.size()) << request;
        ASSERT_EQ(alone.substr(alone.size() - closing.size()), closing) << request;
        want += alone.substr(0, alone.size() - closing.size());
        all += request;
    }
    std::string many;
    // 300 rounds of the 11 requests put 3300 on one connection, so requests are bound to straddle
    // the server's reads at many different points.
    for (int i = 0; i < 300; ++i) many += all;
    std::string wantMany;
    for (int i = 0; i < 300; ++i) wantMany += want;
    EXPECT_EQ(exchange(many + last), wantMany + exchange(last));
}

// Sends requests, reading only while a send would block, then reads until
// the server closes: the server's answers pile up unread, far past what the
// socket buffers hold.
std::string sendBeforeReading(int fd, std::string_view requests) {
    // Without O_NONBLOCK a send could block for good: the server stops reading while its answers
    // have no room, and this side would not be reading them.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string got;
    char buf[65536];
    while (true) {
        // POLLOUT is asked for only while something is left to send; a writable socket would
        // otherwise make poll return at once, over and over.
        pollfd p{fd, static_cast<short>(requests.empty() ? POLLIN : POLLIN | POLLOUT), 0};
        // Ten seconds without any progress ends the exchange, and the caller sees the shortfall in
        // the size.
        if (poll(&p, 1, 10000) <= 0) break;
        // Sending goes before receiving, so answers are read only when the send buffer is full.
        // That is what makes them pile up on the server's side.
        if (!requests.empty() && (p.revents & POLLOUT)) {
            const ssize_t n = ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
            if (n > 0) requests.remove_prefix(static_cast<std::size_t>(n));
            if (n > 0 || errno == EAGAIN) continue;
            break;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST_F(ServerTest, AnswersWaitForRoomAndGoOutWholeInOrder) {
    const std::string closing = "GET /a/b HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    // (request, times): the layer's own answer, and a handler's long one
    // (its requests long enough that the client is still sending while the
    // answers pile up).
    const std::pair<std::string, int> cases[] = {
        {"GET /n HTTP/1.1\r\nHost: a\r\n\r\n", 50000},
        {"GET /big?30000 HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(4000, 'p') + "\r\n\r\n",
         400},
    };
    for (const auto& [one, times] : cases) {
        // As in the pipelining test, the answer to one request is found by cutting the known
        // closing answer off the end.
        const std::string all = exchange(one + closing), last = exchange(closing);
        ASSERT_EQ(all.substr(all.size() - last.size()), last) << one;
        const std::string single = all.substr(0, all.size() - last.size());
        std::string requests;
        // For the long answers this asks for 400 * 30000 = 12 million body bytes, against about
        // 1.6 MB of requests.
        for (int i = 0; i < times; ++i) requests += one;
        int fd = connectClient();
        const std::string got = mask(sendBeforeReading(fd, requests + closing));
        close(fd);
        // Equal sizes rule out lost or extra bytes first. The loop then compares each answer in
        // its own place, so a torn or misplaced one is reported by its index.
        ASSERT_EQ(got.size(), single.size() * times + last.size()) << one;
        for (int i = 0; i < times; ++i)
            ASSERT_EQ(got.compare(single.size() * i, single.size(), single), 0) << "answer " << i;
        EXPECT_EQ(got.substr(single.size() * times), last);
    }
}

TEST_F(ServerTest, CutsHeadsThatTakeTooLongButNotIdlePersistentConnections) {
    using Clock = std::chrono::steady_clock;
    // Taken before any connection is opened, so the measured wait can't come out shorter than the
    // real one.
    const auto began = Clock::now();
    const int silent = connectClient();  // never sends a request
    const int slow = connectClient();    // sends a head that never ends
    const int served = connectClient();  // a request, then idle
    sendAll(slow, "GET /a/b HTTP/1.1\r\nHost: h\r\n");
    const std::string request = "GET /a/b HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string answer = ok("GET /a/b ?  1.1 none");  // + 28 bytes of Date on the wire
    sendAll(served, request);
    EXPECT_EQ(mask(readSome(served, answer.size() + 28)), answer);

    // Both connections are timed from the same start, so the second read returns almost at once if
    // the server cut both on time. If it never cuts, readAll still returns an empty string after
    // the 10-second timeout, and it is the upper bound of 8 seconds that fails.
    for (int fd : {silent, slow}) {
        EXPECT_EQ(readAll(fd), "");  // closed without an answer
        const auto waited = Clock::now() - began;
        EXPECT_GE(waited, std::chrono::milliseconds(4500));
        EXPECT_LT(waited, std::chrono::milliseconds(8000));
        close(fd);
    }
    // Idle for longer than the head's time limit, and still served.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // This connection has now been idle for at least a second longer than the others were allowed
    // to live, so the limit must not run between requests.
    sendAll(served, request);
    EXPECT_EQ(mask(readSome(served, answer.size() + 28)), answer);
    close(served);
}

TEST_F(ServerTest, ServesManyClientsAtOnce) {
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&] {
            std::string requests;
            for (int i = 0; i < 20; ++i)
                requests += "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc";
            std::string want;
            for (int i = 0; i < 20; ++i) want += ok("abc");
            // A client counts only if all its 20 answers came back whole and in order. The threads
            // just add to the atomic counter, and the check waits until every one has been joined.
            if (exchange(requests) == want) ++good;
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(good.load(), 8);
}

}  // namespace
}  // namespace metricfeed::http
