/*
 * Pins the output and input rules of base::json by comparing exact bytes: how strings are quoted,
 * how Writer lays out containers and scalars, and what Parse accepts and keeps. Many tests are
 * tables looped over with the case name or input printed on failure. Values that were parsed or
 * built by hand are also passed to Write, so reader and writer are held to the same rules on
 * member order and number literals. WriteSample and MustParse are the shared helpers, and no state
 * passes between tests.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

namespace {

using base::json::Kind;
using base::json::ParseOptions;
using base::json::Value;
using base::json::WriteOptions;
using base::json::Writer;

// ---- writing strings ----

struct QuoteCase {
  const char* name;
  // Held as std::string because one case starts with a NUL byte and gives its length explicitly; a
  // char pointer would end there.
  std::string in;
  bool escapeLineSeparators;
  std::string want;
};

TEST(JsonQuoteTest, EscapesUnderTheWriterRules) {
  const QuoteCase cases[] = {
      {"plain", "hello", false, R"("hello")"},
      {"html_chars", "<a href=\"x\">&</a>", false, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"quote_and_backslash", "a\"b\\c", false, R"("a\"b\\c")"},
      {"slash_not_escaped", "a/b", false, R"("a/b")"},
      {"short_escapes", "\n\r\t\b\f", false, R"("\n\r\t\b\f")"},
      {"other_controls_lowercase_hex", std::string("\x00\x01\x1b\x1f", 4), false, R"("\u0000\u0001\u001b\u001f")"},
      {"multibyte_kept", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", false, "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"line_separators_raw_by_default", "a\xe2\x80\xa8" "b\xe2\x80\xa9", false, "\"a\xe2\x80\xa8" "b\xe2\x80\xa9\""},
      {"line_separators_escaped_when_asked", "a\xe2\x80\xa8" "b\xe2\x80\xa9", true, R"("a\u2028b\u2029")"},
      {"invalid_byte", "a\xff" "b", false, R"("a\ufffdb")"},
      {"one_replacement_per_bad_byte", "\xff\xfe", false, R"("\ufffd\ufffd")"},
      {"truncated_sequence", "x\xe2\x82", false, R"("x\ufffd\ufffd")"},
      {"overlong_slash", "\xc0\xaf", false, R"("\ufffd\ufffd")"},
      {"encoded_surrogate", "\xed\xa0\x80", false, R"("\ufffd\ufffd\ufffd")"},
      {"empty", "", false, R"("")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json::Quote(c.in, c.escapeLineSeparators), c.want) << c.name;
  }
}

TEST(JsonQuoteTest, AppendQuotedAppends) {
  std::string out = "x=";
  // The buffer starts non-empty to show that existing text stays in front of the quoted string.
  base::json::AppendQuoted(out, "<");
  EXPECT_EQ(out, R"(x="\u003c")");
}

// ---- writer layout ----

void WriteSample(Writer& w) {
  // Both layout tests run these same calls, so a difference in their output comes from the options
  // alone. The sample holds a scalar, a filled array and an empty one because indentation treats
  // the last two differently.
  w.BeginObject();
  w.Key("a").Int(1);
  w.Key("b").BeginArray().String("x").EndArray();
  w.Key("c").BeginArray().EndArray();
  w.EndObject();
}

TEST(JsonWriterTest, CompactLayout) {
  Writer w;
  WriteSample(w);
  EXPECT_EQ(w.str(), R"({"a":1,"b":["x"],"c":[]})");
}

TEST(JsonWriterTest, IndentedLayout) {
  // Two spaces are added per level and one follows the colon, but an empty array stays on its line
  // as [].
  Writer w(WriteOptions{.indent = 2});
  WriteSample(w);
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ],\n  \"c\": []\n}");
}

TEST(JsonWriterTest, IndentedNestingAndEmptyContainers) {
  Writer w(WriteOptions{.indent = 2});
  w.BeginArray();
  w.BeginObject().EndObject();
  // Nesting inside an array checks that the depth falls back after the inner objects close: false
  // must line up with the first {}.
  w.BeginObject().Key("k").BeginObject().Key("n").Null().EndObject().EndObject();
  w.Bool(false);
  w.EndArray();
  EXPECT_EQ(w.str(),
            "[\n"
            "  {},\n"
            "  {\n"
            "    \"k\": {\n"
            "      \"n\": null\n"
            "    }\n"
            "  },\n"
            "  false\n"
            "]");

  // At the top level there is no enclosing container, so a stray line break inside the braces
  // would show here.
  Writer empty(WriteOptions{.indent = 2});
  empty.BeginObject().EndObject();
  EXPECT_EQ(empty.str(), "{}");
}

TEST(JsonWriterTest, KeysAndStringsFollowEscapeRules) {
  Writer w(WriteOptions{.escapeLineSeparators = true});
  // Keys take the same escaping path as values, including the optional U+2028 handling and the
  // replacement of bad bytes.
  w.BeginObject().Key("<k\xe2\x80\xa8>").String("&\xff").EndObject();
  EXPECT_EQ(w.str(), R"({"\u003ck\u2028\u003e":"\u0026\ufffd"})");
}

TEST(JsonWriterTest, ScalarValues) {
  Writer w;
  // The integer extremes matter: the lowest int64 has no positive counterpart to negate into, and
  // the highest uint64 does not fit a signed type.
  w.BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Int(0)
      .Uint(std::numeric_limits<uint64_t>::max())
      .Bool(true)
      .Bool(false)
      .Null()
      .EndArray();
  EXPECT_EQ(w.str(), "[-9223372036854775808,0,18446744073709551615,true,false,null]");
}

TEST(JsonWriterTest, Doubles) {
  // Whole numbers carry no decimal point. Large values are spelled out up to 1e20 and switch to an
  // exponent at 1e21, while a small exponent is not zero-padded (1e-7). Infinity and NaN have no
  // JSON spelling and become null.
  struct {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {1.5, "1.5"},
      {-2.0, "-2"},
      {0.1, "0.1"},
      {100.0, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    // A new writer per case makes the number a complete top-level document.
    Writer w;
    w.Double(c.in);
    EXPECT_EQ(w.str(), c.want) << c.in;
  }
}

TEST(JsonWriterTest, RecordsKeepInsertionOrderAndSortKeysSortsEveryLevel) {
  Value v = Value::Object();
  v.Add("zeta", Value::Int(1));
  // Add hands back a reference to the stored member, which lets the nested object be filled in
  // place. The reference is last used before the next Add on v, so nothing here depends on it
  // surviving that call.
  Value& inner = v.Add("alpha", Value::Object());
  inner.Add("y", Value::Bool(true));
  inner.Add("b", Value());
  v.Add("mid", Value::Array({Value::String("z"), Value::String("a")}));

  EXPECT_EQ(base::json::Write(v), R"({"zeta":1,"alpha":{"y":true,"b":null},"mid":["z","a"]})");
  // Arrays keep their order; only object members move.
  EXPECT_EQ(base::json::Write(v, WriteOptions{.sortKeys = true}),
            R"({"alpha":{"b":null,"y":true},"mid":["z","a"],"zeta":1})");
}

TEST(JsonWriterTest, SortKeysIsBytewiseAscending) {
  // The order follows unsigned byte values: B is 0x42, a is 0x61, b is 0x62, and é starts with
  // 0xc3. Comparing as signed char would wrongly put é first.
  Value v = Value::Object({{"b", Value::Int(1)}, {"B", Value::Int(2)}, {"a", Value::Int(3)}, {"\xc3\xa9", Value::Int(4)}});
  EXPECT_EQ(base::json::Write(v, WriteOptions{.sortKeys = true}), "{\"B\":2,\"a\":3,\"b\":1,\"\xc3\xa9\":4}");
}

TEST(JsonWriterTest, StringMapIsAscending) {
  std::map<std::string, std::string> m{{"z", "1"}, {"a", "<2>"}, {"m", ""}};
  Writer w;
  w.StringMap(m);
  EXPECT_EQ(w.str(), R"({"a":"\u003c2\u003e","m":"","z":"1"})");

  // A map can also stand as a member's value, where it takes the indentation of its surroundings;
  // an empty one still collapses to {}.
  Writer nested(WriteOptions{.indent = 2});
  nested.BeginObject().Key("env").StringMap({}).Key("x").StringMap({{"k", "v"}}).EndObject();
  EXPECT_EQ(nested.str(), "{\n  \"env\": {},\n  \"x\": {\n    \"k\": \"v\"\n  }\n}");
}

// ---- parsing ----

Value MustParse(std::string_view text, ParseOptions opts = {}) {
  auto r = base::json::Parse(text, opts);
  // ASSERT macros need a function returning void, so a refused input is recorded as a failure here
  // and the caller continues with a null Value.
  EXPECT_TRUE(r.has_value()) << "input: " << text << "\nerror: " << (r ? "" : r.error().Text());
  return r ? *r : Value();
}

TEST(JsonParseTest, KindsAndWhitespace) {
  Value v = MustParse(" \t\r\n{\"n\":null,\"t\":true,\"f\":false,\"s\":\"x\",\"i\":-12,\"a\":[1,[]],\"o\":{}} \n");
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.Find("n")->kind(), Kind::Null);
  EXPECT_TRUE(v.Find("t")->IsBool());
  EXPECT_TRUE(v.Find("t")->AsBool());
  EXPECT_FALSE(v.Find("f")->AsBool());
  EXPECT_EQ(v.Find("s")->AsString(), "x");
  EXPECT_EQ(v.Find("i")->AsInt64(), -12);
  ASSERT_TRUE(v.Find("a")->IsArray());
  ASSERT_EQ(v.Find("a")->Items().size(), 2u);
  EXPECT_TRUE(v.Find("a")->Items()[1].IsArray());
  EXPECT_TRUE(v.Find("a")->Items()[1].Items().empty());
  EXPECT_TRUE(v.Find("o")->IsObject());
  // A missing key gives a null pointer, unlike the member "n" above, which exists and holds JSON
  // null.
  EXPECT_EQ(v.Find("missing"), nullptr);

  // A document may be a bare scalar; it need not be an object or array.
  for (const char* scalar : {"null", "true", "\"s\"", "0", " 7 "}) {
    EXPECT_TRUE(base::json::Parse(scalar).has_value()) << scalar;
  }
}

TEST(JsonParseTest, MembersKeepDocumentOrderAndDuplicates) {
  Value v = MustParse(R"({"b":1,"a":2,"b":3})");
  ASSERT_EQ(v.Members().size(), 3u);
  EXPECT_EQ(v.Members()[0].first, "b");
  EXPECT_EQ(v.Members()[1].first, "a");
  EXPECT_EQ(v.Members()[2].first, "b");
  // AsString on a number yields its literal text, so comparing with "3" tells which of the two b
  // members was found.
  ASSERT_NE(v.Find("b"), nullptr);
  EXPECT_EQ(v.Find("b")->AsString(), "3");  // the later duplicate wins
  // Writing it back keeps both duplicates where they were.
  EXPECT_EQ(base::json::Write(v), R"({"b":1,"a":2,"b":3})");
}

TEST(JsonParseTest, NumbersKeepTheirLiteral) {
  // Numbers are kept as text rather than converted: 1.50 keeps its zero, E+ keeps its case and
  // sign, and the 30-digit integer, too big for 64 bits, loses no digits.
  for (const char* lit : {"0", "-0", "1.50", "1e3", "1E+3", "-2.5e-07", "123456789012345678901234567890"}) {
    Value v = MustParse(lit);
    ASSERT_TRUE(v.IsNumber()) << lit;
    EXPECT_EQ(v.AsString(), lit);
    EXPECT_EQ(base::json::Write(v), lit);
  }
}

TEST(JsonParseTest, AsInt64AcceptsOnlyPlainIntegersInRange) {
  // The form of the literal decides as well as its value, so 1.0 and 1e3 give no result although
  // both are whole. One step past either end of the range also gives nullopt instead of wrapping.
  struct {
    const char* lit;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1E3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustParse(c.lit).AsInt64(), c.want) << c.lit;
  }
  // Digits inside a JSON string are not converted; the kind has to be a number.
  EXPECT_EQ(Value::String("5").AsInt64(), std::nullopt);
  EXPECT_EQ(Value::Int(-5).AsInt64(), -5);
}

TEST(JsonParseTest, AsDouble) {
  // The exponent form that AsInt64 refuses is accepted here.
  EXPECT_EQ(MustParse("1e3").AsDouble(), 1000.0);
  EXPECT_EQ(MustParse("-1.5").AsDouble(), -1.5);
  EXPECT_EQ(Value::String("1").AsDouble(), std::nullopt);
}

TEST(JsonParseTest, StringDecoding) {
  struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"short_escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode_escape", R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {"nul_escape", R"("a\u0000b")", std::string("a\0b", 3)},
      {"surrogate_pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"lone_high_surrogate", R"("\ud800x")", "\xef\xbf\xbdx"},
      {"lone_low_surrogate", R"("\udc00")", "\xef\xbf\xbd"},
      {"high_then_plain_escape", R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {"two_high_surrogates", R"("\ud800\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"raw_multibyte_kept", "\"\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"invalid_byte", "\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"truncated_sequence", "\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"encoded_surrogate", "\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"del_allowed", "\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    Value v = MustParse(c.in);
    EXPECT_TRUE(v.IsString()) << c.name;
    EXPECT_EQ(v.AsString(), c.want) << c.name;
  }
}

TEST(JsonParseTest, RefusesInvalidInput) {
  const std::string bad[] = {
      "",
      "   ",
      "{",
      "[",
      "[1",
      "{\"a\"",
      "{\"a\":",
      "{\"a\":1",
      "\"abc",
      "\"abc\\",
      // trailing commas
      "[1,]",
      "{\"a\":1,}",
      "[,1]",
      // leading zeros and other malformed numbers
      "01",
      "-01",
      "[00]",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "1e+",
      "0x10",
      "NaN",
      "Infinity",
      // control characters in strings must be escaped
      std::string("\"a\x01z\"", 5),
      "\"a\tb\"",
      "\"a\nb\"",
      std::string("\"\0\"", 3),
      // bad escapes
      R"("\x41")",
      R"("\u12")",
      R"("\u12g4")",
      R"("\U0041")",
      R"("\ud800\u12")",
      // structure
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "{a:1}",
      "{'a':1}",
      "{1:2}",
      "[1]]",
      "{}}",
      // trailing garbage
      "{} x",
      "1 2",
      "true false",
      "nullx",
      // bad literals
      "tru",
      "nul",
      "True",
      "fals",
  };
  for (const auto& in : bad) {
    auto r = base::json::Parse(in);
    EXPECT_FALSE(r.has_value()) << "accepted: " << in;
  }
}

TEST(JsonParseTest, ErrorsNameTheOffset) {
  // Offsets count bytes from zero, so the bracket after the comma is at 3. In the second input the
  // two spaces are skipped and x is at 4.
  auto r = base::json::Parse("[1,]");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("offset 3"), std::string::npos) << r.error().Text();

  auto g = base::json::Parse("{}  x");
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().Text().find("offset 4"), std::string::npos) << g.error().Text();
}

TEST(JsonParseTest, NestingLimit) {
  // Wraps a 1 in the given number of brackets: depth 3 gives [[[1]]].
  auto nested = [](int depth, char open, char close) {
    std::string s(static_cast<size_t>(depth), open);
    s += "1";
    s.append(static_cast<size_t>(depth), close);
    return s;
  };
  // Objects and arrays share one depth count, and the limit itself is allowed: two objects around
  // one array pass at 3, and one more array fails.
  ParseOptions three{.maxDepth = 3};
  EXPECT_TRUE(base::json::Parse(nested(3, '[', ']'), three).has_value());
  EXPECT_FALSE(base::json::Parse(nested(4, '[', ']'), three).has_value());
  EXPECT_TRUE(base::json::Parse(R"({"a":{"b":[1]}})", three).has_value());
  EXPECT_FALSE(base::json::Parse(R"({"a":{"b":[[1]]}})", three).has_value());

  // The default limit holds at its edge and refuses far deeper input without
  // running out of stack.
  EXPECT_TRUE(base::json::Parse(nested(1000, '[', ']')).has_value());
  EXPECT_FALSE(base::json::Parse(nested(1001, '[', ']')).has_value());
  EXPECT_FALSE(base::json::Parse(std::string(1'000'000, '[')).has_value());
  // Objects nest through a key and a colon, a different route from arrays. At five bytes per level
  // this input is also a million bytes long.
  std::string objects;
  for (int i = 0; i < 200'000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(base::json::Parse(objects).has_value());
}

TEST(JsonParseTest, ParseThenWriteIndented) {
  Value v = MustParse(R"( { "name" : "a<b" , "list" : [ 1 , 2.50 , { } ] , "empty" : [ ] } )");
  EXPECT_EQ(base::json::Write(v), R"({"name":"a\u003cb","list":[1,2.50,{}],"empty":[]})");
  EXPECT_EQ(base::json::Write(v, WriteOptions{.indent = 2}),
            "{\n  \"name\": \"a\\u003cb\",\n  \"list\": [\n    1,\n    2.50,\n    {}\n  ],\n  \"empty\": []\n}");
  // Parsing the indented text must give an equal tree, which means layout adds nothing and 2.50
  // keeps its literal.
  EXPECT_EQ(MustParse(base::json::Write(v, WriteOptions{.indent = 2})), v);
}

TEST(JsonValueTest, Equality) {
  EXPECT_EQ(Value(), Value());
  EXPECT_NE(Value(), Value::Bool(false));
  EXPECT_NE(Value::Number("1"), Value::String("1"));
  EXPECT_NE(Value::Number("1.0"), Value::Number("1"));  // literals, not magnitudes
  // Value::Int(1) has to store the same literal a parsed 1 has, or a hand-built tree would not
  // equal a parsed one.
  EXPECT_EQ(MustParse(R"({"a":[1,"x"]})"), Value::Object({{"a", Value::Array({Value::Int(1), Value::String("x")})}}));
  // Member order is part of equality, although the two objects hold the same pairs.
  EXPECT_NE(MustParse(R"({"a":1,"b":2})"), MustParse(R"({"b":2,"a":1})"));
}

}  // namespace
