#include <gtest/gtest.h>

#include "host/base/text.h"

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
      {"\xff\x85", "\xff"},                               // a raw C1 byte
      {"a\x9b[2J", "a[2J"},                                // the raw 8-bit CSI
      {"a\xe2\x80\xa8z\xe2\x80\xa9", "az"},                // line and paragraph separators
      // Characters whose later bytes are 0x80..0x9F are no controls.
      {"\xc4\x85\xe2\x80\xa6\xe2\x82\xac\xf0\x9f\x98\x80", "\xc4\x85\xe2\x80\xa6\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xe2\x80\xa7", "\xe2\x80\xa7"},                      // U+2027, next to the separators
  };
  for (auto& c : cases) {
    EXPECT_EQ(host::strip_control_chars(c.in), c.out) << c.in;
    EXPECT_EQ(host::has_control_chars(c.in), c.out != c.in) << c.in;
  }
}

// A console line is valid UTF-8 whatever the bytes: those that are no UTF-8
// are read as Latin-1, and every control character shows as '?'.
TEST(HostText, Printable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \xc3\xa9t\xc3\xa9", "plain \xc3\xa9t\xc3\xa9"},
      {"a\r\nb\tc\x1b[2J\x7f", "a??b?c?[2J?"},
      {"a\xc2\x85z", "a?z"},
      {"a\x85z\x9b[2J", "a?z?[2J"},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", "a?z?"},
      {"\xe9t\xe9", "\xc3\xa9t\xc3\xa9"},                       // Latin-1 text
      {"\xff", "\xc3\xbf"},
      // A cut character: its lead byte as Latin-1, the C1 byte after it '?'.
      {"a\xe2\x80", "a\xc3\xa2?"},
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0?"},                     // a surrogate is no UTF-8
      {"\xc0\xaf", "\xc3\x80\xc2\xaf"},                          // nor an overlong form
  };
  for (auto& c : cases) EXPECT_EQ(host::printable(c.in), c.out) << c.in;
}

TEST(HostText, ReplaceAll) {
  struct Case {
    std::string text, from, to, out;
  } cases[] = {
      {"a,b,,c", ",", "\n", "a\nb\n\nc"},
      {"LockCountLockCount", "LockCount", "LockFunOn", "LockFunOnLockFunOn"},
      {"aaa", "a", "aa", "aaaaaa"},  // replaced text is not searched again
      {"abc", "", "x", "abc"},
      {"aaa", "aa", "b", "ba"},           // matches do not overlap, left first
      {"FirmVer", "FirmVer", "", ""},     // the whole text
      {"xFirmVe", "FirmVer", "FWVersion", "xFirmVe"},  // a cut-off name at the end
  };
  for (auto& c : cases) {
    std::string t = c.text;
    host::replace_all(t, c.from, c.to);
    EXPECT_EQ(t, c.out) << c.text;
  }
}

// One pass over the text gives what the pairs applied one after the other
// give, for pairs of which none overlaps another or a replacement.
TEST(HostText, ReplaceEachMatchesThePairsAppliedInTurn) {
  const host::Replacement renames[] = {
      {"FirmVer", "FWVersion"}, {"PushVersion", "pushver"},     {"DeviceType", "ProductType"},
      {"~MaxUserFingerCount", "~MaxFingerCount"}, {"LockCount", "LockFunOn"}, {",", "\n"},
  };
  const std::string texts[] = {
      "",
      "FirmVer=1,PushVersion=2",
      "LockCountFirmVer,,DeviceTypeDeviceType",
      "~MaxUserFingerCount=3,~MaxUserFingerCounter=4",
      "FirmVe,irmVer,PushVersio",  // cut-off names stay
      "x=DeviceType 1,LockCount=2,",
      "\xe9\x97\xa8" "FirmVer\xe7\xa6\x81",
  };
  for (const auto& text : texts) {
    std::string in_turn = text;
    for (auto& [from, to] : renames) host::replace_all(in_turn, from, to);
    EXPECT_EQ(host::replace_each(text, renames), in_turn) << text;
  }
  // Where two pairs match at one place, the first wins.
  const host::Replacement overlapping[] = {{"ab", "1"}, {"abc", "2"}, {"c", "3"}};
  EXPECT_EQ(host::replace_each("abcabc", overlapping), "1313");
}
