/*
 * Tests the JSON layer. Records are declared by json_record overloads listing their fields. They
 * are read from text by a strict reader whose errors carry line and column, or from already parsed
 * nlohmann values without any position. A record accepts either an object keyed by field name or
 * an array of values in field order. The generic parse, the number range rules and the writers
 * format_f32 and quote are covered too. Most tests are tables of input and expected outcome, where
 * an empty error means the read must succeed.
 */
#include "core/json.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace json = core::json;

struct Part {
  std::string name;
  std::optional<std::string> note;
};
// Found by overload on std::type_identity; gives the record name used in error messages and its
// fields in order, and an optional field like note may be absent from an object.
constexpr auto json_record(std::type_identity<Part>) {
  return json::record("Part", json::field("name", &Part::name), json::field("note", &Part::note));
}

struct Sample {
  std::string title;
  float level = 0;
  std::vector<std::string> tags;
  std::map<std::string, Part> parts;
  std::optional<std::string> comment;
};
// This order is both the element order of the array form and the order in which missing fields are
// reported.
constexpr auto json_record(std::type_identity<Sample>) {
  return json::record("Sample", json::field("title", &Sample::title), json::field("level", &Sample::level),
                      json::field("tags", &Sample::tags), json::field("parts", &Sample::parts),
                      json::field("comment", &Sample::comment));
}

struct Prefs {
  std::string voice = "af_bella";
  float speed = 1.0f;
};
constexpr auto json_record(std::type_identity<Prefs>) {
  // json::defaulted lets a field be absent, so it keeps the value from the struct's member
  // initializer.
  return json::record("Prefs", json::field("voice", &Prefs::voice, json::defaulted),
                      json::field("speed", &Prefs::speed, json::defaulted));
}

struct Case {
  std::string input;
  std::string error;  // empty: reading succeeds
};

// ASSERT on the failure branch, so error() is only compared when there is one.
void expect_text(const Case& c, const std::expected<Sample, std::string>& got) {
  SCOPED_TRACE(c.input);
  if (c.error.empty()) {
    EXPECT_TRUE(got.has_value()) << got.error();
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(JsonRecord, ReadsTextByTheStrictRules) {
  // The shared tail closes an object whose title and level come first, for cases that vary only
  // those two.
  const std::string ok_tail = R"("tags":[],"parts":{}})";
  // Columns count the last character read, from 1. In {"level":1,"tags":[],"parts":{}} the closing
  // brace is character 32, the column given for the missing title, and a repeated title is
  // reported at 20, the end of the second key. Unknown keys with any nested value are skipped, and
  // an array of the five values reads as the record. Empty input reports column 0.
  const Case cases[] = {
      {R"({"title":"a","level":1,"tags":["x"],"parts":{"p":{"name":"n"}}})", ""},
      {R"({"title":"a","level":1.5,"tags":[],"parts":{},"comment":null})", ""},
      {R"({"title":"a","level":1,"extra":{"deep":[1,{"x":null}]},"tags":[],"parts":{}})", ""},
      {R"( ["a", 2, [], {}, null] )" "\n\r\t", ""},
      // Missing keys, reported in field order, positioned after the closing brace.
      {R"({"level":1,"tags":[],"parts":{}})", "missing field `title` at line 1 column 32"},
      {R"({"tags":[],"parts":{}})", "missing field `title` at line 1 column 22"},
      {R"({"title":"a","level":1,"parts":{}})", "missing field `tags` at line 1 column 34"},
      // A field key twice, even with equal values; positioned after the second key.
      {R"({"title":"a","title":"a","level":1,"tags":[],"parts":{}})",
       "duplicate field `title` at line 1 column 20"},
      // Types are strict.
      {R"({"title":"a","level":"1.2",)" + ok_tail, R"(invalid type: string "1.2", expected f32 at line 1 column 26)"},
      {R"({"title":null,"level":1,)" + ok_tail, "invalid type: null, expected a string at line 1 column 13"},
      {R"({"title":2,"level":1,)" + ok_tail, "invalid type: integer `2`, expected a string at line 1 column 10"},
      {R"({"title":true,"level":1,)" + ok_tail, "invalid type: boolean `true`, expected a string at line 1 column 13"},
      {R"({"title":1.5,"level":1,)" + ok_tail,
       "invalid type: floating point `1.5`, expected a string at line 1 column 12"},
      {R"({"title":"a","level":1,"tags":"x","parts":{}})",
       R"(invalid type: string "x", expected a sequence at line 1 column 33)"},
      {R"({"title":"a","level":1,"tags":[1],"parts":{}})",
       "invalid type: integer `1`, expected a string at line 1 column 32"},
      {R"({"title":"a","level":1,"tags":[],"parts":[]})", "invalid type: sequence, expected a map at line 1 column 41"},
      {R"({"title":"a","level":1,"tags":[],"parts":{"p":"x"}})",
       R"(invalid type: string "x", expected struct Part at line 1 column 49)"},
      {R"({"title":"a","level":1,"tags":[],"parts":{},"comment":7})",
       "invalid type: integer `7`, expected a string at line 1 column 55"},
      {R"("just text")", R"(invalid type: string "just text", expected struct Sample at line 1 column 11)"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      // Positional records need every value, optional ones too.
      {R"(["a", 2, [], {}])", "invalid length 4, expected struct Sample with 5 elements at line 1 column 16"},
      {R"(["a", 2, [], {}, null, 1])", "trailing characters at line 1 column 24"},
      {R"({"title":"a","level":1,"tags":[],"parts":{"p":["n"]}})",
       "invalid length 1, expected struct Part with 2 elements at line 1 column 51"},
      // Only white space after the root value; strict syntax everywhere.
      {R"(["a", 2, [], {}, null] x)", "trailing characters at line 1 column 24"},
      {"\xEF\xBB\xBF[\"a\", 2, [], {}, null]", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {R"({"title":"a",})", "trailing comma at line 1 column 14"},
      {R"({"title":"a" "level":1})", "expected `,` or `}` at line 1 column 14"},
      {R"({"title" "a"})", "expected `:` at line 1 column 10"},
      {R"({title:"a"})", "key must be a string at line 1 column 2"},
      {R"({"title":"a",/*c*/})", "key must be a string at line 1 column 14"},
      {R"({"title":"a","level":1,"x":[1,],"tags":[],"parts":{}})", "trailing comma at line 1 column 31"},
      {R"({"title":"a","level":01,)" + ok_tail, "invalid number at line 1 column 23"},
      {R"({"title":"a","level":1.,)" + ok_tail, "invalid number at line 1 column 24"},
      {R"({"title":"a","level":1e400,)" + ok_tail, "number out of range at line 1 column 26"},
      {R"({"title":"a","x":nul})", "expected ident at line 1 column 21"},
      {R"({"title":"a\q"})", "invalid escape at line 1 column 13"},
      {"{\"title\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {R"({"title":"abc)", "EOF while parsing a string at line 1 column 13"},
      {R"({"title":"a")", "EOF while parsing an object at line 1 column 12"},
      {"{\"title\":\"a\xFF\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"x\":\"\xC3\x28\",\"title\":\"a\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"x\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 7"},
      {"{\n  \"title\": \"a\",\n  \"level\": \"x\"\n}", R"(invalid type: string "x", expected f32 at line 3 column 14)"},
  };
  // Every case goes through the text reader, so every message carries a position.
  for (const Case& c : cases) expect_text(c, json::from_text<Sample>(c.input));
}

TEST(JsonRecord, KeepsTheValuesItRead) {
  // Keys arrive out of field order, and "b" appears twice, first in array form and then as an
  // object.
  const auto got = json::from_text<Sample>(
      R"({"comment":"c\u00e9\ud83d\ude00","parts":{"b":["x",null],"a":{"name":"1"},"b":{"name":"2","note":"n"}},)"
      R"("tags":["t\"1","t2"],"level":-2,"title":"ti\\tle"})");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->title, "ti\\tle");
  EXPECT_EQ(got->level, -2.0f);
  EXPECT_EQ(got->tags, (std::vector<std::string>{"t\"1", "t2"}));
  EXPECT_EQ(got->comment, "c\xC3\xA9\xF0\x9F\x98\x80");
  ASSERT_EQ(got->parts.size(), 2u);
  // The later of two equal map keys wins.
  EXPECT_EQ(got->parts.at("b").name, "2");
  EXPECT_EQ(got->parts.at("b").note, "n");
  // A missing optional field reads as nullopt.
  EXPECT_EQ(got->parts.at("a").note, std::nullopt);
}

TEST(JsonRecord, DefaultedFieldsKeepTheirValueWhenMissing) {
  const struct {
    std::string input;
    std::string voice;
    float speed;
  } cases[] = {
      {"{}", "af_bella", 1.0f},
      {R"({"speed":1.5})", "af_bella", 1.5f},
      {R"({"voice":"am_adam"})", "am_adam", 1.0f},
      {R"({"speed":2,"other":[1,{"a":"b"}],"voice":"x"})", "x", 2.0f},
      {R"(["v"])", "v", 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Defaulted fields may be left out of the array form too: one element fills voice and speed
    // keeps its default, whereas Sample's array form needs all five.
    const auto got = json::from_text<Prefs>(c.input);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->voice, c.voice);
    EXPECT_EQ(got->speed, c.speed);
  }
}

TEST(JsonRecord, ReadsParsedValuesInKeyOrderWithoutPosition) {
  // Without source text the messages carry no position, and too long an array gets its own message
  // instead of "trailing characters".
  const Case cases[] = {
      {R"({"title":"a","level":1,"tags":[],"parts":{}})", ""},
      {R"(["a", 1, [], {}, null])", ""},
      {R"({"tags":[],"parts":{}})", "missing field `title`"},
      // Keys are walked in byte order, so "level" is refused before "title" whatever the text order.
      {R"({"title":5,"level":"x","tags":[],"parts":{}})", R"(invalid type: string "x", expected f32)"},
      {R"({"title":"a","level":1,"tags":[],"parts":{},"comment":false})",
       "invalid type: boolean `false`, expected a string"},
      {R"("x")", R"(invalid type: string "x", expected struct Sample)"},
      {"null", "invalid type: null, expected struct Sample"},
      {R"(["a", 1, []])", "invalid length 3, expected struct Sample with 5 elements"},
      {R"(["a", 1, [], {}, null, 2])", "invalid length 6, expected fewer elements in array"},
      {R"({"title":"a","level":1,"tags":[],"parts":{"p":{"name":-1}}})", "invalid type: integer `-1`, expected a string"},
  };
  for (const Case& c : cases) {
    // nlohmann's parse throws on bad input; every input here is valid JSON, so only the record
    // reading can fail.
    const auto value = nlohmann::json::parse(c.input);
    expect_text(c, json::from_value<Sample>(value));
  }
}

TEST(JsonRecord, ReadsOneArgumentValue) {
  // An integer value reads as a float.
  EXPECT_EQ(json::from_value<float>(nlohmann::json(1)), 1.0f);
  EXPECT_EQ(json::from_value<float>(nlohmann::json(0.1)), 0.1f);
  EXPECT_EQ(json::from_value<float>(nlohmann::json("1.2")).error(), R"(invalid type: string "1.2", expected f32)");
  EXPECT_EQ(json::from_value<std::string>(nlohmann::json(nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(json::from_value<std::string>(nlohmann::json::object()).error(), "invalid type: map, expected a string");
  // 70000 is beyond the u16 range, so it is an invalid value rather than an invalid type.
  EXPECT_EQ(json::from_value<std::uint16_t>(nlohmann::json(70000)).error(),
            "invalid value: integer `70000`, expected u16");
  // A negative number for an unsigned target is an invalid value; a fractional one is an invalid
  // type.
  EXPECT_EQ(json::from_text<std::uint32_t>("-1").error(), "invalid value: integer `-1`, expected u32 at line 1 column 2");
  EXPECT_EQ(json::from_text<std::uint32_t>("2.5").error(),
            "invalid type: floating point `2.5`, expected u32 at line 1 column 3");
}

TEST(JsonNumbers, ReadsNumbersLikeTheReferenceReader) {
  EXPECT_EQ(json::from_text<float>("1").value(), 1.0f);
  EXPECT_EQ(json::from_text<float>("7.63").value(), 7.63f);
  EXPECT_EQ(json::from_text<float>("-0.5e1").value(), -5.0f);
  // Underflow reads as zero.
  EXPECT_EQ(json::from_text<float>("1e-400").value(), 0.0f);
  // Beyond the float range but within a double's, the value reads as infinity rather than failing.
  EXPECT_TRUE(std::isinf(json::from_text<float>("1e39").value()));
  EXPECT_EQ(json::from_text<float>("3.4028235e38").value(), std::numeric_limits<float>::max());
  // One more than the u64 maximum still reads as a float.
  EXPECT_EQ(json::from_text<float>("18446744073709551616").value(), 18446744073709551616.0f);
  EXPECT_EQ(json::from_text<std::uint64_t>("18446744073709551615").value(), 18446744073709551615ull);
  // A lone "-" ends the input while digits are still expected, whereas "-x" is a malformed number.
  EXPECT_EQ(json::from_text<std::string>("-").error(), "EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(json::from_text<std::string>("-x").error(), "invalid number at line 1 column 2");
  EXPECT_EQ(json::from_text<std::string>("1e").error(), "EOF while parsing a value at line 1 column 2");
  // "-0" and 1e20 are kept as floating point and shown as such in the type error.
  EXPECT_EQ(json::from_text<std::string>("-0").error(), "invalid type: floating point `-0.0`, expected a string at line 1 column 2");
  EXPECT_EQ(json::from_text<std::string>("1e20").error(),
            "invalid type: floating point `100000000000000000000.0`, expected a string at line 1 column 4");
}

// Beyond the range of a double, one rule whatever the exponent's size or letter case: too large is
// refused, too small reads as a zero of the number's sign (serde_json's rule).
TEST(JsonNumbers, OutOfRangeHasOneAnswer) {
  const struct {
    const char* text;
    std::optional<double> value;  // nothing: "number out of range"
  } cases[] = {
      {"1e400", std::nullopt},           {"1E400", std::nullopt},
      {"0.5E309", std::nullopt},         {"-0.1E790322", std::nullopt},
      {"-0.1e7909032322", std::nullopt}, {"1e2147483647", std::nullopt},
      {"1e99999999999999999999999999", std::nullopt},
      {"1000e+306", std::nullopt},       {"0.00000000001e320", std::nullopt},
      {"1e-400", 0.0},                   {"1E-400", 0.0},
      {"-1E-400", -0.0},                 {"0.01e-2147483648", 0.0},
      {"12e-99999999999999999999999", 0.0},
      {"0e99999999999999999999", 0.0},   {"0.000e2147483648", 0.0},
      {"1e308", 1e308},                  {"4.9e-324", 4.9e-324},
  };
  // The value, not the written exponent, decides. 1000e+306 and 0.00000000001e320 are both 1e309
  // and out of range, and a zero mantissa stays zero under any exponent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Wrapping in brackets puts the last character at column strlen + 1: for "1e400" that is the
    // sixth character, so the message says column 6.
    const auto read = json::from_text<std::vector<double>>(fmt::format("[{}]", c.text));
    if (!c.value) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), fmt::format("number out of range at line 1 column {}", std::strlen(c.text) + 1));
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front(), *c.value);
    // signbit separates -0.0 from 0.0, which == does not.
    EXPECT_EQ(std::signbit(read->front()), std::signbit(*c.value));
  }
}

TEST(JsonParse, BuildsGenericValues) {
  const auto value = json::parse(R"({"b":[1,-2,2.5,true,null,"s"],"a":1,"a":{"x":[]}})");
  ASSERT_TRUE(value.has_value()) << value.error();
  // dump writes keys sorted, and of the two "a" entries the later one is kept.
  EXPECT_EQ(value->dump(), R"({"a":{"x":[]},"b":[1,-2,2.5,true,null,"s"]})");
  // 1 is stored as an unsigned number, -2 as a signed integer.
  EXPECT_TRUE((*value)["b"][0].is_number_unsigned());
  EXPECT_TRUE((*value)["b"][1].is_number_integer());

  EXPECT_EQ(json::parse("[1,2").error(), "EOF while parsing a list at line 1 column 4");
  EXPECT_EQ(json::parse("[1 2]").error(), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(json::parse("[1,]").error(), "trailing comma at line 1 column 4");
  EXPECT_EQ(json::parse("{} {}").error(), "trailing characters at line 1 column 4");
  EXPECT_EQ(json::parse(R"("\ud800x")").error(), "unexpected end of hex escape at line 1 column 8");
  // 127 nested arrays are accepted, and 128 are refused at the 128th bracket.
  EXPECT_EQ(json::parse(std::string(127, '[') + std::string(127, ']')).has_value(), true);
  EXPECT_EQ(json::parse(std::string(128, '[') + std::string(128, ']')).error(),
            "recursion limit exceeded at line 1 column 128");
  // The limit is hit at the same column, before the reader reaches the end of the unclosed input.
  EXPECT_EQ(json::parse(std::string(100000, '[')).error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonWrite, FormatsShortestFloats) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {1.0f, "1.0"},   {1.1f, "1.1"},   {1.25f, "1.25"}, {7.63f, "7.63"},   {0.75f, "0.75"},
      {0.5f, "0.5"},   {2.0f, "2.0"},   {-1.5f, "-1.5"}, {0.0f, "0.0"},     {-0.0f, "-0.0"},
      {0.1f, "0.1"},   {1e-7f, "1e-7"}, {1e-6f, "0.000001"}, {1e13f, "1e13"}, {1e12f, "1000000000000.0"},
      {123456789.0f, "123456790.0"},    {3.4028235e38f, "3.4028235e38"},  {1e-45f, "1e-45"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  // Each float is written with the shortest digits that read back as the same float, so 123456789,
  // which has no exact float, comes out as "123456790.0". Whole values keep ".0". These cases use
  // exponent form at 1e-7 and 1e13 and beyond, and plain digits at 1e-6 and 1e12. Non-finite
  // values are written as null.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::format_f32(c.value), c.text);
    if (std::isfinite(c.value)) {
      // Every finite value must read back to the exact same float.
      EXPECT_EQ(json::from_text<float>(json::format_f32(c.value)).value(), c.value);
    }
  }
}

TEST(JsonWrite, QuotesTextWithStandardEscapes) {
  EXPECT_EQ(json::quote("af_bella"), R"("af_bella")");
  EXPECT_EQ(json::quote("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\u0001\x7f\"");
  // Bytes at or above 0x80 are copied as they are.
  EXPECT_EQ(json::quote("\xC3\xA9\xE3\x80\x80"), "\"\xC3\xA9\xE3\x80\x80\"");
}

}  // namespace
