/*
 * Tests lineToOpLog, which turns one tab-separated operation-log record from a device into a
 * TerminalLog row and returns Operation Log in every case shown. A record is stored only when it
 * has at least seven fields, an action code other than exactly 3, and a valid date-time in its
 * third field; extra fields are ignored.
 */
#include <gtest/gtest.h>

#include "users/fixture.h"

using host::TerminalLog;
using users_test::UsersFixture;

TEST(LineToOpLog, WhatIsStored) {
  struct Case {
    std::string name, record;
    std::optional<host::DateTime> stored;  // none: no row
  } cases[] = {
      {"plain record", "4\t0\t2024-01-02 03:04:05\tobj\tp1\tp2\tp3", host::DateTime::make(2024, 1, 2, 3, 4, 5)},
      {"code 3 is dropped", "3\t0\t2024-01-02 03:04:05\tobj\tp1\tp2\tp3", {}},
      {"code 03 is kept", "03\t0\t2024-01-02 03:04:05\tobj\tp1\tp2\tp3", host::DateTime::make(2024, 1, 2, 3, 4, 5)},
      {"code \" 3\" is kept", " 3\t0\t2024-01-02 03:04:05\tobj\tp1\tp2\tp3",
       host::DateTime::make(2024, 1, 2, 3, 4, 5)},
      {"six fields", "4\t0\t2024-01-02 03:04:05\tobj\tp1\tp2", {}},
      {"more than seven fields", "4\t0\t2024-01-02 03:04:05\tobj\tp1\tp2\tp3\textra",
       host::DateTime::make(2024, 1, 2, 3, 4, 5)},
      {"thirteenth month", "4\t0\t2024-13-02 03:04:05\tobj\tp1\tp2\tp3", {}},
      {"thirtieth of February", "4\t0\t2024-02-30 03:04:05\tobj\tp1\tp2\tp3", {}},
      {"other separators", "4\t0\t2024/01/02T03.04.05\tobj\tp1\tp2\tp3", host::DateTime::make(2024, 1, 2, 3, 4, 5)},
      {"eighteen characters: one-digit second", "4\t0\t2024-01-02 03:04:0\tobj\tp1\tp2\tp3",
       host::DateTime::make(2024, 1, 2, 3, 4, 0)},
      {"seventeen characters", "4\t0\t2024-01-02 03:04:\tobj\tp1\tp2\tp3", {}},
      {"no fields at all", "", {}},
  };
  // The date is read by position, not by separator: other separators pass, eighteen characters
  // leave a one-digit second, and seventeen are too few.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UsersFixture f;
    // Records that store nothing give the same answer.
    EXPECT_EQ(users::lineToOpLog(f.m(), f.dev, c.record), "Operation Log");
    auto rows = host::objects<TerminalLog>(f.conn()).filter();
    ASSERT_EQ(rows.size(), c.stored ? 1u : 0u);
    if (c.stored) {
      EXPECT_EQ(rows[0].action_time, c.stored);
    }
  }
}

TEST(LineToOpLog, RowColumns) {
  UsersFixture f;
  // The row takes terminal_tz from the device, not from the record.
  f.dev.terminal_tz = 8;
  users::lineToOpLog(f.m(), f.dev, "30\tadm\t2024-01-02 03:04:05\tobj\tp1\tp2\tp3\r");
  auto rows = host::objects<TerminalLog>(f.conn()).filter();
  ASSERT_EQ(rows.size(), 1u);
  const TerminalLog& r = rows[0];
  EXPECT_EQ(r.terminal_id, f.dev.id);
  EXPECT_EQ(r.terminal_tz, 8);
  EXPECT_EQ(r.action_name, "30");
  EXPECT_EQ(r.admin, "adm");
  EXPECT_EQ(r.object, "obj");
  EXPECT_EQ(r.param1, "p1");
  EXPECT_EQ(r.param2, "p2");
  // The trailing CR stays in the last field.
  EXPECT_EQ(r.param3, "p3\r");
  EXPECT_TRUE(r.upload_time);
}

TEST(LineToOpLog, AFailingSaveReachesTheCaller) {
  UsersFixture f;
  host::Terminal gone = f.dev;
  gone.id = 9999;  // no such device: the row's reference fails
  // The save error reaches the caller and leaves no row behind.
  EXPECT_THROW(users::lineToOpLog(f.m(), gone, "4\t0\t2024-01-02 03:04:05\tobj\tp1\tp2\tp3"), host::DatabaseError);
  EXPECT_EQ(host::objects<TerminalLog>(f.conn()).count(), 0);
}
