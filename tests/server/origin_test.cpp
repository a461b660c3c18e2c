/*
 * Checks the rules that tell loopback callers from others by a request's Origin and Host fields.
 * Two tables go through the string predicates, isLoopbackOrigin and isLoopbackHostField. Small
 * hand-built requests then go through foreignOrigin and foreignHost, whose result tests false when
 * nothing is foreign and otherwise holds the value that was refused.
 */
#include "server/origin.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace metricfeed::server {
namespace {

// One row of either table below; in the Host test, origin holds the value of a Host field instead.
struct OriginCase {
    const char* origin;
    bool loopback;
};

TEST(OriginTest, LoopbackOriginsOnly) {
    const OriginCase cases[] = {
        {"http://localhost", true},
        {"http://localhost:8080", true},
        {"https://localhost:443", true},
        {"HTTP://LocalHost", true},
        {"http://127.0.0.1", true},
        {"http://127.255.3.4:1", true},
        {"https://[::1]:1", true},
        {"http://[::1]", true},
        {"http://[0:0:0:0:0:0:0:1]:65535", true},
        // Not loopback hosts.
        {"http://example.com", false},
        {"http://128.0.0.1", false},
        {"http://126.0.0.1", false},
        {"http://[::2]", false},
        {"http://[::ffff:127.0.0.1]", false},
        {"http://localhost.example.com", false},
        {"http://localhost.", false},
        {"http://sub.localhost", false},
        {"http://0.0.0.0", false},
        // Other schemes, opaque and malformed origins.
        {"null", false},
        {"", false},
        {"garbage", false},
        {"ws://localhost", false},
        {"file://localhost", false},
        {"localhost", false},
        {"//localhost", false},
        {"http:/localhost", false},
        {"http://", false},
        {"http://localhost/", false},
        {"http://localhost/path", false},
        {"http://localhost?x", false},
        {"http://localhost:", false},
        {"http://localhost:65536", false},
        {"http://localhost:80a", false},
        {"http://localhost:-1", false},
        {"http://localhost:80:80", false},
        {"http://user@localhost", false},
        {"http://localhost@example.com", false},
        {"http://example.com#@localhost", false},
        {"http://127.0.0.01", false},
        {"http://127.1", false},
        {"http://127.0.0.1.", false},
        {"http://2130706433", false},
        {"http://[::1", false},
        {"http://::1", false},
        {"http://[::1]x", false},
        {"http://[::1%lo]", false},
        {"http:// localhost", false},
        {"http://localhost ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isLoopbackOrigin(c.origin), c.loopback) << "origin: \"" << c.origin << '"';
    // An address is read whole: a NUL inside it does not end it early.
    using namespace std::string_view_literals;
    for (auto origin : {"http://[0::0:0:1\0\0\0\0]"sv, "http://127.0.0.1\0.example.com"sv,
                        "http://127.0.0.1\0:80"sv})
        EXPECT_FALSE(isLoopbackOrigin(origin))
            << "origin with a NUL, " << origin.size() << " bytes";
}

TEST(OriginTest, RequestRuleLooksAtEveryOriginField) {
    http::Request none;
    none.fields = {{"Host", "127.0.0.1:7777"}};
    EXPECT_FALSE(foreignOrigin(none));

    http::Request local;
    local.fields = {{"origin", "http://localhost:3000"}};
    EXPECT_FALSE(foreignOrigin(local));

    http::Request foreign;
    foreign.fields = {{"ORIGIN", "http://example.com"}};
    ASSERT_TRUE(foreignOrigin(foreign));
    EXPECT_EQ(*foreignOrigin(foreign), "http://example.com");

    // A second Origin field cannot smuggle a foreign page past the first.
    http::Request twice;
    twice.fields = {{"Origin", "http://127.0.0.1"}, {"Origin", "null"}};
    ASSERT_TRUE(foreignOrigin(twice));
    EXPECT_EQ(*foreignOrigin(twice), "null");

    // An empty value is still a field that is present, unlike in the first request, and it names
    // no loopback origin, so it is foreign.
    http::Request empty;
    empty.fields = {{"Origin", ""}};
    EXPECT_TRUE(foreignOrigin(empty));
}

// The Host rule of the history route: a page whose DNS name was rebound to
// 127.0.0.1 still sends its own name, so only loopback names pass.
TEST(OriginTest, HostFieldNamesALoopbackHost) {
    const OriginCase cases[] = {
        {"127.0.0.1:7777", true},
        {"127.0.0.1", true},
        {"localhost", true},
        {"LOCALHOST:7777", true},
        {"127.9.9.9:80", true},
        {"[::1]", true},
        {"[::1]:7777", true},
        {" localhost ", true},  // optional white space around a field value
        {"example.com", false},
        {"evil.example:7777", false},
        {"localhost.", false},
        {"127.0.0.1.nip.io", false},
        {"128.0.0.1", false},
        {"[::2]:7777", false},
        {"::1", false},
        {"localhost:", false},
        {"localhost:99999", false},
        {"", false},
        {"user@localhost", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isLoopbackHostField(c.origin), c.loopback) << "host: \"" << c.origin << '"';

    // A request without a Host field passes: the rule judges only the fields that are there.
    http::Request none;
    EXPECT_FALSE(foreignHost(none));
    http::Request twice;
    // The second name is in lower case, so the lookup must go on past the first field and also
    // ignore case.
    twice.fields = {{"Host", "127.0.0.1:7777"}, {"host", "attacker.example"}};
    ASSERT_TRUE(foreignHost(twice));
    EXPECT_EQ(*foreignHost(twice), "attacker.example");
}

}  // namespace
}  // namespace metricfeed::server
