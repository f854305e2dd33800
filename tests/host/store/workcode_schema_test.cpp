// The work-code key: one row per code, also in a file that held a code
// several times before the key existed.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/store/db.h"
#include "host/store/models.h"
#include "host/store/schema.h"
#include "support/temp_db.h"

using namespace host;

TEST(WorkCodeSchema, UpgradeMergesDuplicateCodes) {
  support::TempDb tmp;
  // A file as version 1 left it: a code could be held several times.
  Connection old((std::filesystem::path(tmp.dir()) / "v1.db").string(), 5000, false);
  migrate(old, 1);
  for (auto [code, alias] : {std::pair{"1", "Day"}, {"2", "Night"}, {"1", "Day"}, {"1", "Early"}})
    old.exec("INSERT INTO vantic_terminalworkcode (code, alias, last_activity) VALUES (:p1, :p2, :p3)",
             {Value(code), Value(alias), Value(DateTime::now())});

  migrate(old);
  auto rows = objects<TerminalWorkCode>(old).filter({}, "code");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].code, "1");
  EXPECT_EQ(rows[0].alias, "Early");  // the newest row of the code stays
  EXPECT_EQ(rows[0].company_id, "");
  EXPECT_EQ(rows[1].alias, "Night");
  // The key holds from now on.
  TerminalWorkCode dup;
  dup.code = "2";
  EXPECT_THROW(objects<TerminalWorkCode>(old).insert(dup), DatabaseError);
}
