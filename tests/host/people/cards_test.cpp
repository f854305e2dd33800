/*
 * Tests the two card number conversions: get_cardno reads only the bracketed ten-digit form into a
 * number, and getNormalCard turns stored card text into what is sent to devices.
 */
#include <gtest/gtest.h>

#include "host/base/errors.h"
#include "host/people/cards.h"

TEST(Cards, GetCardnoReadsOnlyTheBracketedForm) {
  // 513 is 0x0201, the first two hex pairs taken with the low byte first.
  EXPECT_EQ(host::get_cardno("[0102000000]"), 513u);
  EXPECT_EQ(host::get_cardno("[0000000000]"), 0u);
  EXPECT_EQ(host::get_cardno("513"), std::nullopt);
  EXPECT_EQ(host::get_cardno("[0102000002]"), std::nullopt);
  EXPECT_THROW(host::get_cardno("[xx02000000]"), host::ValueError);
}

// Empty, "0", "None" and an all-zero bracketed number send nothing; plain digits are sent as
// stored, leading zeros kept.
TEST(Cards, NormalCardForDevices) {
  struct Case {
    std::string stored, sent;
  } cases[] = {
      {"", ""}, {"0", ""}, {"None", ""}, {"12345", "12345"}, {"00123", "00123"}, {"[0102000000]", "513"},
      {"[0000000000]", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(host::getNormalCard(c.stored), c.sent);
  }
  EXPECT_THROW(host::getNormalCard("[zz02000000]"), host::ValueError);
}
