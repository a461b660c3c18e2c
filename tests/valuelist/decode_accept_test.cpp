// Bodies that are read, and the batch bytes written of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "valuelist/codec_check.hpp"

namespace metricfeed::valuelist {
namespace {

using testing::decodeChecked;
using testing::oneList;
using testing::writtenList;

// Bodies that decode are paired here with the exact batch bytes they must be written as. A test
// either lists whole pairs as Case rows for expectAll, or builds its bodies around one varied
// member with oneList and the expected bytes with writtenList. Both ways end in decodeChecked,
// which repeats the decoding through decodeBatch and over split input, so a row also shows that
// the result doesn't depend on where the pieces end. A decoding that fails comes back as a text
// starting with "error: " and so shows up as a plain mismatch. The tests share only constants and
// can run in any order.
struct Case {
    std::string body;
    // Compared byte for byte, so member order, number format and escapes count, not just the JSON
    // meaning.
    std::string written;
};

// The trace names the body for failures raised inside decodeChecked too, since its own messages
// give only the cut position or round.
void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(decodeChecked(c.body), c.written);
    }
}

// What a value list with no usable members is written as. It has no surrounding brackets so that
// rows can join several of them. Empty dsnames, plugin_instance, type_instance and meta are left
// out, while host, plugin and type stay as empty strings.
const std::string emptyList =
    R"({"values":[],"dstypes":[],"time":0.000,"interval":0.000,"host":"","plugin":"","type":""})";

// One row that runs the main rules together: the counter -1 wraps to 18446744073709551615, three
// values without dsnames are named by index, the empty type_instance disappears, meta keys come
// out sorted, and the null element of the batch stays null instead of becoming an empty list.
TEST(ValuelistDecodeAccepts, WorkedExample) {
    expectAll({{
        R"([{"values":[0.250,42,-1],"dstypes":["gauge","derive","counter"],"time":1712345678.1234,"interval":10,)"
        R"("host":"node1","plugin":"cpu","plugin_instance":"0","type":"cpu","type_instance":"","meta":{"rack":"a<b",)"
        R"("up":true,"n":null,"big":18446744073709551615,"ratio":0.50}},null])",
        R"([{"values":[0.25,42,18446744073709551615],"dstypes":["gauge","derive","counter"],"dsnames":["0","1","2"],)"
        R"("time":1712345678.123,"interval":10.000,"host":"node1","plugin":"cpu","plugin_instance":"0","type":"cpu",)"
        R"("meta":{"big":18446744073709551615,"n":null,"rack":"a\u003cb","ratio":0.5,"up":true}},null])",
    }});
}

// Reading ends with the first complete value, so what follows it is not looked at: "  []xyz" gives
// [] and "null}{" gives null. A null batch, a batch holding null and a batch holding {} are three
// different results. Unknown members may hold any valid JSON and leave no trace in the output.
TEST(ValuelistDecodeAccepts, BatchShapesAndWhatFollowsTheValue) {
    expectAll({
        {"[]", "[]"},
        {"null", "null"},
        {"[null]", "[null]"},
        {"[{},null,{}]", "[" + emptyList + ",null," + emptyList + "]"},
        {"  []xyz", "[]"},
        {" \t\r\n[ ] [1", "[]"},
        {"null}{", "null"},
        {"[]\xEF\xBB\xBF", "[]"},
        {R"([{"foo":{"a":[1,{"b":null}],"c":"\u0000"},"bar":-1.5e3,"baz":[[[]]]}])",
         "[" + emptyList + "]"},
        {"[ {\n\"values\" : [ 1 ] , \"dstypes\" : [ \"derive\" ] } ]",
         writtenList("1", "\"derive\"", "\"value\"")},
    });
}

// Fifteen significant digits are kept: 1234567890123456 has sixteen and becomes
// 1.23456789012346e+15. Exponents are used below 0.0001 and from 1e15 on, judged after rounding,
// so 999999999999999.5 turns into 1e+15. Underflow is no fault and keeps its sign: 2e-324 is less
// than half the smallest double and gives 0, while 2.5e-324 rounds up to it. The double nearest
// 0.5000000000000005 lies a little above that half, so its last digit rounds up.
TEST(ValuelistDecodeAccepts, GaugesAreWrittenWithFifteenDigits) {
    const std::vector<std::pair<std::string, std::string>> gauges = {
        {"0.250", "0.25"},
        {"100.0", "100"},
        {"0.0001", "0.0001"},
        {"1e-5", "1e-05"},
        {"1E15", "1e+15"},
        {"123456789012345", "123456789012345"},
        {"1234567890123456", "1.23456789012346e+15"},
        {"999999999999999", "999999999999999"},
        {"-999999999999999", "-999999999999999"},
        {"999999999999999.5", "1e+15"},
        {"-1e15", "-1e+15"},
        {"75489280", "75489280"},
        {"-3.0", "-3"},
        {"-0", "-0"},
        {"1e-400", "0"},
        {"-1e-400", "-0"},
        {"2e-324", "0"},
        {"2.5e-324", "4.94065645841247e-324"},
        {"5e-324", "4.94065645841247e-324"},
        {"1.7976931348623158e308", "1.79769313486232e+308"},
        {"0.1", "0.1"},
        {"1e100", "1e+100"},
        {"1.5e-7", "1.5e-07"},
        {"0.000123456789012345678", "0.000123456789012346"},
        {"0.5000000000000004", "0.5"},
        {"0.5000000000000005", "0.500000000000001"},
        {"\"42\"", "42"},
        {"\"-1.5E+2\"", "-150"},
        {"null", "null"},
    };
    for (const auto& [in, out] : gauges) {
        SCOPED_TRACE(in);
        // A single value without dsnames is named "value", which is why that name appears in each
        // expected text.
        EXPECT_EQ(decodeChecked(oneList(R"("values":[)" + in + R"(],"dstypes":["gauge"])")),
                  writtenList(out, "\"gauge\"", "\"value\""));
    }
}

// Both kinds are read as signed 64-bit integers, and a counter is then written as the unsigned
// number with the same bits: -1 becomes 2^64 - 1 and -9223372036854775808 becomes
// 9223372036854775808. The sign of -0 is lost here, unlike for a gauge, because integers have no
// negative zero.
TEST(ValuelistDecodeAccepts, DerivesAndCounters) {
    const std::vector<std::tuple<std::string, std::string, std::string>> values = {
        {"derive", "-0", "0"},
        {"derive", "9223372036854775807", "9223372036854775807"},
        {"derive", "-9223372036854775808", "-9223372036854775808"},
        {"derive", "\"42\"", "42"},
        {"counter", "-1", "18446744073709551615"},
        {"counter", "-9223372036854775808", "9223372036854775808"},
        {"counter", "9223372036854775807", "9223372036854775807"},
        {"counter", "0", "0"},
    };
    for (const auto& [kind, in, out] : values) {
        // The kind belongs in the trace because 9223372036854775807 occurs under both kinds.
        SCOPED_TRACE(kind + " " + in);
        EXPECT_EQ(decodeChecked(oneList(R"("values":[)" + in + R"(],"dstypes":[")" + kind + "\"]")),
                  writtenList(out, "\"" + kind + "\"", "\"value\""));
    }
}

// A name list shorter than the values is dropped as a whole: ["rx"] for two values gives "0","1",
// not "rx","1". A longer one is cut to the number of values. A null entry counts as a name, the
// empty one, so [null] does fit a single value and "value" is not filled in.
TEST(ValuelistDecodeAccepts, NamesAreKeptCutOrFilledIn) {
    expectAll({
        {oneList(R"("values":[1],"dstypes":["gauge"])"),
         writtenList("1", R"("gauge")", R"("value")")},
        {oneList(R"("values":[1,2],"dstypes":["gauge","gauge"],"dsnames":["rx"])"),
         writtenList("1,2", R"("gauge","gauge")", R"("0","1")")},
        {oneList(R"("values":[1,2],"dstypes":["gauge","gauge"],"dsnames":["rx","tx","zz"])"),
         writtenList("1,2", R"("gauge","gauge")", R"("rx","tx")")},
        {oneList(R"("values":[1,2,3],"dstypes":["gauge","gauge","gauge"],"dsnames":null)"),
         writtenList("1,2,3", R"("gauge","gauge","gauge")", R"("0","1","2")")},
        {oneList(R"("values":[1],"dstypes":["gauge"],"dsnames":[null])"),
         writtenList("1", R"("gauge")", R"("")")},
        {oneList(R"("values":[],"dstypes":[],"dsnames":["a"])"), "[" + emptyList + "]"},
    });
}

// The last rounding works on the binary value, not on the decimal digits: the double nearest
// 1.0005 lies just below the half and gives 1.000, the one nearest 2.0005 lies just above and
// gives 2.001. Seconds also wrap at 2^34, which is 17179869184, so 17179869184.5 leaves 0.500.
TEST(ValuelistDecodeAccepts, TimesAreCutToNanosecondsAndWrittenWithThreeDecimals) {
    const std::vector<std::pair<std::string, std::string>> times = {
        {"1712345678.1234", "1712345678.123"},
        {"1.0005", "1.000"},
        {"2.0005", "2.001"},
        {"0.0005", "0.001"},
        {"1.999999999", "2.000"},
        {"1.0005000000001", "1.000"},
        {"2.0004999999996", "2.000"},  // 499999.9999996 ns is cut to 499999, not rounded up
        {"1e-10", "0.000"},
        {"1e-400", "0.000"},
        {"17179869184", "0.000"},
        {"17179869184.5", "0.500"},
        {"0.0625", "0.062"},  // an exact tie goes to even
        {"0.1875", "0.188"},
        {"123.456789e2", "12345.679"},
        {"1e19", "4477988020.393"},  // the nanosecond count wraps
        // Left open: negative times become 0 and seconds from 2^64 on are taken modulo 2^64.
        {"-5", "0.000"},
        {"-0", "0.000"},
        {"-1e300", "0.000"},
        {"18446744073709551616", "0.000"},
        {"1e300", "0.000"},
    };
    // Each row is used for time and interval at once, since both fields follow the same
    // conversion.
    for (const auto& [in, out] : times) {
        SCOPED_TRACE(in);
        const std::string rest =
            "\"time\":" + out + ",\"interval\":" + out + R"(,"host":"","plugin":"","type":"")";
        EXPECT_EQ(decodeChecked(oneList("\"time\":" + in + ",\"interval\":" + in)),
                  writtenList("", "", "", rest));
    }
    // The loop gives both fields the same text and would not notice them being swapped; setting
    // only the interval does, and shows that the time keeps its default.
    EXPECT_EQ(decodeChecked(oneList(R"("interval":10)")),
              writtenList("", "", "",
                          R"("time":0.000,"interval":10.000,"host":"","plugin":"","type":"")"));
}

// For a repeated key the later value wins, but null acts by field: it leaves an earlier string
// such as host as it was, yet clears values, dstypes, dsnames and meta. Repeated arrays replace
// and don't append, so [1,2] followed by [3] needs just one type. Repeated meta objects are merged
// key by key: {"b":1,"a":"x"} and then {"b":2,"c":true} keep a, take the new b and add c.
TEST(ValuelistDecodeAccepts, KeysMatchUnderSimpleCaseFoldingAndRepeat) {
    const std::string hostOnly =
        R"("time":0.000,"interval":0.000,"host":"h","plugin":"","type":"")";
    expectAll({
        {oneList(R"("HOST":"h")"), writtenList("", "", "", hostOnly)},
        {oneList(R"("\u0048ost":"h")"), writtenList("", "", "", hostOnly)},
        {oneList("\"ho\u017Ft\":\"h\""), writtenList("", "", "", hostOnly)},  // LONG S folds to s
        {oneList(R"("host":"x","Host":"h")"), writtenList("", "", "", hostOnly)},
        {oneList(R"("host":"h","host":null)"), writtenList("", "", "", hostOnly)},
        {oneList(
             R"("Values":[1],"DSTYPES":["gauge"],"DsNames":["n"],"Plugin_Instance":"p","TYPE_instance":"t")"),
         writtenList(
             "1", R"("gauge")", R"("n")",
             R"("time":0.000,"interval":0.000,"host":"","plugin":"","plugin_instance":"p","type":"",)"
             R"("type_instance":"t")")},
        {oneList(R"("values":[1,2],"values":[3],"dstypes":["derive"])"),
         writtenList("3", R"("derive")", R"("value")")},
        {oneList(R"("values":[1],"dstypes":["derive"],"values":null,"dstypes":null)"),
         "[" + emptyList + "]"},
        {oneList(R"("values":[1],"dstypes":["derive"],"dsnames":["a"],"dsnames":null)"),
         writtenList("1", R"("derive")", R"("value")")},
        {oneList(R"("meta":{"b":1,"a":"x"},"META":{"b":2,"c":true})"),
         writtenList("", "", "",
                     R"("time":0.000,"interval":0.000,"host":"","plugin":"","type":"",)"
                     R"("meta":{"a":"x","b":2,"c":true})")},
        {oneList(R"("meta":{"a":1},"meta":null)"), "[" + emptyList + "]"},
        {oneList(R"("meta":{})"), "[" + emptyList + "]"},
        {oneList(R"("Time":1,"time":2)"),
         writtenList("", "", "",
                     R"("time":2.000,"interval":0.000,"host":"","plugin":"","type":"")")},
    });
}

TEST(ValuelistDecodeAccepts, StringsAreRepairedAndEscaped) {
    const std::vector<std::pair<std::string, std::string>> hosts = {
        {"a<b&c>", R"(a\u003cb\u0026c\u003e)"},
        {R"(\t\u0001\u001f\b\f\n\r)", R"(\t\u0001\u001f\b\f\n\r)"},
        {R"(\"\\\/)", R"(\"\\/)"},
        {R"(\u2028\u2029)", R"(\u2028\u2029)"},
        {"\u00e9\x7f", "\u00e9\x7f"},
        {R"(\u00e9\u007f)", "\u00e9\x7f"},
        {R"(\ud83d\ude00)", "\U0001F600"},
        {"\xF0\x9F\x98\x80", "\U0001F600"},
        {"a\xFFz", "a\uFFFDz"},
        {"\xE2\x82z", "\uFFFD\uFFFDz"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"\xE2\x82", "\uFFFD\uFFFD"},
        {R"(\ud800)", "\uFFFD"},
        {R"(\ude00x)", "\uFFFDx"},
        {R"(\ud83d\u0041)", "\uFFFDA"},
        {R"(\ud83d\ud83d\ude00)", "\uFFFD\U0001F600"},
        {R"(\ud83d\n)", "\uFFFD\\n"},
        {R"(\ud83dx)", "\uFFFDx"},
    };
    for (const auto& [in, out] : hosts) {
        SCOPED_TRACE(in);
        // The input is pasted between the quotes as JSON source. For the row ending in E2 82 the
        // closing quote therefore follows directly, and the decoder must not take it as part of
        // the broken sequence.
        EXPECT_EQ(decodeChecked(oneList("\"host\":\"" + in + "\"")),
                  writtenList("", "", "",
                              "\"time\":0.000,\"interval\":0.000,\"host\":\"" + out +
                                  R"(","plugin":"","type":"")"));
    }
}

// Long strings are read and written several bytes at a time (up to sixteen):
// a byte that needs care is found at every place within such runs, in keys
// and values.
TEST(ValuelistDecodeAccepts, BytesThatNeedCareAtEveryPlaceOfALongString) {
    // The left side is JSON source, the right side its written form. Several rows change length,
    // such as < growing from one byte to six, so the text after the special byte lands at another
    // offset in the output.
    const std::vector<std::pair<std::string, std::string>> specials = {
        {"<", R"(\u003c)"},
        {">", R"(\u003e)"},
        {"&", R"(\u0026)"},
        {R"(\")", R"(\")"},
        {R"(\\)", R"(\\)"},
        {R"(\n)", R"(\n)"},
        {R"(\u0001)", R"(\u0001)"},
        {"\x7f", "\x7f"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"\xE2\x80\xA8", R"(\u2028)"},
    };
    for (const auto& [in, out] : specials) {
        // Prefixes of 0 to 33 bytes move the special byte through two full sixteen-byte runs and
        // just past the second.
        for (std::size_t before = 0; before < 34; ++before) {
            // With 0 the closing quote follows the special byte at once; 5 and 9 leave a plain
            // tail shorter and longer than eight bytes.
            for (std::size_t after : {0, 5, 9}) {
                const std::string a(before, 'a');
                const std::string b(after, 'b');
                SCOPED_TRACE(a + in + b);
                EXPECT_EQ(decodeChecked(oneList("\"host\":\"" + a + in + b + "\"")),
                          writtenList("", "", "",
                                      "\"time\":0.000,\"interval\":0.000,\"host\":\"" + a + out +
                                          b + R"(","plugin":"","type":"")"));
                // Keys go through the same repair and escaping as values, so the same text is
                // tried as a meta key.
                EXPECT_EQ(decodeChecked(oneList("\"meta\":{\"" + a + in + b + "\":true}")),
                          writtenList("", "", "",
                                      R"("time":0.000,"interval":0.000,"host":"","plugin":"",)"
                                      "\"type\":\"\",\"meta\":{\"" +
                                          a + out + b + "\":true}"));
            }
        }
    }
    // A raw control byte must be found at each of these places too. The string is also a wrong
    // type for a batch element, but the syntax fault is the one reported.
    for (std::size_t before = 0; before < 34; ++before) {
        // The literal is split after \x01 because a hex escape takes in all hex digits that follow
        // it, and b is one.
        const std::string body = "[\"" + std::string(before, 'a') + "\x01" + "bbbbbbbbb\"]";
        EXPECT_EQ(decodeChecked(body), R"(error: invalid character '\x01' in string literal)")
            << before;
    }
}

TEST(ValuelistDecodeAccepts, MetadataForms) {
    const std::vector<std::pair<std::string, std::string>> metas = {
        {R"("b":1,"a":2)", R"("a":2,"b":1)"},
        {R"("z":0,"\u00e9":0,"":0,"zz":0)", "\"\":0,\"z\":0,\"zz\":0,\"\u00e9\":0"},
        {R"("n":null)", R"("n":null)"},
        {R"("d":1.0,"e":1e2)", R"("d":1,"e":100)"},
        {R"("u":18446744073709551615,"v":9223372036854775808)",
         R"("u":18446744073709551615,"v":9223372036854775808)"},
        {R"("f":18446744073709551616)", R"("f":18446744073709552000)"},
        {R"("i":-9223372036854775808,"j":-9223372036854775809)",
         R"("i":-9223372036854775808,"j":-9223372036854776000)"},
        {R"("a":-0,"b":-0.0)", R"("a":0,"b":-0)"},
        {R"("s":"5","t":true,"f":false)", R"("f":false,"s":"5","t":true)"},
        {R"("a":1e21,"b":1e20,"c":1.5e-7,"d":0.000001,"e":9.99999e-7)",
         R"("a":1e+21,"b":100000000000000000000,"c":1.5e-7,"d":0.000001,"e":9.99999e-7)"},
        {R"("a":0.1,"b":123456789.125,"c":5e-324,"d":1.7976931348623157e308,"e":1e-400,"f":-2.5e-8)",
         R"("a":0.1,"b":123456789.125,"c":5e-324,"d":1.7976931348623157e+308,"e":0,"f":-2.5e-8)"},
        {R"("k":1,"k":"later")", R"("k":"later")"},
        {R"("s":"a<b\u2028")", R"("s":"a\u003cb\u2028")"},
    };
    for (const auto& [in, out] : metas) {
        SCOPED_TRACE(in);
        EXPECT_EQ(decodeChecked(oneList("\"meta\":{" + in + "}")),
                  writtenList("", "", "",
                              R"("time":0.000,"interval":0.000,"host":"","plugin":"","type":"",)"
                              "\"meta\":{" +
                                  out + "}"));
    }
}

// Each value list of a batch keeps its own values, names, metadata and times,
// whatever the lists before it held.
TEST(ValuelistDecodeAccepts, ValueListsOfOneBatchStayApart) {
    // The text built here passes the 600 bytes up to which decodeChecked tries each cut, so this
    // body is split at random places instead.
    std::string manyKeys;  // more keys than a short sort handles, each given twice
    std::string manyKeysWritten;
    for (int round = 0; round < 2; ++round) {
        // Keys run downwards, so the input order is far from the sorted order that must come out.
        for (int k = 39; k >= 0; --k) {
            if (!manyKeys.empty()) manyKeys += ',';
            manyKeys.append("\"k").append(std::to_string(k)).append("\":");
            // The value tells both key and round: k39 is 390 in the first round and 391 in the
            // second.
            manyKeys.append(std::to_string(k * 10 + round));
        }
    }
    std::vector<std::string> sortedKeys;
    for (int k = 0; k < 40; ++k) sortedKeys.push_back(std::to_string(k));
    // Sorting the bare numbers gives the order of the full keys, as they all share the prefix k.
    std::sort(sortedKeys.begin(), sortedKeys.end());  // as text: 0, 1, 10, 11, ...
    for (const std::string& k : sortedKeys) {
        if (!manyKeysWritten.empty()) manyKeysWritten += ',';
        manyKeysWritten.append("\"k").append(k).append("\":");
        // The 1 added stands for the second round, whose value has to win over the first.
        manyKeysWritten.append(std::to_string(std::stoi(k) * 10 + 1));
    }
    const std::string at = R"("time":0.000,"interval":0.000,"host":"","plugin":"","type":"")";
    // Each row follows a fuller list with a sparser one to catch leftovers: the lone counter must
    // not inherit the names a and b or the meta entry m, the list with time 7 must have interval 0
    // and not 6, and k3 after the forty keys must be null and not 31.
    expectAll({
        {R"([{"values":[1,2],"dstypes":["gauge","derive"],"dsnames":["a","b"],"meta":{"m":1}},)"
         R"({"values":[3],"dstypes":["counter"]},{"meta":{"n":"x"},"host":"h2"},)"
         R"({"values":[4],"dstypes":["gauge"],"dsnames":["c","d"]}])",
         R"([{"values":[1,2],"dstypes":["gauge","derive"],"dsnames":["a","b"],)" + std::string(at) +
             R"(,"meta":{"m":1}},{"values":[3],"dstypes":["counter"],"dsnames":["value"],)" + at +
             R"(},{"values":[],"dstypes":[],"time":0.000,"interval":0.000,"host":"h2","plugin":"",)"
             R"("type":"","meta":{"n":"x"}},{"values":[4],"dstypes":["gauge"],"dsnames":["c"],)" +
             at + "}]"},
        {R"([{"time":5,"interval":5},{"time":5,"interval":6},{"time":7},{"time":5,"interval":5}])",
         R"([{"values":[],"dstypes":[],"time":5.000,"interval":5.000,"host":"","plugin":"","type":""},)"
         R"({"values":[],"dstypes":[],"time":5.000,"interval":6.000,"host":"","plugin":"","type":""},)"
         R"({"values":[],"dstypes":[],"time":7.000,"interval":0.000,"host":"","plugin":"","type":""},)"
         R"({"values":[],"dstypes":[],"time":5.000,"interval":5.000,"host":"","plugin":"","type":""}])"},
        {"[{\"meta\":{" + manyKeys + "}},{\"meta\":{\"k3\":null}}]",
         "[{\"values\":[],\"dstypes\":[]," + at + ",\"meta\":{" + manyKeysWritten +
             "}},{\"values\":[],\"dstypes\":[]," + at + ",\"meta\":{\"k3\":null}}]"},
    });
}

// A member that is dropped still counts towards the nesting limit; one more level makes the body
// fail, as the reject tests show.
TEST(ValuelistDecodeAccepts, NestingUpToTheLimitInASkippedMember) {
    // The batch's array and the value list's object count: 2 + 9998 = 10000 open at once.
    const std::string deep = std::string(9998, '[') + std::string(9998, ']');
    EXPECT_EQ(decodeChecked(oneList("\"skipped\":" + deep)), "[" + emptyList + "]");
}

}  // namespace
}  // namespace metricfeed::valuelist
