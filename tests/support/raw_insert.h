#pragma once
// The ceiling of the database itself, for the benchmarks: rows inserted by
// one prepared statement in one transaction, straight through SQLite, with
// the server's durable default (WAL, synchronous FULL). It talks to SQLite
// directly on purpose, without the host layer.
#include <fmt/format.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "host/store/models.h"

namespace support {

class RawInsert {
 public:
  // Prepares the insert of the columns of `shape` (a row of the rows to come).
  RawInsert(const std::string& db_path, const std::string& table, const host::ColumnDict& shape) {
    check(sqlite3_open(db_path.c_str(), &db_), "open");
    for (const char* pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON",
                               "PRAGMA synchronous = FULL"})
      check(sqlite3_exec(db_, pragma, nullptr, nullptr, nullptr), pragma);
    std::string columns, marks;
    for (auto& [k, v] : shape) {
      columns += (columns.empty() ? "" : ", ") + k;
      marks += marks.empty() ? "?" : ", ?";
    }
    const std::string sql = "INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")";
    check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st_, nullptr), "prepare");
  }
  ~RawInsert() {
    sqlite3_finalize(st_);
    sqlite3_close(db_);
  }
  RawInsert(const RawInsert&) = delete;
  RawInsert& operator=(const RawInsert&) = delete;

  // All rows in one transaction, committed before it returns.
  void run(const std::vector<host::ColumnDict>& rows) {
    check(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "begin");
    for (auto& row : rows) {
      int i = 0;
      for (auto& [k, v] : row) bind(++i, v);
      check(sqlite3_step(st_), "insert");
      sqlite3_reset(st_);
    }
    check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), "commit");
  }

 private:
  void check(int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
      throw std::runtime_error(fmt::format("{}: {}", what, sqlite3_errmsg(db_)));
  }
  void bind(int i, const host::Value& v) {
    int rc;
    if (v.is_none()) rc = sqlite3_bind_null(st_, i);
    else if (v.is_int()) rc = sqlite3_bind_int64(st_, i, v.as_int());
    else if (v.is_double()) rc = sqlite3_bind_double(st_, i, v.as_double());
    else if (v.is_datetime())
      rc = sqlite3_bind_text(st_, i, host::text_form(v.as_datetime()).c_str(), -1, SQLITE_TRANSIENT);
    else rc = sqlite3_bind_text(st_, i, host::text(v).c_str(), -1, SQLITE_TRANSIENT);
    check(rc, "bind");
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

}  // namespace support
