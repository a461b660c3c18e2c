// Bodies that fail, and the failure texts.
#include <gtest/gtest.h>

#include <string>

#include "valuelist/codec_check.hpp"

namespace metricfeed::valuelist {
namespace {

using testing::decodeChecked;
using testing::oneList;

// Bodies that must fail are checked here against the exact failure text. Each test hands its rows
// to expectAll, which compares them with what decodeChecked returns, so the text has to be the
// same for whole and split input. Through the outcome helper each row also checks that a failed
// decoder refuses to encode and reports no entries. The first tests take one kind of fault each;
// the last one mixes kinds to fix which of them is reported.
struct Case {
    std::string body;
    // Holds the bare text; expectAll puts the "error: " prefix in front.
    std::string error;
};

// A fault that surfaced only while writing would carry the prefix "encode error: " and not match,
// so these rows also require that the decoder itself finds the fault.
void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(decodeChecked(c.body), "error: " + c.error);
    }
}

TEST(ValuelistDecodeRejects, SyntaxFaults) {
    // Some rows, such as {"a" 1}, also have a wrong outermost type, but the syntax fault takes
    // precedence. A byte order mark fails here because it stands before the value; after the value
    // it would not be looked at.
    expectAll({
        {"", "empty input: no JSON value"},
        {" \t\r\n", "empty input: no JSON value"},
        {"\xEF\xBB\xBF[]", R"(invalid character '\xef' looking for beginning of value)"},
        {"[", "unexpected end of JSON input"},
        {"[{\"values\":[1", "unexpected end of JSON input"},
        {"\"abc", "unexpected end of JSON input"},
        {"nul", "unexpected end of JSON input"},
        {"-", "unexpected end of JSON input"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"['a']", R"(invalid character '\'' looking for beginning of value)"},
        {"[/*c*/]", "invalid character '/' looking for beginning of value"},
        {"[01]", "invalid character '1' after array element"},
        {"[-01]", "invalid character '1' after array element"},
        {"[-0.e1]", "invalid character 'e' after decimal point in numeric literal"},
        {"[1.5e+3x]", "invalid character 'x' after array element"},
        {"[1E5.0]", "invalid character '.' after array element"},
        {"[+1]", "invalid character '+' looking for beginning of value"},
        {"[NaN]", "invalid character 'N' looking for beginning of value"},
        {"[-Infinity]", "invalid character 'I' in numeric literal"},
        {"[1.]", "invalid character ']' after decimal point in numeric literal"},
        {"[1e]", "invalid character ']' in exponent of numeric literal"},
        {"[1e+]", "invalid character ']' in exponent of numeric literal"},
        {"[tru]", "invalid character ']' in literal true (expecting 'e')"},
        {"[nulL]", "invalid character 'L' in literal null (expecting 'l')"},
        {"[\"a\x01\"]", R"(invalid character '\x01' in string literal)"},
        {"[\"a\tb\"]", R"(invalid character '\t' in string literal)"},
        {R"(["\x"])", "invalid character 'x' in string escape code"},
        {R"(["\u12g4"])", R"(invalid character 'g' in \u hexadecimal character escape)"},
        {R"(["\ud83d\x"])", "invalid character 'x' in string escape code"},
        {R"({"a" 1})", "invalid character '1' after object key"},
        {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
        {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
        {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
        {"[1 2]", "invalid character '2' after array element"},
        {"[}", "invalid character '}' looking for beginning of value"},
        {"[1}", "invalid character '}' after array element"},
        {R"({"a":1])", "invalid character ']' after object key:value pair"},
    });
}

TEST(ValuelistDecodeRejects, NestingBeyondTheLimit) {
    // With the batch's array and the value list's object around it, 9999 levels make 10001, one
    // over the limit.
    const std::string tooDeep = std::string(9999, '[') + std::string(9999, ']');
    // The second body never closes its brackets, so the depth has to be reported as soon as the
    // limit is passed, ahead of the unexpected end.
    expectAll({
        {oneList("\"skipped\":" + tooDeep),
         "exceeded max depth: more than 10000 nested arrays and objects"},
        {std::string(10001, '['), "exceeded max depth: more than 10000 nested arrays and objects"},
    });
}

// The text names the type found, the place and the types wanted there. Elements are counted from
// 0, so the 1 in [{},1,{}] is element 1. Strings are allowed inside "values" because numbers may
// come quoted, so true and [1] are the wrong types tried there.
TEST(ValuelistDecodeRejects, WrongTypes) {
    expectAll({
        {R"({"values":[]})", "cannot read object as batch (want array or null)"},
        {R"("[]")", "cannot read string as batch (want array or null)"},
        {"5", "cannot read number as batch (want array or null)"},
        {"01", "cannot read number as batch (want array or null)"},  // the value is 0; 1 follows it
        {"true", "cannot read boolean as batch (want array or null)"},
        {"[{},1,{}]", "cannot read number as batch element 1 (want object or null)"},
        {R"([{},"x"])", "cannot read string as batch element 1 (want object or null)"},
        {"[false]", "cannot read boolean as batch element 0 (want object or null)"},
        {"[[]]", "cannot read array as batch element 0 (want object or null)"},
        {oneList(R"("host":1)"),
         R"(cannot read number as value list field "host" (want string or null))"},
        {oneList(R"("plugin_instance":{"a":1})"),
         R"(cannot read object as value list field "plugin_instance" (want string or null))"},
        {oneList(R"("values":true)"),
         R"(cannot read boolean as value list field "values" (want array or null))"},
        {oneList(R"("dstypes":"gauge")"),
         R"(cannot read string as value list field "dstypes" (want array or null))"},
        {oneList(R"("meta":[])"),
         R"(cannot read array as value list field "meta" (want object or null))"},
        {oneList(R"("values":[1,true])"),
         R"(cannot read boolean as element 1 of value list field "values" (want number, string or null))"},
        {oneList(R"("values":[[1]])"),
         R"(cannot read array as element 0 of value list field "values" (want number, string or null))"},
        {oneList(R"("dsnames":["a",{}])"),
         R"(cannot read object as element 1 of value list field "dsnames" (want string or null))"},
        {oneList(R"("dstypes":[1])"),
         R"(cannot read number as element 0 of value list field "dstypes" (want string or null))"},
        // The first wrong type in the object is the one reported.
        {oneList(R"("host":1,"plugin":2)"),
         R"(cannot read number as value list field "host" (want string or null))"},
    });
}

// The counts are compared first: one value with the types x and y reports the counts, not the
// unknown x. Then the values are taken in order, each with its type name checked before its
// number. So 1.5 as "Derive" reports the name, while 1.5 as "derive" followed by an "x" reports
// the number. Type names are case-sensitive, unlike member keys.
TEST(ValuelistDecodeRejects, ValueChecks) {
    // Derives and counters need plain integers, so 1.0 and 1e3 fail although they are whole, and a
    // counter is held to the signed range as well. A null value reads as empty text, which no
    // integer can be parsed from, though a gauge accepts it. A quoted number must be a JSON number
    // literal by itself: a leading zero, a plus sign or a space next to it is refused, and the
    // text then names the field.
    expectAll({
        {oneList(R"("values":[1,2],"dstypes":["gauge"])"),
         "invalid data: 2 value(s), 1 data source type(s)"},
        {oneList(R"("dstypes":["gauge"])"), "invalid data: 0 value(s), 1 data source type(s)"},
        {oneList(R"("values":[1],"dstypes":["x","y"])"),
         "invalid data: 1 value(s), 2 data source type(s)"},
        // U+FB06 folds to "st" only under full case folding, so this key fills nothing.
        {oneList("\"values\":[1],\"d\uFB06ypes\":[\"gauge\"]"),
         "invalid data: 1 value(s), 0 data source type(s)"},
        {oneList(R"("values":[1],"dstypes":["Gauge"])"), R"(unexpected data source type: "Gauge")"},
        {oneList(R"("values":[1],"dstypes":[null])"), R"(unexpected data source type: "")"},
        {oneList(R"("values":[1.5],"dstypes":["Derive"])"),
         R"(unexpected data source type: "Derive")"},
        {oneList(R"("values":[1,2],"dstypes":["gauge","x\n"])"),
         R"(unexpected data source type: "x\n")"},
        {oneList(R"("values":[1.5,1],"dstypes":["derive","x"])"),
         R"(parsing "1.5": invalid syntax)"},
        {oneList(R"("values":[1e400],"dstypes":["gauge"])"),
         R"(parsing "1e400": value out of range)"},
        {oneList(R"("values":[-1.7976931348623159e308],"dstypes":["gauge"])"),
         R"(parsing "-1.7976931348623159e308": value out of range)"},
        {oneList(R"("values":[9223372036854775808],"dstypes":["derive"])"),
         R"(parsing "9223372036854775808": value out of range)"},
        {oneList(R"("values":[-9223372036854775809],"dstypes":["derive"])"),
         R"(parsing "-9223372036854775809": value out of range)"},
        {oneList(R"("values":[1.0],"dstypes":["derive"])"), R"(parsing "1.0": invalid syntax)"},
        {oneList(R"("values":[1e3],"dstypes":["derive"])"), R"(parsing "1e3": invalid syntax)"},
        {oneList(R"("values":[9223372036854775808],"dstypes":["counter"])"),
         R"(parsing "9223372036854775808": value out of range)"},
        {oneList(R"("values":[null],"dstypes":["derive"])"), R"(parsing "": invalid syntax)"},
        {oneList(R"("values":[null],"dstypes":["counter"])"), R"(parsing "": invalid syntax)"},
        {oneList(R"("values":["042"],"dstypes":["derive"])"),
         R"(invalid number literal "042" in value list field "values")"},
        {oneList(R"("values":[" 42"],"dstypes":["derive"])"),
         R"(invalid number literal " 42" in value list field "values")"},
        {oneList(R"("values":[""],"dstypes":["gauge"])"),
         R"(invalid number literal "" in value list field "values")"},
        {oneList(R"("values":["42 "],"dstypes":["gauge"])"),
         R"(invalid number literal "42 " in value list field "values")"},
        {oneList(R"("values":["NaN"],"dstypes":["gauge"])"),
         R"(invalid number literal "NaN" in value list field "values")"},
        {oneList(R"("values":["+1"],"dstypes":["gauge"])"),
         R"(invalid number literal "+1" in value list field "values")"},
    });
}

TEST(ValuelistDecodeRejects, TimesThatDoNotParse) {
    expectAll({
        {oneList(R"("time":"123")"), R"(parsing "\"123\"": invalid syntax)"},
        {oneList(R"("time":"\u0031")"), R"(parsing "\"\\u0031\"": invalid syntax)"},
        {oneList(R"("time":null)"), R"(parsing "null": invalid syntax)"},
        {oneList(R"("interval":true)"), R"(parsing "true": invalid syntax)"},
        {oneList(R"("interval":{"a": [1, 2]} )"), R"(parsing "{\"a\": [1, 2]}": invalid syntax)"},
        {oneList(R"("TIME":[1])"), R"(parsing "[1]": invalid syntax)"},
        {oneList(R"("time":1e400)"), R"(parsing "1e400": value out of range)"},
    });
}

// Strings, numbers, booleans and null are accepted as entries; objects and arrays are not. The raw
// text is quoted as for times, but a number out of range gets this same message and no separate
// one. In the last row both a and b are bad, and a is reported because it comes first.
TEST(ValuelistDecodeRejects, MetadataOfNoAcceptedForm) {
    expectAll({
        {oneList(R"("meta":{"a":{}})"), R"(unable to parse "{}" as meta entry)"},
        {oneList(R"("meta":{"a": [1, "x\n"] })"),
         R"(unable to parse "[1, \"x\\n\"]" as meta entry)"},
        {oneList(R"("meta":{"a":1e400})"), R"(unable to parse "1e400" as meta entry)"},
        {oneList(R"("meta":{"ok":1,"a":-1E+999,"b":[]})"),
         R"(unable to parse "-1E+999" as meta entry)"},
    });
}

// Syntax has to be followed to the end of the outermost value even after another fault is found:
// [5,{"values":[1] already has a wrong element, yet the missing end is reported. Past that end
// nothing counts, so {"a":1}xyz reports the object and not the x.
TEST(ValuelistDecodeRejects, FaultOrder) {
    // Within one object the order is conversion faults, wrong types, then the count and type name
    // checks, wherever the members stand: host 1 followed by time "x" reports the time. Between
    // elements position decides instead, so the unknown type "x" in element 1 is reported before
    // the unparsable time in element 2.
    expectAll({
        // A syntax fault anywhere in the value wins over every other fault.
        {R"([{"host":1},x])", "invalid character 'x' looking for beginning of value"},
        {R"([5,{"values":[1])", "unexpected end of JSON input"},
        {R"([{"meta":{"a":{}}},{)", "unexpected end of JSON input"},
        {R"({"a":1)", "unexpected end of JSON input"},
        {oneList(R"("values":["x"],"host":1,"y":[1 2])"),
         "invalid character '2' after array element"},
        // Faults in converting values end the reading at once, before wrong types are reported.
        {oneList(R"("host":1,"values":["x"])"),
         R"(invalid number literal "x" in value list field "values")"},
        {oneList(R"("host":1,"time":"x")"), R"(parsing "\"x\"": invalid syntax)"},
        {oneList(R"("host":1,"meta":{"a":[]})"), R"(unable to parse "[]" as meta entry)"},
        {oneList(R"("values":["x"],"time":"y")"),
         R"(invalid number literal "x" in value list field "values")"},
        // Wrong types are reported when the object has been read, before its checks.
        {oneList(R"("values":[1],"host":1)"),
         R"(cannot read number as value list field "host" (want string or null))"},
        {oneList(R"("values":[1],"dstypes":[],"host":1)"),
         R"(cannot read number as value list field "host" (want string or null))"},
        // The first element that fails decides.
        {R"([5,{"values":[1]}])", "cannot read number as batch element 0 (want object or null)"},
        {R"([{"values":[1]},5])", "invalid data: 1 value(s), 0 data source type(s)"},
        {R"([{},{"values":[1],"dstypes":["x"]},{"time":"z"}])",
         R"(unexpected data source type: "x")"},
        {R"({"a":1}xyz)", "cannot read object as batch (want array or null)"},
    });
}

}  // namespace
}  // namespace metricfeed::valuelist
