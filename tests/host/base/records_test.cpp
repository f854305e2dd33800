#include "host/base/records.h"

#include <gtest/gtest.h>

using host::TextDict;

TEST(Records, LineToDict) {
  struct Case {
    std::string line;
    TextDict expected;
  } cases[] = {
      {"GPS Time=2024-03-15 08:30:00\tLatitude=1.5\tLongitude=-2.00",
       {{"Time", "2024-03-15 08:30:00"}, {"Latitude", "1.5"}, {"Longitude", "-2.00"}}},
      // Values keep blanks and later "=" signs; nothing is trimmed.
      {"USER Pin=7\tName= Ann Lee \tX=a=b", {{"PIN", "7"}, {"Name", " Ann Lee "}, {"X", "a=b"}}},
      // No record kind: the first blank comes after the first "=".
      {"Name=Ann Lee\tPIN=3", {{"Name", "Ann Lee"}, {"PIN", "3"}}},
      // Items without "=" are ignored; a later item wins in place.
      {"K a=1\tnoequals\tb=2\ta=3", {{"a", "3"}, {"b", "2"}}},
      {"", {}},
      {"JUSTAKIND", {}},
      // The blank after the first TAB is not a record kind's.
      {"a=1\tb c=2", {{"a", "1"}, {"b c", "2"}}},
  };
  for (auto& c : cases) EXPECT_EQ(host::lineToDict(c.line), c.expected) << c.line;
}

TEST(Records, SetValueDic) {
  struct Case {
    std::string text;
    TextDict expected;
  } cases[] = {
      {"~DeviceName=X1\r\nFWVersion=Ver 3.4\nIPAddress=10.1.2.3",
       {{"~DeviceName", "X1"}, {"FWVersion", "Ver 3.4"}, {"IPAddress", "10.1.2.3"}}},
      {"a=1\n\nnoeq\r\na=2\nb=x=y\n", {{"a", "2"}, {"b", "x=y"}}},
      {"=empty name\n", {{"", "empty name"}}},
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(host::setValueDic(c.text), c.expected) << c.text;
}

// Past a few entries the dictionary keeps an index beside its entries; the
// order, the later-wins rule and erasing must read exactly as without it.
TEST(Records, LargeInputsKeepOrderAndLaterWins) {
  std::string text;
  std::vector<std::pair<std::string, std::string>> expected;
  for (int i = 0; i < 5000; ++i) {
    text += "k" + std::to_string(i) + "=first\n";
    expected.emplace_back("k" + std::to_string(i), "first");
  }
  // Every third key again, later: its value changes, its place does not.
  for (int i = 0; i < 5000; i += 3) {
    text += "k" + std::to_string(i) + "=again\r\n";
    expected[static_cast<size_t>(i)].second = "again";
  }
  TextDict dict = host::setValueDic(text);
  ASSERT_EQ(dict.size(), expected.size());
  size_t n = 0;
  for (auto& [k, v] : dict) EXPECT_EQ(std::make_pair(k, v), expected[n++]);
  for (auto& [k, v] : expected) EXPECT_EQ(dict.at(k), v);
  EXPECT_FALSE(dict.contains("k5000"));

  // Erasing shifts the later entries; every key is still found.
  for (int i = 0; i < 5000; i += 2) ASSERT_TRUE(dict.erase("k" + std::to_string(i)));
  EXPECT_EQ(dict.size(), 2500u);
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(dict.contains("k" + std::to_string(i)), i % 2 == 1) << i;
  dict.set("k0", "back");
  EXPECT_EQ(dict.keys().back(), "k0");

  // The same for the items of one record line ("Pin" read as "PIN").
  std::string line = "USER Pin=1";
  for (int i = 0; i < 3000; ++i) line += "\tf" + std::to_string(i % 1000) + "=" + std::to_string(i);
  TextDict items = host::lineToDict(line);
  ASSERT_EQ(items.size(), 1001u);
  EXPECT_EQ(items.keys().front(), "PIN");
  EXPECT_EQ(items.at("f0"), "2000");
  EXPECT_EQ(items.at("f999"), "2999");
  EXPECT_EQ(items.keys()[1000], "f999");
}

// Copies and comparisons of large dictionaries: equal entries in the same
// order compare equal, whatever their history.
TEST(Records, LargeDictionariesCopyAndCompare) {
  TextDict a;
  for (int i = 0; i < 100; ++i) a.set("x" + std::to_string(i), std::to_string(i));
  TextDict b = a;
  EXPECT_EQ(a, b);
  b.erase("x50");
  EXPECT_NE(a, b);
  b.set("x50", "50");  // appended at the end: another order
  EXPECT_NE(a, b);
  TextDict c;
  for (int i = 0; i < 100; ++i) c["x" + std::to_string(i)] = std::to_string(i);
  EXPECT_EQ(a, c);
  EXPECT_EQ(*b.find("x99"), "99");
  c.clear();
  EXPECT_FALSE(c.contains("x1"));
  c.set("x1", "1");
  EXPECT_EQ(c.size(), 1u);
}

TEST(Records, BodyLines) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string body;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\nb\r", {"a", "b"}},  // a CR at the body's end is its line end
      {"a\nb", {"a", "b"}},
      {"\n\r\n\n", {"", "", ""}},
      {"\r", {""}},
      // Only the one CR right before the line end goes; others stay.
      {"a\rb\r\r\nc\r\r", {"a\rb\r", "c\r"}},
      {"\xff\xfe\r\n\x80", {"\xff\xfe", "\x80"}},  // bytes that are no text
  };
  for (auto& c : cases) {
    Lines got;
    for (auto line : host::body_lines(c.body)) got.push_back(line);
    EXPECT_EQ(got, c.lines) << c.body;

    Lines stepped;
    size_t pos = 0;
    while (auto line = host::next_line(c.body, pos)) stepped.push_back(*line);
    EXPECT_EQ(stepped, c.lines) << c.body;
    EXPECT_EQ(pos, c.body.size());
  }
}
