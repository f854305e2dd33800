// A start waits for a lock another connection holds on the database file as
// every connection of the server does ([database] busy_timeout_ms), and
// serves once it is free: a reader of a file of the rollback journal (a
// restored backup, which the start switches to WAL), a connection that
// holds the whole file for a moment (as the last one to close a file copies
// its log back, or as a crash's recovery runs). A lock held past that wait
// refuses the start, and the start leaves nothing beside the file. The
// real binary runs.
#include <signal.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/store/db.h"
#include "host/store/schema.h"
#include "support/termgate_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::kListening;
using support::names_in;
using support::OperatorFolder;
using support::Termgate;

enum class Hold {
  // A read transaction open: SQLite's shared lock on a file of the rollback journal.
  reading,
  // The exclusive lock on the file itself, which keeps readers out of a WAL file too.
  whole_file,
};

// Another program's connection, straight through SQLite (a connection of
// the server's would switch the file to WAL first): on a thread of its own
// it takes its lock, holds it for `hold`, and lets it go.
class LockHolder {
 public:
  LockHolder(const fs::path& file, Hold kind, std::chrono::milliseconds hold) {
    std::promise<void> taken;
    std::future<void> taken_future = taken.get_future();
    thread_ = std::thread([file, kind, hold, taken = std::move(taken)]() mutable {
      sqlite3* db = nullptr;
      try {
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
          throw std::runtime_error("open");
        const char* sql = kind == Hold::reading
                              ? "BEGIN; SELECT COUNT(*) FROM vantic_terminal;"
                              // Kept after the commit: that mode never lets a lock go.
                              : "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;";
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
          throw std::runtime_error(sqlite3_errmsg(db));
        taken.set_value();
      } catch (...) {
        taken.set_exception(std::current_exception());
        sqlite3_close(db);
        return;
      }
      std::this_thread::sleep_for(hold);
      if (kind == Hold::reading) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    });
    taken_future.get();
  }
  ~LockHolder() { thread_.join(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  std::thread thread_;
};

// SQLite's file header says which journal the file keeps: 1 the rollback
// journal, 2 WAL.
int journal_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  return header[18];
}


}  // namespace

// Each start below once ended at once with status 1, "database is locked":
// the switch to WAL did not wait for the reader, the first look at the file
// for the lock on the whole of it.
TEST(StartLock, AStartWaitsForALockAsEveryConnectionDoes) {
  struct Case {
    std::string what;
    // The file as the README's backup makes a copy (of the rollback
    // journal), or as the server leaves it (WAL).
    bool restored;
    Hold kind;
    std::string busy_timeout_ms;
    std::chrono::milliseconds hold;
    bool serves;
  } cases[] = {
      {"a reader of a restored backup", true, Hold::reading, "5000", 1000ms, true},
      {"the whole file held for a moment", false, Hold::whole_file, "5000", 1000ms, true},
      {"a reader past the busy time-out", true, Hold::reading, "200", 1500ms, false},
      {"the whole file held past the busy time-out", false, Hold::whole_file, "200", 1500ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OperatorFolder site("busy_timeout_ms = 5000", "busy_timeout_ms = " + c.busy_timeout_ms);
    site.add_device("LOCKSTART1");
    const fs::path data = site.dir / "data";
    const fs::path db = data / "termgate.db";
    if (c.restored) {
      {
        host::Connection live(db.string(), 1000);
        live.exec("VACUUM INTO :p1", {host::Value((data / "backup.db").string())});
      }
      fs::rename(data / "backup.db", db);
    }
    const int journal = c.restored ? 1 : 2;
    ASSERT_EQ(journal_of(db), journal);
    const std::set<std::string> names = names_in(data);

    std::string out, err;
    int status = 0;
    {
      LockHolder holder(db, c.kind, c.hold);
      const auto taken = std::chrono::steady_clock::now();
      Termgate server(site.dir, {"--config", "termgate.toml"});
      if (c.serves) {
        EXPECT_FALSE(server.wait_for(kListening).empty()) << server.out() << server.err();
        // It waited for the lock to go.
        EXPECT_GE(std::chrono::steady_clock::now() - taken, c.hold - 100ms);
        server.signal(SIGTERM);
      }
      status = server.wait_exit();
      out = server.out();
      err = server.err();
    }
    if (c.serves) {
      EXPECT_EQ(status, 0) << err;
      EXPECT_EQ(journal_of(db), 2);
      host::Connection check(db.string(), 1000);
      EXPECT_EQ(host::schema_version(check), host::kSchemaVersion);
      continue;
    }
    EXPECT_EQ(status, 1) << out << err;
    EXPECT_NE(err.find("database ./data/termgate.db: database is locked"), std::string::npos) << err;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
    // Nothing is left beside the file: no lock file, no -wal or -shm.
    EXPECT_EQ(names_in(data), names);
    EXPECT_EQ(journal_of(db), journal);
  }
}
