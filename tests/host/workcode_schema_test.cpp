// The work-code key: one row per code, also in a file that held a code
// several times before the key existed.
#include <gtest/gtest.h>

#include "host/models.h"
#include "host/schema.h"
#include "support/temp_db.h"

using namespace host;

TEST(WorkCodeSchema, UpgradeMergesDuplicateCodes) {
  support::TempDb tmp;
  auto& c = tmp.conn();
  // The table as the file held it before the key.
  c.exec("DROP INDEX vantic_terminalworkcode_code");
  c.exec("ALTER TABLE vantic_terminalworkcode DROP COLUMN company_id");
  c.exec("CREATE INDEX vantic_terminalworkcode_code ON vantic_terminalworkcode (code)");
  c.exec("UPDATE termgate_schema SET version = :p1", {Value(kSchemaVersion - 1)});
  for (auto [code, alias] : {std::pair{"1", "Day"}, {"2", "Night"}, {"1", "Day"}, {"1", "Early"}})
    c.exec("INSERT INTO vantic_terminalworkcode (code, alias, last_activity) VALUES (:p1, :p2, :p3)",
           {Value(code), Value(alias), Value(DateTime::now())});

  Database again(tmp.config());
  again.migrate();
  auto rows = objects<TerminalWorkCode>(again.conn()).filter({}, "code");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].code, "1");
  EXPECT_EQ(rows[0].alias, "Early");  // the newest row of the code stays
  EXPECT_EQ(rows[0].company_id, "");
  EXPECT_EQ(rows[1].alias, "Night");
  // The key holds from now on.
  TerminalWorkCode dup;
  dup.code = "2";
  EXPECT_THROW(objects<TerminalWorkCode>(again.conn()).insert(dup), DatabaseError);
}
