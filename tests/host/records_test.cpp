#include "host/records.h"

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
      {"~DeviceName=X1\r\nFWVersion=Ver 8.0\nIPAddress=10.1.2.3",
       {{"~DeviceName", "X1"}, {"FWVersion", "Ver 8.0"}, {"IPAddress", "10.1.2.3"}}},
      {"a=1\n\nnoeq\r\na=2\nb=x=y\n", {{"a", "2"}, {"b", "x=y"}}},
      {"=empty name\n", {{"", "empty name"}}},
      {"", {}},
  };
  for (auto& c : cases) EXPECT_EQ(host::setValueDic(c.text), c.expected) << c.text;
}
