#include <gtest/gtest.h>

#include <limits>

#include "deviceinfo/deviceinfo.h"
#include "host/base/errors.h"

TEST(DevInfoTimeZone, MakeTZAdj) {
  struct Case {
    int64_t tz;
    const char* text;
  } cases[] = {
      // Hours up to 12 either way; zero goes out with a minus sign.
      {1, "+0100"}, {8, "+0800"}, {12, "+1200"}, {0, "-0000"}, {-1, "-0100"}, {-12, "-1200"},
      // Minutes beyond.
      {13, "+0013"}, {60, "+0100"}, {330, "+0530"}, {345, "+0545"}, {840, "+1400"},
      {-13, "-0013"}, {-60, "-0100"}, {-210, "-0330"}, {-345, "-0545"}, {-570, "-0930"}, {-600, "-1000"},
      // A hundred hours or more take three digits.
      {6000, "+10000"}, {-6000, "-10000"},
  };
  for (auto& c : cases) EXPECT_EQ(deviceinfo::makeTZAdj(c.tz), c.text) << c.tz;
  EXPECT_EQ(deviceinfo::makeTZAdj(std::optional<int64_t>(-210)), "-0330");
  EXPECT_THROW(deviceinfo::makeTZAdj(std::optional<int64_t>()), host::ValueError);
  EXPECT_EQ(deviceinfo::makeTZAdj(std::numeric_limits<int64_t>::min()), "-15372286728091293008");
}
