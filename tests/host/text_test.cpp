#include <gtest/gtest.h>

#include "host/text.h"

TEST(HostText, StripControlChars) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2.4.1", "2.4.1"},
      {"2.4\r\nX=1", "2.4X=1"},
      {std::string("a\0b\tc\x7f", 6), "abc"},
      {"a\xc2\x85z\xc2\x9f", "az"},                        // C1 controls (NEL) in UTF-8
      {"\xc3\xa9\xc2\xa0\xe6\x97\xa5", "\xc3\xa9\xc2\xa0\xe6\x97\xa5"},  // other characters stay
      {"\xc2", "\xc2"},                                    // a lone lead byte is no control
      {"\xff\x85", "\xff\x85"},
  };
  for (auto& c : cases) EXPECT_EQ(host::strip_control_chars(c.in), c.out) << c.in;
}

TEST(HostText, ReplaceAll) {
  struct Case {
    std::string text, from, to, out;
  } cases[] = {
      {"a,b,,c", ",", "\n", "a\nb\n\nc"},
      {"LockCountLockCount", "LockCount", "LockFunOn", "LockFunOnLockFunOn"},
      {"aaa", "a", "aa", "aaaaaa"},  // replaced text is not searched again
      {"abc", "", "x", "abc"},
  };
  for (auto& c : cases) {
    std::string t = c.text;
    host::replace_all(t, c.from, c.to);
    EXPECT_EQ(t, c.out) << c.text;
  }
}
