// A start waits for a lock another connection holds on the database file as
// every connection of the server does ([database] busy_timeout_ms), and
// serves once it is free: a reader of a file of the rollback journal (a
// restored backup, which the start switches to WAL), another connection's
// write transaction, a connection that holds the whole file for a moment
// (as the last one to close a file copies its log back, or as a crash's
// recovery runs). A lock held past that wait refuses the start; a stop
// signal ends the wait at once. Either way the start leaves nothing beside
// the file. The real binary runs; the other connection lets its lock go
// only once the server has reached the file, or has answered.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "host/store/db.h"
#include "host/store/schema.h"
#include "support/termgate_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::kListening;
using support::names_in;
using support::OperatorFolder;
using support::Termgate;

enum class Hold {
  // A read transaction open: SQLite's shared lock on a file of the rollback journal.
  reading,
  // The exclusive lock on the file itself, which keeps readers out of a WAL file too.
  whole_file,
  // A write transaction that takes the write lock as it begins (BEGIN IMMEDIATE).
  writing,
  // A write transaction that reads first and takes the write lock at its
  // first change (a deferred BEGIN and an UPDATE).
  writing_later,
  // A write transaction that keeps readers out of a file of the rollback
  // journal too (BEGIN EXCLUSIVE).
  writing_alone,
};

// Another program's connection, straight through SQLite (a connection of
// the server's would switch the file to WAL first), as the operator's
// `sqlite3` shell holds a lock: taken at once, let go by release() (a
// transaction committed) or at the end of the scope.
class LockHolder {
 public:
  LockHolder(const fs::path& file, Hold kind) : kind_(kind) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("open");
    // Its commit waits for the readers of a file of the rollback journal.
    sqlite3_busy_timeout(db_, 60000);
    const char* sql = "";
    switch (kind) {
      case Hold::reading: sql = "BEGIN; SELECT COUNT(*) FROM termgate_schema;"; break;
      // Kept after the commit: that mode never lets a lock go.
      case Hold::whole_file: sql = "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;"; break;
      case Hold::writing: sql = "BEGIN IMMEDIATE; UPDATE termgate_schema SET version = version;"; break;
      case Hold::writing_later: sql = "BEGIN; UPDATE termgate_schema SET version = version;"; break;
      case Hold::writing_alone: sql = "BEGIN EXCLUSIVE; UPDATE termgate_schema SET version = version;"; break;
    }
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      const std::string error = sqlite3_errmsg(db_);
      sqlite3_close(db_);
      throw std::runtime_error(error);
    }
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  void release() {
    if (!db_) return;
    if (kind_ != Hold::whole_file) {
      EXPECT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    }
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  Hold kind_;
  sqlite3* db_ = nullptr;
};

// SQLite's file header says which journal the file keeps: 1 the rollback
// journal, 2 WAL.
int journal_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  return header[18];
}

// The operator's folder with its database: as the server leaves it (WAL),
// or as the README's backup makes a copy (of the rollback journal); of the
// schema this build makes, or of the one before.
struct Site {
  OperatorFolder folder;
  fs::path data, db;

  Site(const std::string& busy_timeout_ms, bool restored, bool older = false)
      : folder("busy_timeout_ms = 5000", "busy_timeout_ms = " + busy_timeout_ms),
        data(folder.dir / "data"),
        db(data / "termgate.db") {
    if (older) {
      fs::create_directories(data);
      host::Connection made(db.string(), 1000);
      host::migrate(made, host::kSchemaVersion - 1);
    } else {
      folder.add_device("LOCKSTART1");
    }
    if (restored) {
      {
        host::Connection live(db.string(), 1000);
        live.exec("VACUUM INTO :p1", {host::Value((data / "backup.db").string())});
      }
      fs::rename(data / "backup.db", db);
    }
    if (journal_of(db) != (restored ? 1 : 2)) throw std::runtime_error("the file keeps another journal");
  }

  // Read plainly: a connection of the server's would switch the file to WAL.
  int64_t schema_version() const {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* read = nullptr;
    int64_t version = -1;
    if (sqlite3_prepare_v2(handle, "SELECT MAX(version) FROM termgate_schema", -1, &read, nullptr) == SQLITE_OK &&
        sqlite3_step(read) == SQLITE_ROW)
      version = sqlite3_column_int64(read, 0);
    sqlite3_finalize(read);
    sqlite3_close(handle);
    return version;
  }
};

// Starts the server on a site whose file another connection holds, and
// waits until the server has reached the file and, for a second the test
// does not depend on, has neither ended nor listened: a start that is
// refused at once fails here.
void expect_waiting(Termgate& server, const fs::path& db) {
  ASSERT_TRUE(server.wait_open(db)) << server.out() << server.err();
  EXPECT_EQ(server.wait_exit(1s), -1) << server.out() << server.err();
  EXPECT_EQ(server.out().find("listening"), std::string::npos) << server.out();
}

// The start waits, serves once the lock is gone, and stops cleanly, the
// file switched to WAL and of this build's schema.
void expect_serves_after(Termgate& server, LockHolder& holder, const Site& site) {
  expect_waiting(server, site.db);
  holder.release();
  EXPECT_FALSE(server.wait_for(kListening).empty()) << server.out() << server.err();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
  EXPECT_EQ(journal_of(site.db), 2);
  EXPECT_EQ(site.schema_version(), host::kSchemaVersion);
}

}  // namespace

// Each start that serves below once ended at once with status 1, "database
// is locked": the switch to WAL did not wait for the reader, the first look
// at the file for the lock on the whole of it. A lock held past the busy
// time-out is held until the server has answered.
TEST(StartLock, AStartWaitsForALockAsEveryConnectionDoes) {
  struct Case {
    std::string what;
    bool restored;
    Hold kind;
    std::string busy_timeout_ms;
    bool serves;
  } cases[] = {
      {"a reader of a restored backup", true, Hold::reading, "60000", true},
      {"the whole file held for a moment", false, Hold::whole_file, "60000", true},
      {"a reader past the busy time-out", true, Hold::reading, "200", false},
      {"the whole file held past the busy time-out", false, Hold::whole_file, "200", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site(c.busy_timeout_ms, c.restored);
    const std::set<std::string> names = names_in(site.data);
    LockHolder holder(site.db, c.kind);
    Termgate server(site.folder.dir, {"--config", "termgate.toml"});
    if (c.serves) {
      expect_serves_after(server, holder, site);
      continue;
    }
    EXPECT_EQ(server.wait_exit(), 1) << server.out() << server.err();
    holder.release();
    EXPECT_NE(server.err().find("database ./data/termgate.db: database is locked"), std::string::npos)
        << server.err();
    EXPECT_EQ(server.out().find("listening"), std::string::npos) << server.out();
    // Nothing is left beside the file: no lock file, no -wal or -shm.
    EXPECT_EQ(names_in(site.data), names);
    EXPECT_EQ(journal_of(site.db), c.restored ? 1 : 2);
  }
}

// Another connection's write transaction, on a restored backup too: the
// first two on a file of the rollback journal once refused the start at
// once ("database is locked"), for the switch to WAL read the file before
// it asked for the write lock.
TEST(StartLock, AStartWaitsForAnotherConnectionsWriteTransaction) {
  const std::pair<Hold, std::string> kinds[] = {
      {Hold::writing, "BEGIN IMMEDIATE"},
      {Hold::writing_later, "BEGIN and UPDATE"},
      {Hold::writing_alone, "BEGIN EXCLUSIVE"},
  };
  for (const auto& [kind, what] : kinds) {
    for (const bool restored : {false, true}) {
      SCOPED_TRACE(what + (restored ? " on a restored backup" : " on a WAL file"));
      Site site("60000", restored);
      LockHolder holder(site.db, kind);
      Termgate server(site.folder.dir, {"--config", "termgate.toml"});
      expect_serves_after(server, holder, site);
    }
  }
}

// SIGTERM or SIGINT ends a start that waits for a lock (busy_timeout_ms
// 60000) within moments, in each step that waits: the trial write, the
// switch to WAL of a restored backup (for a writer, for a reader), an
// upgrade's step. Nothing was written: the file keeps its journal and its
// schema version, and nothing is left beside it. These starts once waited
// out the whole time-out, and then listened.
TEST(StartLock, AStopSignalEndsAStartThatWaitsForALock) {
  struct Case {
    std::string what;
    bool restored;
    bool older;
    Hold kind;
  } cases[] = {
      {"the trial write on a WAL file", false, false, Hold::writing},
      {"the switch to WAL of a restored backup", true, false, Hold::writing_later},
      {"a reader of a restored backup", true, false, Hold::reading},
      {"an upgrade's step", false, true, Hold::writing},
  };
  for (const Case& c : cases) {
    for (const int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(c.what + (sig == SIGTERM ? " (SIGTERM)" : " (SIGINT)"));
      Site site("60000", c.restored, c.older);
      const int64_t version = site.schema_version();
      const std::set<std::string> names = names_in(site.data);
      LockHolder holder(site.db, c.kind);
      Termgate server(site.folder.dir, {"--config", "termgate.toml"});
      expect_waiting(server, site.db);
      const auto signalled = Clock::now();
      server.signal(sig);
      const int status = server.wait_exit(30s);
      const auto took = Clock::now() - signalled;
      holder.release();
      EXPECT_EQ(status, 0) << server.out() << server.err();
      // Far below the time-out; generous for a loaded machine.
      EXPECT_LT(took, 5s);
      EXPECT_NE(server.out().find("termgate stopping: stopped while waiting for a lock on the database"),
                std::string::npos)
          << server.out() << server.err();
      EXPECT_TRUE(server.out().ends_with("termgate stopped\n")) << server.out();
      EXPECT_EQ(server.out().find("listening"), std::string::npos) << server.out();
      EXPECT_EQ(server.err(), "");
      EXPECT_EQ(journal_of(site.db), c.restored ? 1 : 2);
      EXPECT_EQ(site.schema_version(), version);
      EXPECT_EQ(names_in(site.data), names);
    }
  }
}
