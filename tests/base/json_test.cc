/*
 * Pins down the exact text that the number, duration and JSON helpers produce and accept.
 * Formatting is checked on its own first, then the writer, then parsing, compacting and decoding,
 * and last key lookup. The decoding tests share Decode, which parses a text and lets an
 * ObjectReader fill an Outer; the defaults of Outer and Inner make it visible which fields were
 * left alone.
 */
#include "base/json.h"

#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/format.h"

namespace {

// The plain form holds from 1e-6 up to but not including 1e21; outside it an exponent is used,
// without a leading zero, so 1e-7 does not become 1e-07. The digits are the fewest that read back
// as the same double, which is why 0.1 + 0.2 needs seventeen.
TEST(FormatFloatJSON, ShortestRoundTripForms) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.05, "0.05"},
      {1.0, "1"},
      {2.04, "2.04"},
      {0.001, "0.001"},
      {-0.5, "-0.5"},
      {0.0, "0"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.23e-10, "1.23e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::FormatFloatJSON(c.v), c.want) << c.v;
}

// Values where a shortest-digits algorithm commonly goes wrong: the extremes of the range,
// subnormals, the integers near 2^53, powers of ten that do not round-trip naively, and
// the boundaries of the fixed form.
TEST(FormatFloatJSON, ShortestDigitsAtTheHardCases) {
  // The two forms share their digits and differ in when they switch to an exponent: 1000000 stays
  // plain in JSON but is 1e+06 in the short form, which also pads the exponent to two digits. The
  // literal 9007199254740993.0 has no double of its own and is already 9007199254740992 when the
  // formatter sees it.
  struct Case {
    double v;
    const char* json;
    const char* short_form;
  } cases[] = {
      {5e-324, "5e-324", "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308", "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992", "9.007199254740992e+15"},
      {1e23, "1e+23", "1e+23"},
      {9.999999999999999e20, "999999999999999900000", "9.999999999999999e+20"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {2.0 / 3, "0.6666666666666666", "0.6666666666666666"},
      {4.35, "4.35", "4.35"},
      {0.000001234, "0.000001234", "1.234e-06"},
      {9.999999e-7, "9.999999e-7", "9.999999e-07"},
      {0.0001, "0.0001", "0.0001"},
      {999999.0, "999999", "999999"},
      {1000000.0, "1000000", "1e+06"},
      {-1e-300, "-1e-300", "-1e-300"},
      {100.0, "100", "100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::FormatFloatJSON(c.v), c.json) << c.json;
    EXPECT_EQ(base::FormatFloatShort(c.v), c.short_form) << c.json;
  }
}

TEST(FormatFloatShort, UsesExponentOutsideTheUsualRange) {
  EXPECT_EQ(base::FormatFloatShort(0.05), "0.05");
  EXPECT_EQ(base::FormatFloatShort(2), "2");
  EXPECT_EQ(base::FormatFloatShort(0.00001), "1e-05");
  EXPECT_EQ(base::FormatFloatShort(2500000), "2.5e+06");
  EXPECT_EQ(base::FormatFloatShort(123456), "123456");
}

// From a second up, the units run down to seconds even when they are zero, as in 1h0m0s; below a
// second one smaller unit takes a fraction, so 1500 microseconds are 1.5ms. Zero is written in
// seconds.
TEST(FormatDuration, ShortForms) {
  using namespace std::chrono;
  EXPECT_EQ(base::FormatDuration(seconds(2)), "2s");
  EXPECT_EQ(base::FormatDuration(milliseconds(500)), "500ms");
  EXPECT_EQ(base::FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(base::FormatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(base::FormatDuration(hours(1)), "1h0m0s");
  EXPECT_EQ(base::FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(base::FormatDuration(microseconds(1500)), "1.5ms");
}

TEST(JsonWriter, EscapesHtmlCharactersAndControls) {
  base::json::Writer w;
  w.String("<a href=\"x\">&\n\t\x01</a>\xff");
  EXPECT_EQ(w.str(), R"("\u003ca href=\"x\"\u003e\u0026\n\t\u0001\u003c/a\u003e\ufffd")");
}

TEST(JsonWriter, KeepsRecordOrderAndSortsMaps) {
  base::json::Writer w;
  // The map is given as b, a and must come out as a, b, while fields stay in call order. An absent
  // list is written as null rather than left out.
  w.BeginObject().Field("zeta", 1).Field("alpha", 0.5).Key("m");
  w.StringMap({{"b", "2"}, {"a", "1"}});
  w.Key("none").StringList(std::nullopt).Key("list").StringList(std::vector<std::string>{"x"});
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"zeta":1,"alpha":0.5,"m":{"a":"1","b":"2"},"none":null,"list":["x"]})");
}

TEST(JsonWriter, IndentsTwoSpacesAndKeepsEmptyContainersShort) {
  base::json::Writer w(2);
  w.BeginObject().Key("a").BeginObject().Field("b", true).EndObject();
  w.Key("e").BeginObject().EndObject().Key("l").BeginArray().EndArray();
  w.Key("n").BeginArray().Int(1).Int(2).EndArray().EndObject();
  EXPECT_EQ(w.str(),
            "{\n  \"a\": {\n    \"b\": true\n  },\n  \"e\": {},\n  \"l\": [],\n  \"n\": [\n    1,\n"
            "    2\n  ]\n}");
}

TEST(JsonWriter, GenericValuesKeepIntegersAndSortKeys) {
  auto v = nlohmann::json::parse(R"({"b": 1.0, "a": [1, 2.5, "x<"], "c": null, "d": -3})");
  EXPECT_EQ(base::json::Encode(v), R"({"a":[1,2.5,"x\u003c"],"b":1,"c":null,"d":-3})");
}

TEST(JsonParse, ReportsSyntaxErrors) {
  EXPECT_TRUE(base::json::Parse(R"({"a":1})").has_value());
  auto bad = base::json::Parse("{nope");
  ASSERT_FALSE(bad.has_value());
  // The JSON library starts its own messages with this tag; Parse must not pass it on to callers.
  EXPECT_EQ(bad.error().text().find("[json.exception"), std::string::npos);
}

struct Inner {
  bool on = true;
  std::string name = "n";
};
// The list starts out engaged so that a null in the text can be seen to clear it.
struct Outer {
  double level = 1;
  int64_t count = 7;
  Inner inner;
  std::optional<std::vector<std::string>> list = std::vector<std::string>{"x"};
};

base::Status Decode(const std::string& text, Outer& o) {
  auto v = base::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  // This name opens the path in type errors, and nested keys are added to it, giving
  // Outer.inner.on for a bad value inside the inner object.
  base::json::ObjectReader r(*v, "Outer");
  r.Read("level", o.level).Read("count", o.count).Read("list", o.list);
  r.Object("inner", "Inner", [&](base::json::ObjectReader& i) {
    i.Read("on", o.inner.on).Read("name", o.inner.name);
  });
  // The reads are chained without checks, so a wrong type shows up only in this status.
  return r.status();
}

// A value passed through keeps everything a re-encoding would change: key order,
// duplicate keys, number forms and escapes; only whitespace outside strings goes, and
// the characters the encoder always escapes are escaped.
TEST(JsonCompact, KeepsTheTextAndDropsOnlyWhitespace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"limit":1.0})", R"({"limit":1.0})"},
      {"{ \"b\" : 1 ,\n\t\"a\" :\r\n 2 }", R"({"b":1,"a":2})"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {"[ 1e2, -0.50, 1E+2 ]", "[1e2,-0.50,1E+2]"},
      {R"(  "x  y\t\u00e9\"\\" )", R"("x  y\t\u00e9\"\\")"},
      {R"({"s":"<a> & b"})", R"({"s":"\u003ca\u003e \u0026 b"})"},
      {"\"\u2028|\u2029\"", R"("\u2028|\u2029")"},
      {"\"\\\" <\"", R"("\" \u003c")"},  // an escaped quote does not end the string
      {" 7 ", "7"},
      {"\xEF\xBB\xBFnull", "null"},
  };
  for (const auto& c : cases) {
    auto got = base::json::Compact(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
    EXPECT_TRUE(base::json::Parse(*got)) << *got;
  }
  // Compact also validates: a second value, a stray closing brace and a byte that is not UTF-8 are
  // refused, as is empty input.
  for (std::string bad : {"", "{broken", "1 2", "{\"a\":1}}", "'x'", "\"\xff\""}) {
    EXPECT_FALSE(base::json::Compact(bad)) << bad;
  }
}

TEST(ObjectReader, DecodingRules) {
  Outer o;
  ASSERT_TRUE(
      Decode(R"({"LEVEL": 2, "level": 3, "Count": 9, "unknown": {}, "inner": {"name": "q"}})", o));
  EXPECT_EQ(o.level, 3);    // the exact match wins over a folded one
  EXPECT_EQ(o.count, 9);    // case-insensitive
  EXPECT_TRUE(o.inner.on);  // missing nested key keeps its value
  EXPECT_EQ(o.inner.name, "q");

  Outer n;
  ASSERT_TRUE(Decode(R"({"level": null, "inner": null, "list": null})", n));
  EXPECT_EQ(n.level, 1);
  EXPECT_EQ(n.inner.name, "n");
  EXPECT_FALSE(n.list.has_value());  // null makes a list absent
}

TEST(ObjectReader, WrongTypesAreErrors) {
  // For a list the message names the element type, so [1] reports string and not a list type; a
  // rejected number is quoted, a rejected string is not.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"count": "5"})",
       "json: cannot unmarshal string into Go struct field Outer.count of type int64"},
      {R"({"count": 1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Outer.count of type int64"},
      {R"({"inner": {"on": 1}})",
       "json: cannot unmarshal number 1 into Go struct field Outer.inner.on of type bool"},
      {R"({"list": [1]})",
       "json: cannot unmarshal number 1 into Go struct field Outer.list of type string"},
      {R"([1])", "json: cannot unmarshal array into Go value of type Outer"},
  };
  for (const auto& c : cases) {
    Outer o;
    auto st = Decode(c.text, o);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().text(), c.want);
  }
}

}  // namespace

// Key lookup and the folding beneath it: ASCII letters only, whatever the locale, and
// an exact key wins wherever it stands.
TEST(JsonFindKey, ExactFirstThenAsciiFold) {
  // nlohmann::json keeps object keys sorted by byte value, which puts LIMIT before limit whatever
  // the order written here; that decides which folded match is first.
  auto obj = nlohmann::json::parse(
      R"({"LIMIT":1,"limit":2,"Trigger":"t","trigger2":3,"\u00c9t\u00e9":4,"mixed_Case":5})");
  struct Case {
    const char* key;
    std::optional<nlohmann::json> want;
  } cases[] = {
      {"limit", 2},           // exact, though a folded match comes first
      {"Limit", 1},           // no exact: the first folded one
      {"TRIGGER", "t"},       // folded
      {"trigger", "t"},       // folded, and not a prefix of "trigger2"
      {"\u00e9t\u00e9", {}},  // bytes beyond ASCII never fold
      {"MIXED_case", 5},     {"missing", {}},
  };
  for (const auto& c : cases) {
    const nlohmann::json* got = base::json::FindKey(obj, c.key);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.key;
    } else {
      ASSERT_NE(got, nullptr) << c.key;
      EXPECT_EQ(*got, *c.want) << c.key;
    }
  }
  // A value that is not an object has no keys, even when the key looks like an array index.
  EXPECT_EQ(base::json::FindKey(nlohmann::json::array({1}), "0"), nullptr);

  EXPECT_TRUE(base::ContainsFold("pam: Authentication FAILURE; x", "authentication failure"));
  EXPECT_FALSE(base::ContainsFold("auth", "authentication"));
  EXPECT_TRUE(base::ContainsFold("x", ""));
  EXPECT_EQ(base::AsciiLower("Alarm_URGENT.WAV \xC3\x89"), "alarm_urgent.wav \xC3\x89");
}
