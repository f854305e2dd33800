/*
 * Tests the dynamic Value type: its truth rules, its text form, the strict number parsers
 * parse_int and parse_decimal, the to_int conversion with and without a default, the exact as_*
 * accessors, and UTF-8 code-point counting with cut_chars and char_count. text() spells None, True
 * and False and quotes strings inside lists, and to_int fails with an "invalid literal for int()"
 * message, much like Python. Failing parses return an empty optional, while failing conversions
 * throw ValueError.
 */
#include "host/base/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/base/errors.h"

namespace host {
namespace {

// Only None, false, numeric zero (including -0.0) and empty text, lists and maps are false. "0", "
// ", a list holding None and a default DateTime are all true.
TEST(ValueTest, TruthTable) {
  const struct {
    Value v;
    bool expected;
  } cases[] = {
      {Value(), false},
      {Value(false), false},
      {Value(true), true},
      {Value(0), false},
      {Value(-1), true},
      {Value(0.0), false},
      {Value(-0.0), false},
      {Value(0.5), true},
      {Value(""), false},
      {Value("0"), true},
      {Value(" "), true},
      {Value(List{}), false},
      {Value(List{Value()}), true},
      {Value(Map{}), false},
      {Value(Map{{"k", Value()}}), true},
      {Value(DateTime{}), true},
  };
  for (auto& c : cases) EXPECT_EQ(truth(c.v), c.expected) << text(c.v);
}

// Doubles print the shortest digits that read back exactly and always show ".0" or an exponent.
// Fixed notation holds up to sixteen integer digits, so 1e15 is fixed and 1e16 is scientific. On
// the small side, 0.0001 stays fixed and 1e-05 switches to scientific with a two-digit exponent.
// Strings inside a list take single quotes unless they contain one, and then double quotes.
// Backslash and newline are escaped there, but a top-level string prints as is.
TEST(ValueTest, TextForm) {
  const struct {
    Value v;
    const char* expected;
  } cases[] = {
      {Value(), "None"},
      {Value(true), "True"},
      {Value(false), "False"},
      {Value(42), "42"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(1.5), "1.5"},
      {Value(2.0), "2.0"},
      {Value(-0.5), "-0.5"},
      {Value(-0.0), "-0.0"},
      {Value(0.1), "0.1"},
      {Value(1e20), "1e+20"},
      {Value(1.5e20), "1.5e+20"},
      // Fixed notation up to sixteen integer digits, scientific beyond.
      {Value(1e15), "1000000000000000.0"},
      {Value(1e16), "1e+16"},
      {Value(123456789012345678.0), "1.2345678901234568e+17"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(5e-324), "5e-324"},
      {Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Value(std::numeric_limits<double>::infinity()), "inf"},
      {Value(-std::numeric_limits<double>::infinity()), "-inf"},
      {Value(std::nan("")), "nan"},
      {Value("as is"), "as is"},
      {Value(DateTime{2024, 3, 15, 8, 30, 0}), "2024-03-15 08:30:00"},
      {Value(List{}), "[]"},
      {Value(List{1, "a", Value(), true, 2.5}), "[1, 'a', None, True, 2.5]"},
      {Value(List{"it's", "say \"x\"", "a\\b\n"}), R"(["it's", 'say "x"', 'a\\b\n'])"},
      {Value(Map{{"k", "v"}, {"n", 2}, {"l", List{"x"}}}), "{'k': 'v', 'n': 2, 'l': ['x']}"},
  };
  for (auto& c : cases) EXPECT_EQ(text(c.v), c.expected);
}

// The round trip needs text() to emit enough digits for parse_decimal to recover the identical
// double, including the largest value, the smallest normal value and the smallest denormal.
TEST(ValueTest, DoubleTextReadsBackAsTheSameDouble) {
  const double values[] = {0.1, 1.0 / 3, 2.0 / 3 * 1e-7, 1e22, 9007199254740993.0, 123.456, -1e-300,
                           std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min()};
  for (double d : values) {
    // ASSERT_TRUE ends the test when parsing fails, so the dereference below never runs on an
    // empty optional.
    auto back = parse_decimal(text(Value(d)));
    ASSERT_TRUE(back) << text(Value(d));
    EXPECT_EQ(*back, d) << text(Value(d));
  }
}

// Only ASCII white space (space, tab, CR, LF, VT, FF) is trimmed from the ends. After that there
// may be one sign and then decimal digits, with leading zeros allowed. Values outside int64 give
// nullopt rather than being clamped.
TEST(ValueTest, ParseInt) {
  const struct {
    const char* in;
    std::optional<int64_t> expected;
  } cases[] = {
      {"42", 42},
      {"  42\r\n", 42},
      {"\t\v\f12 ", 12},
      {"-7", -7},
      {"+3", 3},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"4 2", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"12a", std::nullopt},
      {"\xd9\xa1\xd9\xa2", std::nullopt},  // Arabic-Indic digits
      {"\xc2\xa0" "1", std::nullopt},     // no-break space is not white space here
  };
  // The quotes make leading and trailing white space visible when a case fails.
  for (auto& c : cases) EXPECT_EQ(parse_int(c.in), c.expected) << '"' << c.in << '"';
}

// A mantissa may omit the digits on either side of the point (".5", "5."), but an exponent needs
// at least one digit. Underflow rounds to 0.0 while overflow is refused, and inf, nan and hex
// forms are refused as well.
TEST(ValueTest, ParseDecimal) {
  const struct {
    const char* in;
    std::optional<double> expected;
  } cases[] = {
      {"1", 1.0},
      {"-2.00", -2.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"+1.5e+2", 150.0},
      {" \t3.25\r\n", 3.25},
      {"1e-400", 0.0},  // too small rounds to zero
      {"1e400", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"nan", std::nullopt},
      {"0x1p3", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e3", std::nullopt},
      {"1.2.3", std::nullopt},
      {"--1", std::nullopt},
      {"1 0", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_decimal(c.in), c.expected) << '"' << c.in << '"';
}

TEST(ValueTest, ToInt) {
  const struct {
    Value v;
    int64_t expected;
  } cases[] = {
      {Value(12), 12},     {Value(true), 1},       {Value(false), 0},    {Value(2.9), 2},
      {Value(-2.9), -2},   {Value(" -15\n"), -15}, {Value("+8"), 8},     {Value(-9.2e18), -9200000000000000000},
  };
  for (auto& c : cases) EXPECT_EQ(to_int(c.v), c.expected) << text(c.v);

  // 9.3e18 lies past the int64 maximum and fails, while -9.2e18 fits. NaN, infinity, None,
  // containers and DateTime fail too.
  const Value failures[] = {Value(),
                            Value("1.5"),
                            Value(""),
                            Value("12abc"),
                            Value(DateTime{}),
                            Value(List{1}),
                            Value(Map{}),
                            Value(std::nan("")),
                            Value(std::numeric_limits<double>::infinity()),
                            Value(9.3e18)};
  for (auto& v : failures) {
    EXPECT_THROW(to_int(v), ValueError) << text(v);
    // With a default given, every failure returns that default instead of throwing. The next line
    // shows the default is ignored when conversion succeeds.
    EXPECT_EQ(to_int(v, -1), -1) << text(v);
  }
  EXPECT_EQ(to_int(Value("7"), -1), 7);

  try {
    to_int(Value("12abc"));
    FAIL();
  } catch (const ValueError& e) {
    // The exact message is fixed, with the offending text in single quotes.
    EXPECT_STREQ(e.what(), "invalid literal for int(): '12abc'");
  }
}

// The as_* accessors never convert: a wrong type throws ValueError whose message names the type
// that was expected. as_int on true fails even though to_int(true) gives 1.
TEST(ValueTest, ExactAccessorsNameTheExpectedType) {
  const Value number(5);
  EXPECT_EQ(number.as_int(), 5);
  const struct {
    std::function<void()> call;
    const char* expected_type;
  } cases[] = {
      {[&] { number.as_text(); }, "text"},   {[&] { number.as_bool(); }, "bool"},
      {[&] { number.as_double(); }, "double"}, {[&] { number.as_list(); }, "list"},
      {[&] { number.as_map(); }, "map"},     {[&] { number.as_datetime(); }, "datetime"},
      {[] { Value(true).as_int(); }, "int"},
  };
  for (auto& c : cases) {
    try {
      c.call();
      // ADD_FAILURE rather than FAIL lets the remaining cases still run.
      ADD_FAILURE() << "no failure for " << c.expected_type;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected_type), std::string::npos) << e.what();
    }
  }

  Value list(List{1});
  // as_list on a non-const Value returns a mutable reference, so push_back changes the stored
  // list.
  list.as_list().push_back(2);
  EXPECT_EQ(list, Value(List{1, 2}));
  // An empty optional becomes None, and an engaged one becomes its contained value.
  EXPECT_TRUE(Value(std::optional<int>()).is_none());
  EXPECT_EQ(Value(std::optional<int>(3)), Value(3));
}

// cut_chars keeps the first n code points, and char_count counts them by the same rule. A byte
// that does not start a valid sequence counts as one character on its own: "\xe4\xb8" "x" counts
// 3, so a cut at 1 keeps just "\xe4".
TEST(ValueTest, CutCharsCountsCodePoints) {
  // "a", "é" (2 bytes), "中" (3 bytes), "😀" (4 bytes)
  const std::string s = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
  const struct {
    std::string in;
    size_t n;
    std::string expected;
  } cases[] = {
      {s, 0, ""},
      {s, 1, "a"},
      {s, 2, "a\xc3\xa9"},
      {s, 3, "a\xc3\xa9\xe4\xb8\xad"},
      {s, 4, s},
      {s, 100, s},
      {"", 3, ""},
      // Invalid bytes count one each and are never split from their neighbours.
      {"\xff\xfe" "ab", 2, "\xff\xfe"},
      {"\xe4\xb8" "x", 1, "\xe4"},
      {"\xe4\xb8" "x", 2, "\xe4\xb8"},
      {"\xed\xa0\x80", 1, "\xed"},
  };
  for (auto& c : cases) EXPECT_EQ(cut_chars(c.in, c.n), c.expected) << c.in << " / " << c.n;

  EXPECT_EQ(char_count(s), 4u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("\xff\xfe" "ab"), 4u);
  EXPECT_EQ(char_count("\xe4\xb8" "x"), 3u);
}

}  // namespace
}  // namespace host
