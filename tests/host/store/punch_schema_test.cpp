// The access-event keys: a file stored before them keeps its rows, attendance
// punches keep their key, and access events of one second are told apart.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/store/db.h"
#include "host/store/models.h"
#include "host/store/schema.h"
#include "support/temp_db.h"

using namespace host;

namespace {

// The last version whose punch tables had one key for every row.
constexpr int64_t kBeforeEventKeys = 6;

const std::string kInsert =
    "INSERT INTO {table} (emp_code, punch_time, punch_state, verify_type, terminal_sn, purpose, company_id) "
    "VALUES (:p1, :p2, :p3, :p4, :p5, :p6, '') ON CONFLICT DO NOTHING";

std::string insert_into(const std::string& table) {
  std::string sql = kInsert;
  sql.replace(sql.find("{table}"), 7, table);
  return sql;
}

}  // namespace

TEST(PunchSchema, UpgradeKeepsRowsAndSplitsTheKeys) {
  support::TempDb tmp;
  Connection old((std::filesystem::path(tmp.dir()) / "v5.db").string(), 5000, false);
  migrate(old, kBeforeEventKeys);
  // Attendance punches and access events as the earlier build stored them.
  struct Row {
    std::string table, emp_code, time, state;
    int64_t verify, purpose;
  } rows[] = {
      {"vantic_transaction", "800", "2024-03-15 08:00:00", "0", 1, 1},
      {"vantic_transaction", "801", "2024-03-15 08:00:00", "1", 1, 9},
      {"vantic_transaction", "800", "2024-03-15 08:00:01", "0", 15, 9},
      {"vantic_unregister", "", "2024-03-15 08:00:00", "0", 200, 9},
      {"vantic_unregister", "0", "2024-03-15 08:00:00", "0", 1, 1},
  };
  for (auto& r : rows)
    old.exec(insert_into(r.table), {Value(r.emp_code), Value(r.time), Value(r.state), Value(r.verify),
                                    Value("ACP0000001"), Value(r.purpose)});
  const auto before_t = old.query("SELECT * FROM vantic_transaction ORDER BY id");
  const auto before_u = old.query("SELECT * FROM vantic_unregister ORDER BY id");

  migrate(old);
  EXPECT_EQ(schema_version(old), kSchemaVersion);
  // Every row stays as it was, outside the access-event key.
  for (auto [table, before] : {std::pair{"vantic_transaction", &before_t}, {"vantic_unregister", &before_u}}) {
    SCOPED_TRACE(table);
    const auto after = old.query(std::string("SELECT * FROM ") + table + " ORDER BY id");
    ASSERT_EQ(after.size(), before->size());
    for (size_t i = 0; i < after.size(); ++i) {
      for (auto& [column, value] : (*before)[i]) EXPECT_EQ(after[i].at(column), value) << column;
      EXPECT_TRUE(after[i].at("event_code").is_none());
    }
  }

  // The attendance key holds as before: a punch sent again is the same row.
  for (auto& r : rows)
    old.exec(insert_into(r.table), {Value(r.emp_code), Value(r.time), Value("5"), Value(r.verify),
                                    Value("ACP0000001"), Value(r.purpose)});
  EXPECT_EQ(objects<Transaction>(old).count(), 3);
  EXPECT_EQ(objects<Unregister>(old).count(), 2);

  // Access events: told apart by their device and the hash of their
  // record, each kept once; the rows stored before them stay outside.
  const std::string event =
      "INSERT INTO vantic_transaction (emp_code, punch_time, punch_state, verify_type, terminal_sn, purpose, "
      "company_id, event_code, event_hash) VALUES ('800', '2024-03-15 08:00:00', '1', 1, :p1, 9, '', '0', :p2) "
      "ON CONFLICT DO NOTHING";
  struct Event {
    std::string sn;
    int64_t hash;
  } events[] = {{"ACP0000001", 1}, {"ACP0000001", 2}, {"ACP0000002", 1}, {"ACP0000001", -1}};
  for (int round = 0; round < 2; ++round)
    for (auto& e : events) old.exec(event, {Value(e.sn), Value(e.hash)});
  EXPECT_EQ(objects<Transaction>(old).count(), 3 + 4);
}
