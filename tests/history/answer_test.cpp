// The history answer: byte for byte what the live feed wrote for the same
// value lists, regrouped by series.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "batch_maker.hpp"
#include "history/history.hpp"
#include "valuelist/collectd_time.hpp"
#include "valuelist/valuelist.hpp"

namespace metricfeed::history {
namespace {

using valuelist::DataSourceValue;

// Returns the bytes of each .json file in the folder. Files are read in binary mode, so nothing in
// them is translated before it is decoded.
std::vector<std::string> bodiesIn(const std::string& folder) {
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().extension() == ".json") paths.push_back(e.path());
    }
    // Directory iteration has no fixed order, and expectedAnswer lets a later record replace an
    // earlier one of the same time, so the paths are sorted.
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> out;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// Returns the text after the first open up to the nearest close behind it; for example
// "interval":1.000, with the member name and a comma as marks gives 1.000. Both marks must occur,
// and the text sought must not hold close itself.
std::string between(const std::string& s, std::string_view open, std::string_view close) {
    const std::size_t a = s.find(open);
    const std::size_t b = s.find(close, a + open.size());
    return s.substr(a + open.size(), b - a - open.size());
}

// One series of the expected answer, from the live feed's bytes of its records.
struct Expected {
    std::string identity;  // the answer's names, dstypes, dsnames and interval members
    // Keyed by time, so points come out oldest first; each holds its time text and one value text
    // per data source.
    std::map<std::uint64_t, std::pair<std::string, std::vector<std::string>>> points;
};

// Builds the wanted answer without the history store: each record is encoded by the live feed's
// encoder, its texts are cut out, and they are regrouped by series. Sets newest to the latest
// record time. The bodies must hold at least one record with values, since the "from" text is
// taken from the oldest one.
std::string expectedAnswer(const std::vector<std::string>& bodies, std::uint64_t& newest) {
    using Key =
        std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
    // The map's order is the order of the series in the answer: by host, then plugin and the other
    // names. The last key part is the shape text, so records with the same names but other
    // dstypes, dsnames or interval form a series of their own.
    std::map<Key, Expected> series;
    std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
    std::string oldestText;
    newest = 0;
    for (const std::string& body : bodies) {
        valuelist::Batch batch;
        std::string error;
        EXPECT_TRUE(valuelist::decodeBatch(body, batch, error)) << error;
        for (const auto& entry : batch.entries) {
            // A skipped entry counts neither for a series nor for the oldest and newest times.
            if (!entry || entry->values.empty()) continue;
            // The live feed's bytes of this value list alone.
            valuelist::Batch one{true, {entry}};
            std::string live;
            EXPECT_TRUE(valuelist::encodeBatch(one, live, error));
            const auto& id = entry->identifier;
            // With only one record in live, the first match of each member name belongs to this
            // record.
            const std::string shape = "\"dstypes\":[" + between(live, "\"dstypes\":[", "]") +
                                      "],\"dsnames\":[" + between(live, "\"dsnames\":[", "]") +
                                      "],\"interval\":" + between(live, "\"interval\":", ",");
            Expected& e =
                series[{id.host, id.plugin, id.plugin_instance, id.type, id.type_instance, shape}];
            // The names are pasted in without escaping, so this holds only for names that JSON
            // writes unchanged; the shape is already in the encoder's form.
            e.identity = "{\"host\":\"" + id.host + "\",\"plugin\":\"" + id.plugin +
                         "\",\"plugin_instance\":\"" + id.plugin_instance + "\",\"type\":\"" +
                         id.type + "\",\"type_instance\":\"" + id.type_instance + "\"," + shape;
            std::vector<std::string> values;
            // Splits the list at its commas: 1,null,2.5 becomes three texts. After the last comma
            // find returns npos, and substr then takes the rest of the list.
            std::string list = between(live, "{\"values\":[", "]");
            for (std::size_t at = 0;;) {
                const std::size_t comma = list.find(',', at);
                values.push_back(list.substr(at, comma - at));
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
            const std::string timeText = between(live, "\"time\":", ",");
            // A second record of the same series and time replaces the first.
            e.points[entry->time] = {timeText, values};
            // The time is kept as the feed's own text too, so "from" is compared in the form the
            // feed wrote.
            if (entry->time < oldest) {
                oldest = entry->time;
                oldestText = timeText;
            }
            newest = std::max(newest, entry->time);
        }
    }
    std::string out = "{\"from\":" + oldestText + ",\"series\":[";
    bool firstSeries = true;
    for (const auto& [key, e] : series) {
        if (!firstSeries) out += ',';
        firstSeries = false;
        out += e.identity + ",\"times\":[";
        bool first = true;
        for (const auto& [t, p] : e.points) {
            out += (first ? "" : ",") + p.first;
            first = false;
        }
        out += "],\"values\":[";
        // All points of a series share the dstypes text in its key, so the first point's value
        // count serves for the rest.
        const std::size_t n = e.points.begin()->second.second.size();
        // Turns points into columns, one array per data source: points (1,2) and (3,4) become
        // [1,3],[2,4].
        for (std::size_t k = 0; k < n; ++k) {
            out += k == 0 ? "[" : ",[";
            first = true;
            for (const auto& [t, p] : e.points) {
                out += (first ? "" : ",") + p.second[k];
                first = false;
            }
            out += ']';
        }
        out += "]}";
    }
    return out + "]}";
}

// Decodes each body with a fresh decoder and appends it to the store. The ASSERT macros need a
// void function, and a failed one leaves only this helper: the calling test is marked failed but
// goes on.
void appendBodies(HistoryStore& store, const std::vector<std::string>& bodies, std::uint64_t now) {
    for (const std::string& body : bodies) {
        valuelist::BatchDecoder decoder;
        ASSERT_EQ(decoder.feed(body), valuelist::BatchDecoder::Status::done);
        ASSERT_NE(decoder.flat(), nullptr);
        store.append(*decoder.flat(), now);
    }
}

// Every time, value (null gauges included) and text of the captured collectd
// runs reads in the answer exactly as the live feed wrote it.
TEST(HistoryAnswer, WritesWhatTheLiveFeedWrote) {
    for (const char* folder : {"/collectd", "/collectd-nan"}) {
        const auto bodies = bodiesIn(std::string(METRICFEED_HISTORY_FIXTURES) + folder);
        ASSERT_FALSE(bodies.empty());
        std::uint64_t newest = 0;
        const std::string want = expectedAnswer(bodies, newest);
        // Without a null in the wanted text, the comparison would pass without ever covering a
        // null gauge.
        if (std::string_view(folder) == "/collectd-nan") {
            ASSERT_NE(want.find("null"), std::string::npos);
        }
        HistoryStore store;
        // The newest record's time serves as the clock, so the result does not depend on when the
        // test runs.
        appendBodies(store, bodies, newest);
        // The leading x shows that writeAnswer appends to the string and does not replace it.
        std::string got = "x";
        store.writeAnswer(got, 0, {}, newest);
        EXPECT_EQ(got, "x" + want) << folder;
    }
}

// Two hosts have points at 0, 1 and 2 seconds after t0. With since at 1 second and a filter for
// host b, the points with values 1 and 2 remain, and "from" is the oldest of those, not of the
// store.
TEST(HistoryAnswer, SinceAndFilterSelect) {
    HistoryStore store;
    const std::uint64_t t0 = 1797305722688000000;
    valuelist::FlatBatch b;
    for (std::uint64_t s = 0; s < 3; ++s) {
        for (const char* host : {"a", "b"}) {
            test::addRecord(b, {.host = host,
                                .plugin = "cpu",
                                .time = t0 + s * 1'000'000'000,
                                .values = {DataSourceValue::makeDerive(static_cast<int>(s))}});
        }
    }
    store.append(b, t0);
    std::uint64_t since = 0;
    // This is t0 plus one second exactly, so the expected answer also shows that a point at since
    // itself is included.
    ASSERT_TRUE(sinceFromText("1797305723.688", since));
    EXPECT_FALSE(sinceFromText("17973057x", since));
    // Parsed again, so that the value used below does not depend on what the rejected text left in
    // since.
    ASSERT_TRUE(sinceFromText("1797305723.688", since));
    const auto onlyB = [](std::string_view host, std::string_view plugin) {
        return host == "b" && plugin == "cpu";
    };
    std::string out;
    store.writeAnswer(out, since, onlyB, t0);
    EXPECT_EQ(out,
              "{\"from\":1797305723.688,\"series\":[{\"host\":\"b\",\"plugin\":\"cpu\","
              "\"plugin_instance\":\"\",\"type\":\"t\",\"type_instance\":\"\","
              "\"dstypes\":[\"derive\"],\"dsnames\":[\"value\"],\"interval\":1.000,"
              "\"times\":[1797305723.688,1797305724.688],\"values\":[[1,2]]}]}");
    out.clear();
    // Since lies 10 seconds after t0 and the last point 2 seconds after it, so nothing is selected
    // and "from" is null. An empty store, below, gives the same bytes.
    store.writeAnswer(out, t0 + 10'000'000'000, {}, t0);
    EXPECT_EQ(out, "{\"from\":null,\"series\":[]}");
    out.clear();
    HistoryStore().writeAnswer(out, 0, {}, t0);
    EXPECT_EQ(out, "{\"from\":null,\"series\":[]}");
}

// A thinned answer keeps the newest point of each stretch of the step
// (stretches counted from the epoch), and always a series' newest point,
// values as relayed; since applies first.
TEST(HistoryAnswer, StepKeepsTheNewestPointOfEachStretch) {
    HistoryStore store;
    // Seconds after t0, which is a multiple of 3 s: stretches [0,3), [3,6), [6,9).
    const std::uint64_t t0 = 1797305721000000000;
    const std::vector<double> offsets = {0.5, 1, 2.9, 3, 3.1, 6, 7.5};
    valuelist::FlatBatch b;
    // The values tell which point survived: the one at index i carries 10 * (i + 1) and i / 4, so
    // 30 and 0.5 both mean index 2, the point at 2.9 s.
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        test::addRecord(b, {.time = t0 + static_cast<std::uint64_t>(offsets[i] * 1e9),
                            .values = {DataSourceValue::makeCounter(10 * (i + 1)),
                                       DataSourceValue::makeGauge(static_cast<double>(i) / 4)}});
    }
    store.append(b, t0);
    // With a 3 s step the points at 2.9, 3.1 and 7.5 s are the newest of their stretches, giving
    // 30, 50 and 70. Since at 3.05 s removes the whole first stretch. An hour's step puts all
    // points in one stretch, so only the last stays, and a 1 ns step gives each point its own, so
    // none is dropped.
    const struct {
        const char* since;
        std::uint64_t stepNs;
        const char* times;
        const char* values;
    } cases[] = {
        {"0", 3'000'000'000, "1797305723.900,1797305724.100,1797305728.500",
         "[30,50,70],[0.5,1,1.5]"},
        {"1797305724.050", 3'000'000'000, "1797305724.100,1797305728.500", "[50,70],[1,1.5]"},
        {"0", 3600'000'000'000, "1797305728.500", "[70],[1.5]"},
        {"0", 1,
         "1797305721.500,1797305722.000,1797305723.900,1797305724.000,1797305724.100,"
         "1797305727.000,1797305728.500",
         "[10,20,30,40,50,60,70],[0,0.25,0.5,0.75,1,1.25,1.5]"},
    };
    for (const auto& c : cases) {
        std::uint64_t since = 0;
        ASSERT_TRUE(sinceFromText(c.since, since));
        HistoryStore::AnswerWriter writer(store, since, {}, t0, c.stepNs);
        std::string out;
        // The pieces pile up in out, which is not cleared between calls, so the checks below see
        // the whole answer.
        while (writer.next(out, 1)) {
        }
        EXPECT_EQ(between(out, "\"times\":[", "]"), c.times) << c.since << " " << c.stepNs;
        // The closing mark is "]}" because a lone "]" would already match at the end of the first
        // data source's array.
        EXPECT_EQ(between(out, "\"values\":[", "]}"), c.values) << c.since << " " << c.stepNs;
    }
}

// Written piece by piece, the answer is the same bytes whatever the piece
// size, one series a piece at most beyond the size asked; "from", found
// before any series is written, is the oldest time written, whether since
// falls before every chunk, inside a sealed chunk or inside the open one.
TEST(HistoryAnswer, PiecesMakeTheSameAnswer) {
    HistoryStore store;
    const std::uint64_t t0 = 1797305722000000000;
    const std::uint64_t sec = 1'000'000'000;
    const std::uint64_t now = t0 + 3000 * sec;
    valuelist::FlatBatch b;
    // "a": 50 minutes at 1 s, in several sealed chunks; "b": its last 5
    // minutes; "c": one point at the start.
    for (std::uint64_t i = 0; i < 3000; ++i) {
        test::addRecord(b, {.host = "a",
                            .time = t0 + i * sec,
                            .values = {DataSourceValue::makeGauge(static_cast<double>(i) / 4)}});
        // The quarter second keeps the times of "b" apart from those of "a", so a "from" taken
        // from the wrong series would show.
        if (i >= 2700) {
            test::addRecord(b, {.host = "b",
                                .time = t0 + i * sec + 250'000'000,
                                .values = {DataSourceValue::makeDerive(static_cast<int>(i))}});
        }
    }
    test::addRecord(
        b, {.host = "c", .time = t0 + 500'000'000, .values = {DataSourceValue::makeDerive(1)}});
    store.append(b, now);
    ASSERT_GE(store.stats().chunks, 3u);
    // The oldest times expected are, in order: t0 itself; second 1235, as since is 1 ns past
    // second 1234; second 2801 of "a", ahead of 2801.25 of "b"; second 2999, equal to since; and
    // none for now, which is one second past the last point of "a".
    const std::uint64_t sinces[] = {0, t0 + 1234 * sec + 1, t0 + 2800 * sec + 500'000'000,
                                    t0 + 2999 * sec, now};
    for (const std::uint64_t since : sinces) {
        std::string whole;
        store.writeAnswer(whole, since, {}, now);
        std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
        // The expected "from" comes from read(), apart from the text being checked. The front time
        // of each series is taken as its oldest; if no series is returned, oldest keeps its start
        // value and null is expected.
        for (const auto& s : store.read(since, {}, now)) oldest = std::min(oldest, s.times.front());
        std::string from = "{\"from\":";
        if (oldest == std::numeric_limits<std::uint64_t>::max()) {
            from += "null";
        } else {
            valuelist::appendTimeText(from, oldest);
        }
        // The comma is part of the comparison, so a number that merely starts with the expected
        // digits does not pass.
        EXPECT_EQ(whole.substr(0, from.size() + 1), from + ",") << since;
        // The sizes run from one byte, which makes the smallest pieces, to 1 MiB.
        for (const std::size_t least : {std::size_t{1}, std::size_t{700}, std::size_t{1} << 20}) {
            HistoryStore::AnswerWriter writer(store, since, {}, now);
            std::string all;
            std::string piece;
            while (writer.next(piece, least)) {
                EXPECT_FALSE(piece.empty());
                // Each series object opens with one brace and the names here hold none, so
                // counting braces counts series. The first piece is left out because it also
                // carries the brace that opens the answer.
                if (least == 1 && !all.empty()) {
                    EXPECT_LE(std::count(piece.begin(), piece.end(), '{'), 1) << piece;
                }
                all += piece;
                piece.clear();
            }
            // Once the writer has reported the end, another call must again return false and add
            // nothing.
            EXPECT_FALSE(writer.next(piece, least));
            EXPECT_EQ(piece, "");
            EXPECT_EQ(all, whole) << since << " " << least;
        }
    }
}

// Texts are written with the live feed's escapes, and a gauge the JSON form
// cannot carry is null.
TEST(HistoryAnswer, TextsAndSpecialGauges) {
    HistoryStore store;
    // Holds one of each case: a quote, a backslash, a less-than sign, a newline, a control byte, a
    // byte that is not valid UTF-8, and the line separator U+2028.
    const std::string host = "q\"\\<\n\x01\xff\xe2\x80\xa8";
    store.append(
        test::batchOf(
            {.host = host,
             .time = 1797305722688000000,
             .values = {DataSourceValue::makeGauge(std::numeric_limits<double>::infinity()),
                        DataSourceValue::makeGauge(-0.0),
                        DataSourceValue::makeGauge(std::numeric_limits<double>::denorm_min())},
             .names = {"\xc3\xa9", "b", "c"}}),
        1797305722688000000);
    std::string out;
    store.writeAnswer(out, 0, {}, 1797305722688000000);
    std::string quotedHost;
    valuelist::appendJsonString(quotedHost, host);
    EXPECT_EQ(quotedHost, "\"q\\\"\\\\\\u003c\\n\\u0001\\ufffd\\u2028\"");
    EXPECT_NE(out.find("{\"host\":" + quotedHost + ","), std::string::npos) << out;
    // Valid UTF-8 outside ASCII stays as its own bytes and is not escaped.
    EXPECT_NE(out.find("\"dsnames\":[\"\xc3\xa9\",\"b\",\"c\"]"), std::string::npos) << out;
    // One point with three data sources gives three arrays of one value each: infinity has no JSON
    // number and becomes null, negative zero keeps its sign, and the smallest denormal is written
    // with 15 significant digits and not rounded to zero.
    EXPECT_NE(out.find("\"values\":[[null],[-0],[4.94065645841247e-324]]"), std::string::npos)
        << out;
}

}  // namespace
}  // namespace metricfeed::history
