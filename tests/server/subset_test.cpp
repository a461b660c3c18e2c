// The live route's query and the part of a batch that a subscriber then gets.
#include "server/subset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "valuelist/varied_batches.hpp"

namespace metricfeed::server {
namespace {

using valuelist::Batch;
using valuelist::BatchDecoder;
using valuelist::BatchIndex;
using valuelist::testing::encoded;
using valuelist::testing::variedBatch;

using Names = std::vector<std::string>;

// Parses a query that must be valid. A failed expectation is recorded without stopping the test,
// and value_or() then hands back a default Subset, so the caller carries on without reading an
// empty optional.
Subset parsed(std::string_view query) {
    std::string error;
    std::optional<Subset> subset = Subset::fromQuery(query, error);
    EXPECT_TRUE(subset) << query << ": " << error;
    return subset.value_or(Subset{});
}

// The names stand in ascending order and once each, as they are compared element by element with
// what hosts() and plugins() return: host=b&host=a&host=b must give a, b.
struct QueryCase {
    std::string_view query;
    Names hosts;
    Names plugins;
};

// Parameter names match exactly, so hostname and Host select nothing, and a value starts after the
// first '=', so host=a=b names a=b. Splitting comes before decoding: in host=a%26plugin%3Db the
// encoded & and = stay part of one host name.
TEST(SubsetQuery, NamesTheHostsAndPlugins) {
    const QueryCase cases[] = {
        {"", {}, {}},
        {"x=1", {}, {}},
        {"x=1&y&=z&hostname=a&Host=b&plugin_instance=c", {}, {}},
        {"host=a", {"a"}, {}},
        {"host=b&host=a&host=b", {"a", "b"}, {}},
        {"plugin=cpu", {}, {"cpu"}},
        {"plugin=df&host=a&plugin=cpu&x=%41", {"a"}, {"cpu", "df"}},
        {"&&host=a&&", {"a"}, {}},
        {"host=a=b", {"a=b"}, {}},
        // Percent-decoding, in either letter case, of names too.
        {"host=%41%4a%4A%2e", {"AJJ."}, {}},
        {"h%6Fst=a&%70lugin=b", {"a"}, {"b"}},
        {"host=a%26plugin%3Db", {"a&plugin=b"}, {}},
        // UTF-8 names of two, three and four bytes, encoded or sent as they are.
        {"host=n%C5%93ud-03", {"n\xC5\x93ud-03"}, {}},
        {"host=%E6%97%A5%E6%9C%AC&plugin=%F0%9F%98%80",
         {"\xE6\x97\xA5\xE6\x9C\xAC"},
         {"\xF0\x9F\x98\x80"}},
        {"host=n\xC5\x93ud", {"n\xC5\x93ud"}, {}},
        // '+' is a space, as forms and URLSearchParams write it; %2B is a plus.
        {"host=a+b", {"a b"}, {}},
        {"host=a%2Bb&host=+", {" ", "a+b"}, {}},
        // An empty value names the empty host; so does a name alone.
        {"host=", {""}, {}},
        {"host&plugin=", {""}, {""}},
        // What is not a host or plugin is not checked for UTF-8.
        {"x=%ff&host=a", {"a"}, {}},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.query);
        const Subset subset = parsed(c.query);
        EXPECT_EQ(subset.hosts(), c.hosts);
        EXPECT_EQ(subset.plugins(), c.plugins);
        // all() must hold exactly when neither list has a name; a list holding just the empty
        // name, as from host=, is already a restriction.
        EXPECT_EQ(subset.all(), c.hosts.empty() && c.plugins.empty());
    }
}

// Percent-encoding is checked even in ignored parameters and in parameter names, as x=%zz and
// %zz=1 show. UTF-8 is checked on the decoded bytes of a host or plugin, and the message tells
// which of the two was at fault.
TEST(SubsetQuery, MalformedQueriesAreRefused) {
    const struct {
        std::string_view query;
        std::string_view error;
    } cases[] = {
        {"host=%", "malformed query: bad percent-encoding"},
        {"host=%4", "malformed query: bad percent-encoding"},
        {"host=%zz", "malformed query: bad percent-encoding"},
        {"host=a%", "malformed query: bad percent-encoding"},
        {"host=%g1&host=a", "malformed query: bad percent-encoding"},
        {"plugin=%%41", "malformed query: bad percent-encoding"},
        {"x=%zz", "malformed query: bad percent-encoding"},
        {"%zz=1", "malformed query: bad percent-encoding"},
        {"host=%ff", "malformed query: host is not valid UTF-8"},
        {"host=a&host=\xFF", "malformed query: host is not valid UTF-8"},
        {"host=%C0%AF", "malformed query: host is not valid UTF-8"},        // overlong '/'
        {"host=%E0%80%AF", "malformed query: host is not valid UTF-8"},     // overlong '/'
        {"host=%ED%A0%80", "malformed query: host is not valid UTF-8"},     // lone surrogate
        {"host=%F4%90%80%80", "malformed query: host is not valid UTF-8"},  // past U+10FFFF
        {"host=%C5", "malformed query: host is not valid UTF-8"},           // cut short
        {"plugin=cpu%80", "malformed query: plugin is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::string error;
        EXPECT_FALSE(Subset::fromQuery(c.query, error));
        EXPECT_EQ(error, c.error);
    }
}

// Equality and hash depend on the sets alone: order, repeats and ignored parameters leave them
// unchanged, which is what lets a Subset serve as the key of an unordered_map.
TEST(SubsetQuery, SameSetsAreEqualAndHashAlike) {
    const Subset a = parsed("host=a&host=b&plugin=c");
    const Subset b = parsed("x=1&plugin=c&host=b&host=a&host=a&plugin=c");
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_EQ(parsed(""), parsed("x=1"));
    EXPECT_EQ(parsed("").hash(), parsed("x=1").hash());
    // These differ from a in turn by having no names, no plugin, one host fewer, one plugin more,
    // hosts and plugins swapped, and the plugin's name moved to the hosts.
    const Subset others[] = {parsed(""),
                             parsed("host=a&host=b"),
                             parsed("host=a&plugin=c"),
                             parsed("host=a&host=b&plugin=c&plugin=d"),
                             parsed("plugin=a&plugin=b&host=c"),
                             parsed("host=a&host=b&host=c")};
    std::unordered_map<Subset, int> map;
    map[a] = -1;
    for (std::size_t k = 0; k < std::size(others); ++k) {
        EXPECT_NE(a, others[k]) << k;
        map[others[k]] = static_cast<int>(k);
    }
    // Six others and a make seven keys; a smaller map would mean that two of the others compare
    // equal.
    EXPECT_EQ(map.size(), std::size(others) + 1);
    EXPECT_EQ(map.at(b), -1);
    EXPECT_EQ(map.at(parsed("plugin=c&host=a")), 2);
}

// A value list matches if its host is among the hosts and its plugin among the plugins, where a
// list without names lets everything through. Names compare byte for byte, so neither "A" nor "a "
// matches a.
TEST(SubsetQuery, Matches) {
    const Subset both = parsed("host=a&host=b&plugin=cpu");
    EXPECT_TRUE(both.matches("a", "cpu"));
    EXPECT_TRUE(both.matches("b", "cpu"));
    EXPECT_FALSE(both.matches("a", "df"));
    EXPECT_FALSE(both.matches("c", "cpu"));
    EXPECT_FALSE(both.matches("", ""));
    EXPECT_FALSE(both.matches("A", "cpu"));
    EXPECT_FALSE(both.matches("a ", "cpu"));
    const Subset hosts = parsed("host=a&host=");
    EXPECT_TRUE(hosts.matches("a", "anything"));
    EXPECT_TRUE(hosts.matches("", ""));
    EXPECT_FALSE(hosts.matches("b", ""));
    const Subset any = parsed("");
    EXPECT_TRUE(any.matches("", ""));
    EXPECT_TRUE(any.matches("x", "y"));
}

// The batch bytes and index that the intake makes of a body.
struct Encoded {
    std::string bytes;
    BatchIndex index;
};

// Decodes the body in one piece and encodes it again. If the decoder still asks for more after the
// whole body, finish() tells it that the input has ended. One encode() call fills both the bytes
// and the index, so the two belong together.
Encoded encodedWithIndex(std::string_view body) {
    BatchDecoder decoder;
    BatchDecoder::Status status = decoder.feed(body);
    if (status == BatchDecoder::Status::needMore) status = decoder.finish();
    EXPECT_EQ(status, BatchDecoder::Status::done) << decoder.error();
    Encoded e;
    std::string error;
    EXPECT_TRUE(decoder.encode(e.bytes, error, &e.index)) << error;
    return e;
}

// The model's way: the value lists that match, re-encoded as a batch.
std::string filteredByModel(const Batch& batch, const Subset& subset) {
    Batch part{true, {}};
    for (const auto& entry : batch.entries) {
        // Null entries are tested for first, since the match reads through the pointer.
        if (entry && subset.matches(entry->identifier.host, entry->identifier.plugin))
            part.entries.push_back(entry);
    }
    return part.entries.empty() ? std::string() : encoded(part);
}

// Compares two ways to the same part: subsetBytes() works from the encoded bytes and their index,
// the model from the decoded entries. Where the model finds nothing, its empty string corresponds
// to a null result.
TEST(SubsetBytes, EqualTheEncodedBatchOfTheMatchingValueLists) {
    const std::string_view queries[] = {
        "host=node01.example.net",
        "host=node01.example.net&host=n%C5%93ud-03",
        "plugin=cpu",
        "plugin=cpu&plugin=memory&plugin=df",
        "host=node02.example.net&plugin=memory",
        "host=a%22%3Cb%3E%26%5Cc",
        "host=",
        "host=nowhere",
        "plugin=cpu&host=nowhere",
    };
    const struct {
        const char* folder;
        const char* name;
    } bodies[] = {{"collectd", "batch-001"},
                  {"collectd", "batch-123"},
                  {"collectd", "batch-450"},
                  {"collectd-nan", "batch-nan-1"}};
    // Four bodies with nine queries make 36 comparisons. The counts keep the test from passing
    // with one outcome hardly seen: over all bodies, at least 16 must give a part and at least 8
    // nothing.
    std::size_t some = 0;
    std::size_t none = 0;
    for (const auto& body : bodies) {
        SCOPED_TRACE(body.name);
        const Batch batch = variedBatch(body.folder, body.name);
        const Encoded e = encodedWithIndex(encoded(batch));
        ASSERT_EQ(e.bytes, encoded(batch));
        for (const std::string_view query : queries) {
            SCOPED_TRACE(query);
            const Subset subset = parsed(query);
            const auto part = subsetBytes(e.bytes, e.index, subset);
            const std::string expected = filteredByModel(batch, subset);
            if (expected.empty()) {
                // The message is evaluated only when the expectation fails, and part is then not
                // null, so *part never reads through a null pointer.
                EXPECT_EQ(part, nullptr) << *part;
                ++none;
            } else {
                ASSERT_NE(part, nullptr);
                EXPECT_EQ(*part, expected);
                ++some;
            }
        }
        const auto whole = subsetBytes(e.bytes, e.index, parsed("x=1"));
        ASSERT_NE(whole, nullptr);
        EXPECT_EQ(*whole, e.bytes);
    }
    // The queries pick some value lists out of each batch, and some none.
    EXPECT_GE(some, 4 * std::size(bodies));
    EXPECT_GE(none, 2 * std::size(bodies));
}

// A subset that every value list matches gets the whole batch back.
TEST(SubsetBytes, AllMatchingIsTheWholeBatch) {
    const std::string body = valuelist::testing::fixtureBody("collectd", "batch-222");
    const Encoded e = encodedWithIndex(body);
    ASSERT_GT(e.index.size(), 1u);
    // The second query adds another host and an ignored parameter; hosts are alternatives, so
    // neither narrows the selection.
    for (const std::string_view query :
         {"host=node01.example.net", "host=node01.example.net&host=other&x=1"}) {
        const auto part = subsetBytes(e.bytes, e.index, parsed(query));
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(*part, e.bytes);
    }
}

// Null entries match no host or plugin, not even the empty ones; a batch of
// none or only nulls gives nothing to a subset, and itself to all.
TEST(SubsetBytes, NullsAndEmptyBatches) {
    // Written just as the encoder writes a value list, since the part is compared with this text
    // byte for byte. Host and plugin are both empty, so that host=&plugin= selects it.
    const std::string list =
        R"({"values":[1],"dstypes":["gauge"],"dsnames":["value"],"time":0.000,"interval":0.000,)"
        R"("host":"","plugin":"","type":""})";
    const Encoded mixed = encodedWithIndex("[null," + list + ",null]");
    const auto part = subsetBytes(mixed.bytes, mixed.index, parsed("host=&plugin="));
    ASSERT_NE(part, nullptr);
    // The nulls go together with their commas: [null,list,null] leaves [list].
    EXPECT_EQ(*part, "[" + list + "]");
    for (const std::string_view body : {"null", "[]", "[null]", "[null,null]"}) {
        SCOPED_TRACE(body);
        const Encoded e = encodedWithIndex(body);
        EXPECT_EQ(subsetBytes(e.bytes, e.index, parsed("host=")), nullptr);
        EXPECT_EQ(subsetBytes(e.bytes, e.index, parsed("plugin=x")), nullptr);
        // Compared with the encoded bytes and not with body, which need not be written the same
        // way.
        const auto whole = subsetBytes(e.bytes, e.index, parsed(""));
        ASSERT_NE(whole, nullptr);
        EXPECT_EQ(*whole, e.bytes);
    }
}

}  // namespace
}  // namespace metricfeed::server
