// The keys of error reports, operation records and GPS fixes, also in a
// file that held resent rows twice before the keys existed.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <tuple>

#include "host/store/db.h"
#include "host/store/models.h"
#include "host/store/schema.h"
#include "support/console_capture.h"
#include "support/temp_db.h"

using namespace host;

namespace {

// A table of the upgrade: a row, the same row resent, and rows that differ
// from it in one part of the key.
struct KeyedTable {
  const char* table;
  const char* insert;            // :p1 a part of the key, :p2 the device, :p3 no part of it
  std::vector<Value> key_parts;  // the first doubled, the second apart
};

}  // namespace

TEST(DeviceLogsSchema, UpgradeKeepsTheFirstOfEachDoubledRowAndTheKeyHoldsThen) {
  support::TempDb tmp;
  // A file as version 7 left it: every resend a row of its own.
  Connection old((std::filesystem::path(tmp.dir()) / "v7.db").string(), 5000, false);
  migrate(old, 7);
  old.exec("INSERT INTO vantic_terminal (id, sn) VALUES (1, 'TGX0000000001'), (2, 'TGX0000000002')");
  const KeyedTable tables[] = {
      {"vantic_errorcommandlog",
       "INSERT INTO vantic_errorcommandlog (cmd, terminal_id, upload_time, error_code, error_msg, data_origin, "
       "additional) VALUES (:p1, :p2, :p3, '-1', 'refused', 'user', '')",
       {Value("17"), Value("18")}},
      {"vantic_terminallog",
       "INSERT INTO vantic_terminallog (action_time, terminal_id, upload_time, admin, action_name, object, param1, "
       "param2, param3) VALUES (:p1, :p2, :p3, '0', '4', '1001', '0', '0', '0')",
       {Value("2024-03-15 08:00:00"), Value("2024-03-15 08:00:01")}},
      {"vantic_terminallocation",
       "INSERT INTO vantic_terminallocation (gps_time, terminal_id, latitude, longitude) "
       "VALUES (:p1, :p2, :p3, '4.3')",
       {Value("2024-03-15 08:00:00"), Value("2024-03-15 08:05:00")}},
  };
  for (auto& t : tables) {
    SCOPED_TRACE(t.table);
    // The first row, its resend (a later upload time), the other key part,
    // and the first key part of the other device.
    for (auto& [key, device, other] : {std::tuple{t.key_parts[0], 1, "2024-03-15 09:00:00"},
                                        {t.key_parts[0], 1, "2024-03-15 09:10:00"},
                                        {t.key_parts[1], 1, "2024-03-15 09:00:00"},
                                        {t.key_parts[0], 2, "2024-03-15 09:00:00"}})
      ASSERT_NO_THROW(old.exec(t.insert, {key, Value(device), Value(other)})) << host::text(key) << " " << device;
  }

  const std::string console = support::stdout_of([&] { migrate(old); });
  EXPECT_EQ(schema_version(old), kSchemaVersion);
  // The operator sees what went: one resend of each kind.
  EXPECT_TRUE(std::regex_search(
      console, std::regex("schema step 8: unique keys for error reports, operation records and GPS fixes: "
                          "[0-9]+\\.[0-9]{2} s, 3 duplicate rows removed\n")))
      << console;
  EXPECT_TRUE(std::regex_search(console, std::regex("schema step 9: [^\\n]+ s, 0 duplicate rows removed\n"))) << console;
  for (auto& t : tables) {
    SCOPED_TRACE(t.table);
    auto ids = old.query(std::string("SELECT id FROM ") + t.table + " ORDER BY id");
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0].at("id"), Value(1));  // the first copy stays
    EXPECT_EQ(ids[1].at("id"), Value(3));
    EXPECT_EQ(ids[2].at("id"), Value(4));
    EXPECT_THROW(old.exec(t.insert, {t.key_parts[1], Value(1), Value("2024-03-16 00:00:00")}), DatabaseError);
  }
}
