#pragma once
// A fresh, migrated SQLite file in a temporary folder of its own, removed
// with the folder afterwards. Every test that needs the database uses it:
//
//   support::TempDb tmp;                 // or derive a fixture from TempDbTest
//   host::Connection& c = tmp.conn();    // the calling thread's connection
//   host::Database other(tmp.config());  // a second opener of the same file
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "host/store/db.h"

namespace support {

class TempDb {
 public:
  explicit TempDb(int busy_timeout_ms = 5000) {
    std::string pattern = (std::filesystem::temp_directory_path() / "termgate-db-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    dir_ = pattern;
    config_.path = (std::filesystem::path(dir_) / "termgate.db").string();
    config_.busy_timeout_ms = busy_timeout_ms;
    db_ = std::make_unique<host::Database>(config_);
    db_->migrate();
  }
  ~TempDb() {
    db_.reset();  // closes every connection before the files go
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempDb(const TempDb&) = delete;
  TempDb& operator=(const TempDb&) = delete;

  host::Database& db() { return *db_; }
  host::Connection& conn() { return db_->conn(); }
  // The configuration of this file, to open another Database on it.
  const host::DatabaseConfig& config() const { return config_; }
  const std::string& path() const { return config_.path; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  host::DatabaseConfig config_;
  std::unique_ptr<host::Database> db_;
};

// A test fixture holding one TempDb.
class TempDbTest : public ::testing::Test {
 protected:
  host::Database& db() { return tmp_.db(); }
  host::Connection& conn() { return tmp_.conn(); }
  TempDb& tmp() { return tmp_; }

 private:
  TempDb tmp_;
};

}  // namespace support
