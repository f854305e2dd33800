#include "host/base/json.h"

#include <gtest/gtest.h>

#include <limits>

#include "host/base/errors.h"

namespace host {
namespace {

// Doubles always carry a decimal point or an exponent ("1.0", "1e+16"), so an integral double
// never reads back as an int. A DateTime becomes a quoted string that shows microseconds only when
// they are nonzero: 500 gives ".000500".
TEST(JsonDump, ExactText) {
  const struct {
    Value v;
    const char* expected;
  } cases[] = {
      {Value(Map{{"0", "ab"}, {"1", "\xc3\xa9"}}), R"({"0": "ab", "1": "\u00e9"})"},
      {Value(Map{{"z", 1}, {"a", 2}, {"m", 3}}), R"({"z": 1, "a": 2, "m": 3})"},
      {Value(Map{{"a", List{1, 2.5, Value(), true, false}}, {"b", Map{}}, {"c", List{}}}),
       R"({"a": [1, 2.5, null, true, false], "b": {}, "c": []})"},
      {Value(List{Map{{"k", List{Map{{"x", "y"}}}}}}), R"([{"k": [{"x": "y"}]}])"},
      {Value(Map{}), "{}"},
      {Value(List{}), "[]"},
      {Value(), "null"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(List{1.0, 0.1, 1e20, -0.5, 1e16, 1e-05, 0.0001}), "[1.0, 0.1, 1e+20, -0.5, 1e+16, 1e-05, 0.0001]"},
      {Value(DateTime{2024, 3, 15, 8, 30, 0}), R"("2024-03-15 08:30:00")"},
      {Value(DateTime{2024, 3, 15, 8, 30, 0, 500}), R"("2024-03-15 08:30:00.000500")"},
      // Escapes; "/" stays as it is.
      {Value("q\"b\\ n\n r\r t\t b\b f\f /"), R"("q\"b\\ n\n r\r t\t b\b f\f /")"},
      {Value(std::string("\x00\x01\x1f\x7f", 4)), R"("\u0000\u0001\u001f\u007f")"},
      // Everything outside ASCII as \u escapes, above U+FFFF as surrogate pairs.
      {Value("\xe4\xb8\xad\xe6\x96\x87"), R"("\u4e2d\u6587")"},
      {Value("\xef\xbf\xbf"), R"("\uffff")"},
      {Value("\xf0\x9f\x98\x80"), R"("\ud83d\ude00")"},
      {Value("\xf4\x8f\xbf\xbf"), R"("\udbff\udfff")"},
      {Value(Map{{"\xc3\xa9t\xc3\xa9", "\"x\""}}), R"({"\u00e9t\u00e9": "\"x\""})"},
  };
  for (auto& c : cases) EXPECT_EQ(json_dump(c.v), c.expected);
}

// One bad byte anywhere in the tree refuses the whole dump, so no partial text ever comes out.
TEST(JsonDump, TextThatIsNotUtf8CannotBeWritten) {
  const Value cases[] = {
      Value("\xff"),
      Value("ok \xe4\xb8"),
      Value("\xed\xa0\x80"),  // a surrogate cannot be written as a pair of escapes either
      Value(List{"fine", "\xc0\xaf"}),
      Value(Map{{"\xd6\xd0", 1}}),
      Value(Map{{"k", Map{{"n", "\x80"}}}}),
  };
  for (auto& v : cases) EXPECT_THROW(json_dump(v), EncodingError);
}

// "m": 2.0 must stay a double and "e": 1e2 becomes the double 100.0, because a fraction or an
// exponent marks a number as floating point.
TEST(JsonParse, KeepsMemberOrderAndTypes) {
  const Value v = json_parse(R"( {"z": 1, "a": {"y": [1, "x", null, -2.5e1], "b": true}, "m": 2.0, "e": 1e2} )");
  ASSERT_TRUE(v.is_map());
  EXPECT_EQ(v.as_map().keys(), (std::vector<std::string>{"z", "a", "m", "e"}));
  EXPECT_EQ(v.as_map().at("a").as_map().keys(), (std::vector<std::string>{"y", "b"}));
  EXPECT_EQ(v, Value(Map{{"z", 1},
                         {"a", Map{{"y", List{1, "x", Value(), -25.0}}, {"b", true}}},
                         {"m", 2.0},
                         {"e", 100.0}}));
  // The type is checked on its own, since the point of this case is that 2.0 does not come back as
  // an int.
  EXPECT_TRUE(v.as_map().at("m").is_double());
}

// "-0" reads as the int 0. The escape \/ is accepted on input although the writer never produces
// it. Raw UTF-8 inside a string passes through unchanged.
TEST(JsonParse, Scalars) {
  const struct {
    const char* in;
    Value expected;
  } cases[] = {
      {"0", Value(0)},
      {"-0", Value(0)},
      {"9223372036854775807", Value(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
      // Past int64 the number is kept as a double rather than refused.
      {"18446744073709551615", Value(18446744073709551615.0)},
      {"1.5", Value(1.5)},
      {"true", Value(true)},
      {"null", Value()},
      {R"("\u00e9\ud83d\ude00\n\/")", Value("\xc3\xa9\xf0\x9f\x98\x80\n/")},
      {"\"\xe4\xb8\xad\"", Value("\xe4\xb8\xad")},
      {"[]", Value(List{})},
      {"{}", Value(Map{})},
  };
  for (auto& c : cases) EXPECT_EQ(json_parse(c.in), c.expected) << c.in;
}

// The repeated "a" keeps the position of its first occurrence but takes its last value, so the
// dump shows "a" before "b" with [3].
TEST(JsonParse, RepeatedNameKeepsFirstPlaceAndLastValue) {
  EXPECT_EQ(json_dump(json_parse(R"({"a": 1, "b": 2, "a": [3]})")), R"({"a": [3], "b": 2})");
}

// Each case needs ValueError rather than some other failure. The last case nests 10000 arrays, so
// the parser must refuse deep nesting with that error before it gets that far.
TEST(JsonParse, InvalidTextThrowsValueError) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "{'a': 1}",
      R"({"a" 1})",
      "[1] x",
      "NaN",
      "01",
      "\"\xff\"",
      R"("\ud800")",
      "\"tab\there\"",
      std::string(10000, '[') + std::string(10000, ']'),
  };
  // Only the first 20 characters are printed, which keeps the message short for the
  // 20000-character case.
  for (auto& s : cases) EXPECT_THROW(json_parse(s), ValueError) << s.substr(0, 20);
}

// Control characters, a character that needs a surrogate pair, and 1e300 must all survive a dump
// followed by a parse unchanged.
TEST(JsonParse, ReadsBackWhatDumpWrites) {
  const Value v(Map{{"name", "\xe5\xbc\xa0\xe4\xb8\x89"},
                    {"emoji", "\xf0\x9f\x98\x80"},
                    {"ctl", "a\x01\x7f\"\\"},
                    {"list", List{1, -2, 0.1, 1e300, Value(), false, Map{{"k", List{}}}}}});
  EXPECT_EQ(json_parse(json_dump(v)), v);
}

}  // namespace
}  // namespace host
