// Expected strings were produced with CPython 3.11's json.dumps / repr(float)
// and pasted here as literals.  Non-ASCII bytes are written as octal escapes
// (three digits, so a following character can never extend the escape).

#include "json/json_text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using rigd::json::dump;
using rigd::json::dump_to;
using rigd::json::python_float_repr;
using rigd::json::TextForm;

// Takes the form by value and returns a copy with sort_keys set, so factory results can be passed
// straight in.
TextForm sorted(TextForm f) {
    f.sort_keys = true;
    return f;
}

// indented(2) uses "," as item separator; setting ", " shows that the trailing space survives
// before each newline, as the spaced_indent2 rows expect.
TextForm spaced_indent2() {  // json.dumps(x, indent=2, separators=(', ', ': '))
    TextForm f = TextForm::indented(2);
    f.item_separator = ", ";
    return f;
}

// Maps the names used in the table to forms. An unknown name records a failure and returns a
// default TextForm, so the loop goes on and the row then mismatches visibly.
TextForm form_named(const std::string& name) {
    if (name == "compact") return TextForm::compact();                 // separators=(',', ':'), ensure_ascii=False
    if (name == "python_default") return TextForm::python_default();   // json.dumps(x)
    if (name == "indented2") return TextForm::indented(2);             // indent=2
    if (name == "indented0") return TextForm::indented(0);             // indent=0
    if (name == "indented4_raw") return TextForm::indented(4, false);  // indent=4, ensure_ascii=False
    if (name == "sorted_default") return sorted(TextForm::python_default());
    if (name == "sorted_indented2") return sorted(TextForm::indented(2));
    if (name == "sorted_compact") return sorted(TextForm::compact());
    if (name == "spaced_indent2") return spaced_indent2();
    ADD_FAILURE() << "unknown form " << name;
    return {};
}

// ---------------------------------------------------------------------------
// Layout: (input document as JSON text, form, expected json.dumps output).

struct LayoutCase {
    // input is JSON text for boost::json::parse, form is a form_named key, and expected is the
    // exact output.
    const char* input;
    const char* form;
    const char* expected;
};

// indent 0 still breaks lines but indents nothing, and empty containers never break in any form.
// The uint64 maximum must print in full rather than passing through double.
const LayoutCase kLayoutCases[] = {
    {"null", "compact", "null"},
    {"true", "compact", "true"},
    {"false", "python_default", "false"},
    {"0", "compact", "0"},
    {"-1", "indented2", "-1"},
    {"9223372036854775807", "compact", "9223372036854775807"},
    {"-9223372036854775808", "python_default", "-9223372036854775808"},
    {"18446744073709551615", "compact", "18446744073709551615"},  // uint64
    {"\"x\"", "indented2", "\"x\""},

    // Empty containers stay "[]" / "{}" in every form.
    {"[]", "compact", "[]"},
    {"[]", "python_default", "[]"},
    {"[]", "indented2", "[]"},
    {"[]", "indented0", "[]"},
    {"[]", "sorted_indented2", "[]"},
    {"[]", "spaced_indent2", "[]"},
    {"{}", "compact", "{}"},
    {"{}", "python_default", "{}"},
    {"{}", "indented2", "{}"},
    {"{}", "indented0", "{}"},
    {"{}", "sorted_default", "{}"},
    {"[[]]", "python_default", "[[]]"},
    {"[[]]", "indented2", "[\n  []\n]"},
    {"[[]]", "indented0", "[\n[]\n]"},
    {R"({"a":{}})", "python_default", R"({"a": {}})"},
    {R"({"a":{}})", "indented2", "{\n  \"a\": {}\n}"},
    {R"({"a":{}})", "indented0", "{\n\"a\": {}\n}"},

    {R"({"a":[1,2],"b":{}})", "compact", R"({"a":[1,2],"b":{}})"},
    {R"({"a":[1,2],"b":{}})", "python_default", R"({"a": [1, 2], "b": {}})"},
    {R"({"a":[1,2],"b":{}})", "indented2", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}"},
    {R"({"a":[1,2],"b":{}})", "indented0", "{\n\"a\": [\n1,\n2\n],\n\"b\": {}\n}"},

    // Insertion (declared) order is kept unless sort_keys.
    {R"({"b":1,"a":2})", "compact", R"({"b":1,"a":2})"},
    {R"({"b":1,"a":2})", "python_default", R"({"b": 1, "a": 2})"},
    {R"({"b":1,"a":2})", "indented2", "{\n  \"b\": 1,\n  \"a\": 2\n}"},
    {R"({"b":1,"a":2})", "sorted_default", R"({"a": 2, "b": 1})"},
    {R"({"b":1,"a":2})", "sorted_indented2", "{\n  \"a\": 2,\n  \"b\": 1\n}"},

    {R"({"z":1,"a":{"y":[true,null,"x"],"b":[]},"m":[[],[{}]]})", "compact",
     R"({"z":1,"a":{"y":[true,null,"x"],"b":[]},"m":[[],[{}]]})"},
    {R"({"z":1,"a":{"y":[true,null,"x"],"b":[]},"m":[[],[{}]]})", "python_default",
     R"({"z": 1, "a": {"y": [true, null, "x"], "b": []}, "m": [[], [{}]]})"},
    {R"({"z":1,"a":{"y":[true,null,"x"],"b":[]},"m":[[],[{}]]})", "indented2",
     "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": [\n      true,\n      null,\n      \"x\"\n    ],\n    \"b\": []\n  },\n"
     "  \"m\": [\n    [],\n    [\n      {}\n    ]\n  ]\n}"},
    {R"({"z":1,"a":{"y":[true,null,"x"],"b":[]},"m":[[],[{}]]})", "indented0",
     "{\n\"z\": 1,\n\"a\": {\n\"y\": [\ntrue,\nnull,\n\"x\"\n],\n\"b\": []\n},\n\"m\": [\n[],\n[\n{}\n]\n]\n}"},
    {R"({"z":1,"a":{"y":[true,null,"x"],"b":[]},"m":[[],[{}]]})", "indented4_raw",
     "{\n    \"z\": 1,\n    \"a\": {\n        \"y\": [\n            true,\n            null,\n            \"x\"\n"
     "        ],\n        \"b\": []\n    },\n    \"m\": [\n        [],\n        [\n            {}\n        ]\n    ]\n}"},
    {R"({"z":1,"a":{"y":[true,null,"x"],"b":[]},"m":[[],[{}]]})", "sorted_default",
     R"({"a": {"b": [], "y": [true, null, "x"]}, "m": [[], [{}]], "z": 1})"},
    {R"({"z":1,"a":{"y":[true,null,"x"],"b":[]},"m":[[],[{}]]})", "sorted_indented2",
     "{\n  \"a\": {\n    \"b\": [],\n    \"y\": [\n      true,\n      null,\n      \"x\"\n    ]\n  },\n"
     "  \"m\": [\n    [],\n    [\n      {}\n    ]\n  ],\n  \"z\": 1\n}"},
    {R"({"z":1,"a":{"y":[true,null,"x"],"b":[]},"m":[[],[{}]]})", "sorted_compact",
     R"({"a":{"b":[],"y":[true,null,"x"]},"m":[[],[{}]],"z":1})"},
    // Python keeps the item separator's trailing space before the newline.
    {R"({"z":1,"a":{"y":[true,null,"x"],"b":[]},"m":[[],[{}]]})", "spaced_indent2",
     "{\n  \"z\": 1, \n  \"a\": {\n    \"y\": [\n      true, \n      null, \n      \"x\"\n    ], \n    \"b\": []\n  }, \n"
     "  \"m\": [\n    [], \n    [\n      {}\n    ]\n  ]\n}"},

    // Non-ASCII keys; sort_keys orders by code point ("" < "A" < "a" < "z" < U+E9 < U+FFFF < U+1F600).
    {"{\"\303\251\":1,\"z\":2,\"\360\237\230\200\":3,\"\357\277\277\":4,\"A\":5,\"\":6,\"a\":{\"d\":1,\"c\":2}}", "compact",
     "{\"\303\251\":1,\"z\":2,\"\360\237\230\200\":3,\"\357\277\277\":4,\"A\":5,\"\":6,\"a\":{\"d\":1,\"c\":2}}"},
    {"{\"\303\251\":1,\"z\":2,\"\360\237\230\200\":3,\"\357\277\277\":4,\"A\":5,\"\":6,\"a\":{\"d\":1,\"c\":2}}", "python_default",
     R"({"\u00e9": 1, "z": 2, "\ud83d\ude00": 3, "\uffff": 4, "A": 5, "": 6, "a": {"d": 1, "c": 2}})"},
    {"{\"\303\251\":1,\"z\":2,\"\360\237\230\200\":3,\"\357\277\277\":4,\"A\":5,\"\":6,\"a\":{\"d\":1,\"c\":2}}", "indented4_raw",
     "{\n    \"\303\251\": 1,\n    \"z\": 2,\n    \"\360\237\230\200\": 3,\n    \"\357\277\277\": 4,\n    \"A\": 5,\n"
     "    \"\": 6,\n    \"a\": {\n        \"d\": 1,\n        \"c\": 2\n    }\n}"},
    {"{\"\303\251\":1,\"z\":2,\"\360\237\230\200\":3,\"\357\277\277\":4,\"A\":5,\"\":6,\"a\":{\"d\":1,\"c\":2}}", "sorted_default",
     R"({"": 6, "A": 5, "a": {"c": 2, "d": 1}, "z": 2, "\u00e9": 1, "\uffff": 4, "\ud83d\ude00": 3})"},
    {"{\"\303\251\":1,\"z\":2,\"\360\237\230\200\":3,\"\357\277\277\":4,\"A\":5,\"\":6,\"a\":{\"d\":1,\"c\":2}}", "sorted_indented2",
     "{\n  \"\": 6,\n  \"A\": 5,\n  \"a\": {\n    \"c\": 2,\n    \"d\": 1\n  },\n  \"z\": 2,\n  \"\\u00e9\": 1,\n"
     "  \"\\uffff\": 4,\n  \"\\ud83d\\ude00\": 3\n}"},
    {"{\"\303\251\":1,\"z\":2,\"\360\237\230\200\":3,\"\357\277\277\":4,\"A\":5,\"\":6,\"a\":{\"d\":1,\"c\":2}}", "sorted_compact",
     "{\"\":6,\"A\":5,\"a\":{\"c\":2,\"d\":1},\"z\":2,\"\303\251\":1,\"\357\277\277\":4,\"\360\237\230\200\":3}"},

    {"[\"\303\251\",{\"\342\202\254\":\"\360\237\230\200\"}]", "compact",
     "[\"\303\251\",{\"\342\202\254\":\"\360\237\230\200\"}]"},
    {"[\"\303\251\",{\"\342\202\254\":\"\360\237\230\200\"}]", "python_default",
     R"(["\u00e9", {"\u20ac": "\ud83d\ude00"}])"},
    {"[\"\303\251\",{\"\342\202\254\":\"\360\237\230\200\"}]", "indented2",
     "[\n  \"\\u00e9\",\n  {\n    \"\\u20ac\": \"\\ud83d\\ude00\"\n  }\n]"},
    {"[\"\303\251\",{\"\342\202\254\":\"\360\237\230\200\"}]", "indented0",
     "[\n\"\\u00e9\",\n{\n\"\\u20ac\": \"\\ud83d\\ude00\"\n}\n]"},
    {"[\"\303\251\",{\"\342\202\254\":\"\360\237\230\200\"}]", "indented4_raw",
     "[\n    \"\303\251\",\n    {\n        \"\342\202\254\": \"\360\237\230\200\"\n    }\n]"},
};

// Inputs are parsed rather than built, so objects keep the key order of the text, which the
// insertion-order rows rely on.
TEST(JsonText, LayoutTable) {
    for (const LayoutCase& c : kLayoutCases) {
        SCOPED_TRACE(std::string("input ") + c.input + " form " + c.form);
        const boost::json::value v = boost::json::parse(c.input);
        EXPECT_EQ(dump(v, form_named(c.form)), c.expected);
    }
}

// dump with no form behaves as compact, which leaves non-ASCII bytes unescaped.
TEST(JsonText, DefaultFormIsCompact) {
    const boost::json::value v = boost::json::parse("{\"k\":[1,\"\303\251\"]}");
    EXPECT_EQ(dump(v), "{\"k\":[1,\"\303\251\"]}");
}

// indent -1 means a single line. indented() pairs "," with ": " and defaults ensure_ascii to true
// unless its second argument is false.
TEST(JsonText, Factories) {
    const TextForm c = TextForm::compact();
    EXPECT_EQ(c.item_separator, ",");
    EXPECT_EQ(c.key_separator, ":");
    EXPECT_EQ(c.indent, -1);
    EXPECT_FALSE(c.ensure_ascii);
    EXPECT_FALSE(c.sort_keys);

    const TextForm p = TextForm::python_default();
    EXPECT_EQ(p.item_separator, ", ");
    EXPECT_EQ(p.key_separator, ": ");
    EXPECT_EQ(p.indent, -1);
    EXPECT_TRUE(p.ensure_ascii);
    EXPECT_FALSE(p.sort_keys);

    const TextForm i = TextForm::indented(3);
    EXPECT_EQ(i.item_separator, ",");
    EXPECT_EQ(i.key_separator, ": ");
    EXPECT_EQ(i.indent, 3);
    EXPECT_TRUE(i.ensure_ascii);
    EXPECT_FALSE(TextForm::indented(3, false).ensure_ascii);
}

// Doubles take Python's spelling: integral ones keep ".0", non-finite ones become NaN or Infinity,
// and 1e16 switches to exponent form. Integers print without ".0", and the uint64 maximum prints
// exactly.
TEST(JsonText, BuiltValuesWithNumbers) {
    // json.dumps({"n": [1.0, 0.5, nan, inf, -inf, -0.0, 1e16, 1e20], "i": -7,
    //             "u": 18446744073709551615}, indent=2)
    boost::json::object o;
    o["n"] = boost::json::array{1.0, 0.5, std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), -0.0, 1e16, 1e20};
    // The explicit int64 and uint64 types make boost::json store integers, not doubles, so they
    // print as integers.
    o["i"] = std::int64_t{-7};
    o["u"] = std::uint64_t{18446744073709551615ull};
    EXPECT_EQ(dump(o, TextForm::indented(2)),
              "{\n  \"n\": [\n    1.0,\n    0.5,\n    NaN,\n    Infinity,\n    -Infinity,\n    -0.0,\n"
              "    1e+16,\n    1e+20\n  ],\n  \"i\": -7,\n  \"u\": 18446744073709551615\n}");
    // A nested value can be dumped on its own; o["n"] is just the array.
    EXPECT_EQ(dump(o["n"], TextForm::python_default()),
              "[1.0, 0.5, NaN, Infinity, -Infinity, -0.0, 1e+16, 1e+20]");
}

// ---------------------------------------------------------------------------
// Floats: (double, repr(double)).

struct FloatCase {
    double value;
    const char* repr;
};

// The boundaries are visible here: 1000000000000000.0 stays positional while 1e+16 does not, and
// 0.0001 stays positional while 5e-05 does not. Exponents carry a sign and at least two digits.
// Digits are the shortest that round-trip, so 0.1 prints as 0.1 but 0.1 + 0.2 needs
// 0.30000000000000004.
const FloatCase kFloatCases[] = {
    {0.05, "0.05"},
    {100.0, "100.0"},
    {5e-05, "5e-05"},
    {0.0001, "0.0001"},
    {1e+16, "1e+16"},
    {1000000000000000.0, "1000000000000000.0"},
    {1.5e+300, "1.5e+300"},
    {-0.0, "-0.0"},
    {0.0, "0.0"},
    {123456789.123, "123456789.123"},
    {1.0, "1.0"},
    {-1.5, "-1.5"},
    {0.1, "0.1"},
    {0.30000000000000004, "0.30000000000000004"},
    {0.3333333333333333, "0.3333333333333333"},
    {0.6666666666666666, "0.6666666666666666"},
    {1e+22, "1e+22"},
    {1e-07, "1e-07"},
    {123.456, "123.456"},
    {0.001, "0.001"},
    {1e-05, "1e-05"},
    {9999999999999998.0, "9999999999999998.0"},
    {1.2345678901234568e+16, "1.2345678901234568e+16"},
    {9007199254740992.0, "9007199254740992.0"},
    {-123.0, "-123.0"},
    {1e+100, "1e+100"},
    {1e-100, "1e-100"},
    {1.7976931348623157e+308, "1.7976931348623157e+308"},
    {5e-324, "5e-324"},
    {2.2250738585072014e-308, "2.2250738585072014e-308"},
    {1e+17, "1e+17"},
    {0.00012345, "0.00012345"},
    {1.5e-05, "1.5e-05"},
    {4.35, "4.35"},
    {2.675, "2.675"},
    {1e+21, "1e+21"},
    {1.23e-18, "1.23e-18"},
    {-2.5e-10, "-2.5e-10"},
    {12345000000000.0, "12345000000000.0"},
};

// Each value is checked three ways. repr and both dump forms must agree, so float text depends
// neither on separators nor on ensure_ascii.
TEST(JsonText, FloatTable) {
    for (const FloatCase& c : kFloatCases) {
        SCOPED_TRACE(c.repr);
        EXPECT_EQ(python_float_repr(c.value), c.repr);
        EXPECT_EQ(dump(boost::json::value(c.value)), c.repr);
        EXPECT_EQ(dump(boost::json::value(c.value), TextForm::python_default()), c.repr);
    }
}

// repr and dump spell non-finite values differently: repr gives lower-case nan and inf, dump gives
// NaN and Infinity. Both drop NaN's sign and keep infinity's.
TEST(JsonText, NonFiniteFloats) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // repr(float(...))
    EXPECT_EQ(python_float_repr(nan), "nan");
    EXPECT_EQ(python_float_repr(-nan), "nan");
    EXPECT_EQ(python_float_repr(inf), "inf");
    EXPECT_EQ(python_float_repr(-inf), "-inf");
    // json.dumps(...)
    EXPECT_EQ(dump(boost::json::value(nan)), "NaN");
    EXPECT_EQ(dump(boost::json::value(-nan)), "NaN");
    EXPECT_EQ(dump(boost::json::value(inf)), "Infinity");
    EXPECT_EQ(dump(boost::json::value(-inf)), "-Infinity");
}

// ---------------------------------------------------------------------------
// Strings: (UTF-8 input, json.dumps(s, ensure_ascii=False), json.dumps(s)).

struct StringCase {
    // Each row is a string fed to both forms.
    const char* input;
    const char* raw;    // ensure_ascii=false
    const char* ascii;  // ensure_ascii=true
};

const StringCase kEscapeCases[] = {
    {"", R"("")", R"("")"},
    {"plain text", R"("plain text")", R"("plain text")"},
    {R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
    {"\n\015\011\010\014", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
    {"\001\037\033", R"("\u0001\u001f\u001b")", R"("\u0001\u001f\u001b")"},
    {"\177", "\"\177\"", R"("\u007f")"},  // DEL: raw unless ensure_ascii
    {"/<>&'", R"("/<>&'")", R"("/<>&'")"},
    {"\303\251\342\202\254\360\237\230\200", "\"\303\251\342\202\254\360\237\230\200\"",
     R"("\u00e9\u20ac\ud83d\ude00")"},
    {"\342\200\250\342\200\251", "\"\342\200\250\342\200\251\"", R"("\u2028\u2029")"},
    {"\357\277\277", "\"\357\277\277\"", R"("\uffff")"},
    {"\364\217\277\277", "\"\364\217\277\277\"", R"("\udbff\udfff")"},  // U+10FFFF
    {"\302\200\302\237\302\240", "\"\302\200\302\237\302\240\"", R"("\u0080\u009f\u00a0")"},
    {"tab\011here \303\251\"", "\"tab\\there \303\251\\\"\"", R"("tab\there \u00e9\"")"},
    {"\360\237\230\200x", "\"\360\237\230\200x\"", R"("\ud83d\ude00x")"},
};

// A lone string is unaffected by separators, so compact stands for ensure_ascii off and
// python_default for on.
TEST(JsonText, EscapeTable) {
    for (const StringCase& c : kEscapeCases) {
        SCOPED_TRACE(c.ascii);
        // Built from a char pointer, the string stops at the first NUL byte, which is why
        // EmbeddedNul builds from a std::string with an explicit length.
        const boost::json::value v = boost::json::string(c.input);
        EXPECT_EQ(dump(v, TextForm::compact()), c.raw);
        EXPECT_EQ(dump(v, TextForm::python_default()), c.ascii);
    }
}

TEST(JsonText, EmbeddedNul) {
    const boost::json::value v = boost::json::string(std::string("a\0b", 3));
    EXPECT_EQ(dump(v), R"("a\u0000b")");
    EXPECT_EQ(dump(v, TextForm::python_default()), R"("a\u0000b")");
}

// Invalid UTF-8: each maximal ill-formed subpart becomes one U+FFFD, as
// json.dumps(b.decode('utf-8', 'replace'), ...).
const StringCase kInvalidUtf8Cases[] = {
    {"a\377b", "\"a\357\277\275b\"", R"("a\ufffdb")"},
    {"\342\202", "\"\357\277\275\"", R"("\ufffd")"},            // truncated at end
    {"\342\202x", "\"\357\277\275x\"", R"("\ufffdx")"},         // truncated before ASCII
    {"\355\240\200", "\"\357\277\275\357\277\275\357\277\275\"", R"("\ufffd\ufffd\ufffd")"},  // surrogate
    {"\300\257", "\"\357\277\275\357\277\275\"", R"("\ufffd\ufffd")"},  // overlong
    {"\364\220\200\200", "\"\357\277\275\357\277\275\357\277\275\357\277\275\"",
     R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
    {"\360\237\230", "\"\357\277\275\"", R"("\ufffd")"},
    {"\340\200\200", "\"\357\277\275\357\277\275\357\277\275\"", R"("\ufffd\ufffd\ufffd")"},
    {"\200\277", "\"\357\277\275\357\277\275\"", R"("\ufffd\ufffd")"},  // lone continuations
    {"\303\251\303", "\"\303\251\357\277\275\"", R"("\u00e9\ufffd")"},
    {"ok\360\237\230\200\365", "\"ok\360\237\230\200\357\277\275\"", R"("ok\ud83d\ude00\ufffd")"},
};

TEST(JsonText, InvalidUtf8IsReplaced) {
    for (const StringCase& c : kInvalidUtf8Cases) {
        SCOPED_TRACE(c.ascii);
        const boost::json::value v = boost::json::string(c.input);
        EXPECT_EQ(dump(v, TextForm::compact()), c.raw);
        EXPECT_EQ(dump(v, TextForm::python_default()), c.ascii);
    }
}

TEST(JsonText, InvalidUtf8KeysSortAsReplacement) {
    // Keys sort as the text they are written as: "\377" is U+FFFD, which sorts
    // below U+FFFE and U+1F600 (byte order would put it last).
    boost::json::object o;
    o["\360\237\230\200"] = 3;  // U+1F600
    o["\357\277\276"] = 2;      // U+FFFE
    o["\377"] = 1;              // invalid -> U+FFFD
    o["a"] = 4;
    // ensure_ascii is switched off after sorting is set, showing that key order is the same
    // whether keys are escaped or not.
    TextForm raw = sorted(TextForm::python_default());
    raw.ensure_ascii = false;
    EXPECT_EQ(dump(o, raw),
              "{\"a\": 4, \"\357\277\275\": 1, \"\357\277\276\": 2, \"\360\237\230\200\": 3}");
    EXPECT_EQ(dump(o, sorted(TextForm::python_default())),
              R"({"a": 4, "\ufffd": 1, "\ufffe": 2, "\ud83d\ude00": 3})");
}

// ---------------------------------------------------------------------------

TEST(JsonText, DumpToAppends) {
    // dump_to appends after existing contents instead of replacing them.
    std::string out = "prefix:";
    dump_to(out, boost::json::parse(R"({"a":[1,2]})"), TextForm::python_default());
    EXPECT_EQ(out, R"(prefix:{"a": [1, 2]})");
}

TEST(JsonText, LargeDocuments) {
    boost::json::array a;
    // The array holds 100000 integers so that output sizes can be checked against lengths computed
    // once in Python.
    for (std::int64_t i = 0; i < 100000; ++i) a.emplace_back(i);
    const boost::json::value v = std::move(a);

    const std::string one_line = dump(v, TextForm::python_default());
    // Checking the total size and both ends catches dropped or repeated items without storing the
    // whole expected text.
    EXPECT_EQ(one_line.size(), 688890u);  // len(json.dumps(list(range(100000))))
    EXPECT_EQ(one_line.substr(0, 10), "[0, 1, 2, ");
    EXPECT_EQ(one_line.substr(one_line.size() - 13), "99998, 99999]");

    const std::string indented = dump(v, TextForm::indented(1));
    // indented(1) is 100002 bytes longer: each of the 99999 ", " separators becomes ",\n " (+1
    // each), the opening "[" gains "\n " (+2), and the closing "]" gains "\n" (+1).
    EXPECT_EQ(indented.size(), 788892u);  // ... indent=1
    EXPECT_EQ(indented.substr(indented.size() - 9), "\n 99999\n]");

    std::string big;
    // Each pass appends the two UTF-8 bytes of é, 200000 bytes in all.
    for (int i = 0; i < 100000; ++i) big += "\303\251";
    const std::string escaped = dump(boost::json::string(big), TextForm::python_default());
    EXPECT_EQ(escaped.size(), 600002u);  // len(json.dumps("é" * 100000))
    EXPECT_EQ(escaped.substr(0, 13), R"("\u00e9\u00e9)");
}

}  // namespace
