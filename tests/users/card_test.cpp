/*
 * cardToNum reads "[hhhhhhhhEE]" as four hex bytes, least significant first, when EE is 00 or 01.
 * For example, "[0102000000]" gives 0x00000201 = 513. A zero number, "0" or "" gives "", and other
 * shapes come back unchanged.
 */
#include <gtest/gtest.h>

#include "host/base/errors.h"
#include "users/users.h"

TEST(CardToNum, Conversions) {
  struct Case {
    std::string card, expected;
  } cases[] = {
      {"[0102000000]", "513"},
      {"[0002010000]", "66048"},
      {"[0102000001]", "513"},           // "01]" ends it too
      {"[aAbBcCdD00]", "3721182122"},    // either letter case
      {"[FFFFFFFF00]", "4294967295"},    // the 32-bit maximum
      {"[0000000000]", ""},              // card number 0: no card
      {"[0102000002]", "[0102000002]"},  // other ending
      {"[01020000000]", "[01020000000]"},
      {"[010200000]", "[010200000]"},
      {"x0102000000]", "x0102000000]"},
      {"0", ""},
      {"00", "00"},
      {"0123", "0123"},
      {"", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.card);
    EXPECT_EQ(users::cardToNum(c.card), c.expected);
  }
}

// Inside brackets of the right shape, a non-hex pair throws ValueError instead of returning the
// text unchanged.
TEST(CardToNum, BracketedPairsMustBeHexadecimal) {
  for (std::string card : {"[0g02000000]", "[ 102000000]", "[-102000000]", "[0\xc3\xa9" "02000000]"}) {
    SCOPED_TRACE(card);
    EXPECT_THROW(users::cardToNum(card), host::ValueError);
  }
}
