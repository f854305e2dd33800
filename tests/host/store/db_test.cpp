#include "host/store/db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "host/base/errors.h"
#include "host/store/models.h"
#include "host/store/schema.h"
#include "support/console_capture.h"
#include "support/temp_db.h"

using namespace host;

namespace {

class DbTest : public support::TempDbTest {
 protected:
  void SetUp() override {
    conn().exec("CREATE TABLE probe (k TEXT PRIMARY KEY, i INTEGER, r REAL, t TEXT NOT NULL DEFAULT '', ts timestamp)");
  }
};

}  // namespace

TEST_F(DbTest, ValuesRoundTripByStorageClassAndDeclaredType) {
  const DateTime whole = DateTime::make(2024, 3, 5, 7, 8, 9);
  const DateTime fine = DateTime::make(2024, 3, 5, 7, 8, 9, 120000);
  struct Case {
    std::string key;
    Params params;  // i, r, t, ts
    Row expected;   // i, r, t, ts as read back
  } cases[] = {
      {"ints", {Value(42), Value(1.5), Value("x"), Value(whole)},
       Row{{"i", Value(42)}, {"r", Value(1.5)}, {"t", Value("x")}, {"ts", Value(whole)}}},
      {"nulls", {Value(), Value(), Value(""), Value()},
       Row{{"i", Value()}, {"r", Value()}, {"t", Value("")}, {"ts", Value()}}},
      // Booleans are stored as 0/1; micro-seconds survive the text form.
      {"bool", {Value(true), Value(false), Value("é;'\""), Value(fine)},
       Row{{"i", Value(1)}, {"r", Value(0.0)}, {"t", Value("é;'\"")}, {"ts", Value(fine)}}},
      // A timestamp column holding text that is no date-time gives it back as text.
      {"oddtime", {Value(-7), Value(2.25), Value("0012"), Value("not a time")},
       Row{{"i", Value(-7)}, {"r", Value(2.25)}, {"t", Value("0012")}, {"ts", Value("not a time")}}},
  };
  for (auto& c : cases) {
    Params p = {Value(c.key)};
    p.insert(p.end(), c.params.begin(), c.params.end());
    conn().exec("INSERT INTO probe (k, i, r, t, ts) VALUES (:p1, :p2, :p3, :p4, :p5)", p);
    auto row = conn().query_one("SELECT i, r, t, ts FROM probe WHERE k = :p1", {Value(c.key)});
    ASSERT_TRUE(row) << c.key;
    EXPECT_EQ(*row, c.expected) << c.key;
  }
  // Expressions have no declared type; their values keep their own class.
  auto agg = conn().query_one("SELECT COUNT(*) AS n, MAX(r) AS top, 1 + 1 AS two FROM probe");
  EXPECT_EQ(*agg, (Row{{"n", Value(4)}, {"top", Value(2.25)}, {"two", Value(2)}}));
}

TEST_F(DbTest, QueryShapes) {
  for (int i = 1; i <= 3; ++i) conn().exec("INSERT INTO probe (k, i) VALUES (:p1, :p2)", {Value(std::to_string(i)), Value(i)});
  auto rows = conn().query("SELECT k, i FROM probe WHERE i >= :p1 ORDER BY i", {Value(2)});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].keys(), (std::vector<std::string>{"k", "i"}));
  EXPECT_EQ(rows[1].at("k"), Value("3"));
  EXPECT_FALSE(conn().query_one("SELECT k FROM probe WHERE i > 99"));
  EXPECT_EQ(conn().exec("UPDATE probe SET t = 'x' WHERE i <= :p1", {Value(2)}), 2);
  EXPECT_EQ(conn().exec("DELETE FROM probe WHERE i = 99"), 0);
}

TEST_F(DbTest, ListsAndMapsAreNotBindable) {
  const auto before = conn().statements();
  EXPECT_THROW(conn().exec("INSERT INTO probe (k) VALUES (:p1)", {Value(List{Value(1)})}), ValueError);
  EXPECT_THROW(conn().query("SELECT * FROM probe WHERE k = :p1", {Value(Map{})}), ValueError);
  EXPECT_TRUE(conn().query("SELECT * FROM probe").empty());
  // Refused before reaching the database: not counted.
  EXPECT_EQ(conn().statements(), before + 1);
}

TEST_F(DbTest, LastInsertIdAndCounters) {
  auto& c = conn();
  const auto s0 = c.statements(), w0 = c.writes();
  c.exec("INSERT INTO vantic_terminaluploadlog (content) VALUES (:p1)", {Value("a")});
  const int64_t first = c.last_insert_id();
  c.exec("INSERT INTO vantic_terminaluploadlog (content) VALUES (:p1)", {Value("b")});
  EXPECT_EQ(c.last_insert_id(), first + 1);
  c.query("SELECT * FROM vantic_terminaluploadlog");
  c.query_one("  select id FROM vantic_terminaluploadlog");
  c.query("WITH x AS (SELECT 1 AS one) SELECT one FROM x");
  EXPECT_EQ(c.statements() - s0, 5u);
  EXPECT_EQ(c.writes() - w0, 2u);
  // Transaction control is not counted.
  c.begin();
  c.rollback();
  EXPECT_EQ(c.statements() - s0, 5u);
}

TEST_F(DbTest, DatabaseErrorsCarryTheDatabaseMessageOnly) {
  const std::string secret = "pw-Secret-1234";
  conn().exec("INSERT INTO probe (k, t) VALUES (:p1, :p2)", {Value("taken"), Value("x")});
  struct Case {
    std::string sql;
    Params params;
    std::string message;  // what() exactly
  } cases[] = {
      {"INSERT INTO probe (k, t) VALUES (:p1, :p2)", {Value("taken"), Value(secret)}, "UNIQUE constraint failed: probe.k"},
      {"INSERT INTO probe (k, t) VALUES (:p1, :p2)", {Value(secret), Value()}, "NOT NULL constraint failed: probe.t"},
      {"SELECT * FROM nowhere WHERE k = :p1", {Value(secret)}, "no such table: nowhere"},
      {"UPDATE probe SET nosuch = :p1", {Value(secret)}, "no such column: nosuch"},
  };
  for (auto& c : cases) {
    try {
      if (c.sql.rfind("SELECT", 0) == 0)
        conn().query(c.sql, c.params);
      else
        conn().exec(c.sql, c.params);
      ADD_FAILURE() << "no failure: " << c.sql;
    } catch (const DatabaseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos);
    }
  }
}

TEST_F(DbTest, LockedDatabaseReportsLockAfterTheBusyTimeout) {
  // The holder of the write lock: this thread's connection, mid-transaction.
  conn().begin();
  conn().exec("INSERT INTO probe (k) VALUES (:p1)", {Value("held")});

  Database other(Database::Config{tmp().path(), 100});
  const std::string secret = "card-Secret-77";
  const auto start = std::chrono::steady_clock::now();
  try {
    other.conn().exec("INSERT INTO probe (k, t) VALUES (:p1, :p2)", {Value("second"), Value(secret)});
    ADD_FAILURE() << "the insert did not wait for the lock";
  } catch (const DatabaseError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("database is locked"), std::string::npos) << what;
    EXPECT_EQ(what.find(secret), std::string::npos);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  // The same holds for a transaction that wants the lock.
  EXPECT_THROW(other.conn().begin(), DatabaseError);
  EXPECT_FALSE(other.conn().in_transaction());

  // Readers are not blocked in WAL mode, and see the committed state only.
  EXPECT_TRUE(other.conn().query("SELECT k FROM probe").empty());
  conn().commit();
  EXPECT_EQ(other.conn().query("SELECT k FROM probe").size(), 1u);
  other.conn().exec("INSERT INTO probe (k) VALUES (:p1)", {Value("second")});
}

TEST_F(DbTest, TransactionGuardRollsBackUnlessCommitted) {
  {
    DbTransaction tx(conn());
    conn().exec("INSERT INTO probe (k) VALUES ('gone')");
    EXPECT_TRUE(conn().in_transaction());
  }
  EXPECT_FALSE(conn().in_transaction());
  {
    DbTransaction tx(conn());
    conn().exec("INSERT INTO probe (k) VALUES ('kept')");
    tx.commit();
  }
  auto rows = conn().query("SELECT k FROM probe");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("k"), Value("kept"));
  // A failure inside the guard leaves nothing behind either.
  try {
    DbTransaction tx(conn());
    conn().exec("INSERT INTO probe (k) VALUES ('partial')");
    conn().exec("INSERT INTO probe (k) VALUES ('kept')");
    tx.commit();
  } catch (const DatabaseError&) {
  }
  EXPECT_EQ(conn().query("SELECT k FROM probe").size(), 1u);
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(DbTest, CachedStatementRerunsWithNewParameters) {
  const std::string insert = "INSERT INTO probe (k, i, t, ts) VALUES (:p1, :p2, :p3, :p4)";
  const DateTime when = DateTime::make(2024, 3, 5, 7, 8, 9);
  const Params runs[] = {
      {Value("a"), Value(1), Value("first"), Value(when)},
      {Value("b"), Value(), Value(""), Value()},
      {Value("c"), Value(true), Value("third"), Value("text")},
      {Value("d"), Value(-4), Value("fourth"), Value(when.plus_seconds(60))},
  };
  for (auto& p : runs) conn().exec(insert, p);
  const auto cached = conn().cached_statements();
  for (auto& p : runs) {
    auto row = conn().query_one("SELECT i, t, ts FROM probe WHERE k = :p1", {p[0]});
    ASSERT_TRUE(row) << text(p[0]);
    EXPECT_EQ(*row, (Row{{"i", p[1].is_bool() ? Value(1) : p[1]}, {"t", p[2]}, {"ts", p[3]}})) << text(p[0]);
  }
  // Run again, the statements stay the ones prepared.
  EXPECT_EQ(conn().cached_statements(), cached + 1);

  // A run with fewer values leaves the rest NULL, as a fresh statement
  // would: nothing of the previous run stays bound.
  EXPECT_THROW(conn().exec(insert, {Value("e"), Value(5)}), DatabaseError);
  EXPECT_FALSE(conn().query_one("SELECT k FROM probe WHERE k = 'e'"));
  conn().exec("INSERT INTO probe (k, i, r) VALUES (:p1, :p2, :p3)", {Value("f"), Value(6), Value(0.5)});
  conn().exec("INSERT INTO probe (k, i, r) VALUES (:p1, :p2, :p3)", {Value("g"), Value(7)});
  EXPECT_EQ(conn().query_one("SELECT r FROM probe WHERE k = 'g'")->at("r"), Value());
}

TEST_F(DbTest, FailingCachedStatementDoesNotPoisonTheNextRun) {
  const std::string insert = "INSERT INTO probe (k, t) VALUES (:p1, :p2)";
  const std::string secret = "pw-Secret-1234";
  conn().exec(insert, {Value("taken"), Value("x")});
  struct Case {
    std::string name;
    std::string sql;
    Params failing, passing;
    std::string message;
  } cases[] = {
      {"duplicate", insert, {Value("taken"), Value(secret)}, {Value("free"), Value("y")},
       "UNIQUE constraint failed: probe.k"},
      {"null", insert, {Value(secret), Value()}, {Value("free2"), Value(secret)}, "NOT NULL constraint failed: probe.t"},
      {"too many values", insert, {Value("free3"), Value("y"), Value(secret)}, {Value("free3"), Value("y")},
       "column index out of range"},
      // A failure while the statement runs, not while it is prepared.
      {"runtime", "SELECT json_extract(:p1, '$.a') AS a", {Value("{" + secret)}, {Value("{\"a\": 5}")},
       "malformed JSON"},
  };
  for (bool in_tx : {false, true}) {
    SCOPED_TRACE(in_tx ? "in a transaction" : "alone");
    if (in_tx) conn().exec("DELETE FROM probe WHERE k <> 'taken'");
    std::optional<DbTransaction> tx;
    if (in_tx) tx.emplace(conn());
    for (auto& c : cases) {
      try {
        c.sql.rfind("SELECT", 0) == 0 ? (void)conn().query(c.sql, c.failing) : (void)conn().exec(c.sql, c.failing);
        ADD_FAILURE() << c.name << ": no failure";
      } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.name;
      }
      if (c.sql.rfind("SELECT", 0) == 0)
        EXPECT_EQ(conn().query_one(c.sql, c.passing)->at("a"), Value(5)) << c.name;
      else
        EXPECT_EQ(conn().exec(c.sql, c.passing), 1) << c.name;
    }
    if (tx) tx->commit();
    EXPECT_EQ(conn().query("SELECT k FROM probe").size(), 4u);
  }

  // A statement refused for a lock runs once the lock is gone.
  Database other(Database::Config{tmp().path(), 50});
  other.conn().exec(insert, {Value("other1"), Value("z")});
  conn().begin();
  conn().exec(insert, {Value("held"), Value("z")});
  EXPECT_THROW(other.conn().exec(insert, {Value("other2"), Value("z")}), DatabaseError);
  conn().commit();
  EXPECT_EQ(other.conn().exec(insert, {Value("other2"), Value("z")}), 1);
}

TEST_F(DbTest, NoReadSnapshotOutlivesAQuery) {
  for (auto k : {"a", "b", "c"}) conn().exec("INSERT INTO probe (k) VALUES (:p1)", {Value(k)});
  Database other(Database::Config{tmp().path(), 100});
  // Each reader leaves its statement with rows unread.
  struct Reader {
    std::string name;
    std::function<void()> read;
  } readers[] = {
      {"query_one", [&] { conn().query_one("SELECT k FROM probe ORDER BY k"); }},
      {"query", [&] { conn().query("SELECT k FROM probe ORDER BY k"); }},
      {"exec of a SELECT", [&] { conn().exec("SELECT k FROM probe ORDER BY k DESC"); }},
      {"failed query", [&] { EXPECT_THROW(conn().query("SELECT json(t || '{') FROM probe"), DatabaseError); }},
  };
  int64_t expected = 3;
  for (auto& r : readers) {
    r.read();
    other.conn().exec("INSERT INTO probe (k) VALUES (:p1)", {Value(r.name)});
    ++expected;
    // The first connection sees the other's write: it holds no old snapshot.
    EXPECT_EQ(to_int(conn().query_one("SELECT COUNT(*) AS n FROM probe")->at("n")), expected) << r.name;
    // Nor does it hold the log back from a full checkpoint.
    r.read();
    Connection checkpointer(tmp().path(), 100);
    EXPECT_EQ(to_int(checkpointer.query_one("PRAGMA wal_checkpoint(TRUNCATE)")->at("busy")), 0) << r.name;
  }
}

TEST_F(DbTest, CachedStatementsFollowSchemaChanges) {
  conn().exec("CREATE TABLE shape (a INTEGER)");
  conn().exec("INSERT INTO shape (a) VALUES (1)");
  const std::string all = "SELECT * FROM shape";
  EXPECT_EQ(conn().query(all)[0].keys(), (std::vector<std::string>{"a"}));

  // Changed by another connection: the cached statement is compiled again.
  Database other(tmp().config());
  other.conn().exec("ALTER TABLE shape ADD COLUMN b TEXT DEFAULT 'x'");
  EXPECT_EQ(conn().query(all)[0], (Row{{"a", Value(1)}, {"b", Value("x")}}));

  // Gone, then back with other columns.
  other.conn().exec("DROP TABLE shape");
  try {
    conn().query(all);
    ADD_FAILURE() << "no failure";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "no such table: shape");
  }
  other.conn().exec("CREATE TABLE shape (c TEXT)");
  other.conn().exec("INSERT INTO shape (c) VALUES ('new')");
  EXPECT_EQ(conn().query(all)[0], (Row{{"c", Value("new")}}));
}

TEST_F(DbTest, StatementCacheIsBoundedAndClosedWithTheConnection) {
  for (int i = 0; i < 100; ++i) {
    auto row = conn().query_one("SELECT :p1 + " + std::to_string(i) + " AS n", {Value(1)});
    EXPECT_EQ(row->at("n"), Value(1 + i));
  }
  EXPECT_EQ(conn().cached_statements(), 64u);
  // An evicted statement is simply prepared again.
  EXPECT_EQ(conn().query_one("SELECT :p1 + 0 AS n", {Value(2)})->at("n"), Value(2));
  EXPECT_EQ(conn().cached_statements(), 64u);

  // The file is really closed, cached statements and all: the last
  // connection to close removes the write-ahead log.
  const std::string wal = tmp().path() + "-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  db().close_all();
  EXPECT_FALSE(std::filesystem::exists(wal));
  EXPECT_EQ(conn().cached_statements(), 0u);
}

TEST(Db, MigrationIsIdempotent) {
  support::TempDb tmp;
  EXPECT_EQ(schema_version(tmp.conn()), kSchemaVersion);
  // Run again, on this connection and from a fresh opener of the file.
  const auto writes = tmp.conn().writes();
  tmp.db().migrate();
  EXPECT_EQ(tmp.conn().writes(), writes);
  {
    Database again(tmp.config());
    again.migrate();
    EXPECT_EQ(schema_version(again.conn()), kSchemaVersion);
  }
  auto areas = objects<Area>(tmp.conn()).filter();
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_TRUE(areas[0].is_default);
  EXPECT_EQ(areas[0].area_code, "1");
  EXPECT_EQ(areas[0].area_name, "Default");
  EXPECT_FALSE(areas[0].company_id);
  // Nothing else is seeded.
  EXPECT_EQ(objects<Terminal>(tmp.conn()).count(), 0);
  EXPECT_EQ(objects<Employee>(tmp.conn()).count(), 0);
  EXPECT_EQ(objects<SysParam>(tmp.conn()).count(), 0);
}

TEST(Db, NewerSchemaIsRefused) {
  support::TempDb tmp;
  tmp.conn().exec("UPDATE termgate_schema SET version = :p1", {Value(kSchemaVersion + 1)});
  Database again(tmp.config());
  EXPECT_THROW(again.migrate(), DatabaseError);
}

TEST(Db, ConnectionSettings) {
  support::TempDb tmp(1234);
  auto& c = tmp.conn();
  EXPECT_EQ(c.query_one("PRAGMA journal_mode")->begin()->second, Value("wal"));
  EXPECT_EQ(c.query_one("PRAGMA foreign_keys")->begin()->second, Value(1));
  // A write waits the busy time-out for another connection's lock (the
  // server's own wait, which SQLite's PRAGMA busy_timeout does not show).
  {
    Connection holder(tmp.path(), 100);
    holder.begin();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THROW(c.exec("DELETE FROM vantic_terminalcommand"), DatabaseError);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1234));
    holder.rollback();
  }
  // Foreign keys are enforced: a command for a device that does not exist.
  EXPECT_THROW(c.exec("INSERT INTO vantic_terminalcommand (terminal_id, content) VALUES (999, 'x')"), DatabaseError);
}

TEST(Db, CreatesTheParentFolder) {
  support::TempDb tmp;
  const auto path = std::filesystem::path(tmp.dir()) / "a" / "b" / "x.db";
  Database db(Database::Config{path.string(), 1000});
  db.migrate();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(Db, ConnectionsPerThreadAndPerDatabase) {
  support::TempDb tmp;
  Database other(tmp.config());
  Connection& mine = tmp.conn();
  EXPECT_EQ(&mine, &tmp.conn());
  EXPECT_NE(&mine, &other.conn());

  constexpr int kThreads = 8, kRows = 150;
  std::vector<const Connection*> seen(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      try {
        Connection& c = tmp.db().conn();
        seen[t] = &c;
        for (int i = 0; i < kRows; ++i)
          c.exec("INSERT INTO vantic_terminaluploadlog (content, upload_count) VALUES (:p1, :p2)",
                 {Value("thread " + std::to_string(t)), Value(i)});
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << e.what();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<const Connection*> distinct(seen.begin(), seen.end());
  distinct.insert(&mine);
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads + 1));
  EXPECT_EQ(objects<TerminalUploadLog>(mine).count(), kThreads * kRows);
  EXPECT_EQ(objects<TerminalUploadLog>(mine).values_list({}, "content", true).size(), static_cast<size_t>(kThreads));
}

TEST(Db, PlaceholdersAndIdentifiers) {
  EXPECT_EQ(placeholder(1), ":p1");
  EXPECT_EQ(placeholder(12), ":p12");
  EXPECT_EQ(quote_ident("object"), "\"object\"");
  EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
}

TEST(Db, TimestampTexts) {
  struct Case {
    std::string text;
    std::optional<DateTime> expected;
  } cases[] = {
      {"2024-03-05 07:08:09", DateTime::make(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05 07:08:09.5", DateTime::make(2024, 3, 5, 7, 8, 9, 500000)},
      {"2024-03-05 07:08:09.000123", DateTime::make(2024, 3, 5, 7, 8, 9, 123)},
      {"2024-03-05T07:08:09", DateTime::make(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05", DateTime::make(2024, 3, 5)},
      {"2024-02-30 00:00:00", std::nullopt},
      {"2024-03-05 07:08", std::nullopt},
      {"2024-03-05 07:08:09.1234567", std::nullopt},
      {"2024/03/05 07:08:09", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_db_timestamp(c.text), c.expected) << c.text;
}

TEST(Db, UpgradeMergesDoubledTemplateRowsIntoTheNewest) {
  support::TempDb tmp;
  // A file as version 1 left it, with rows that concurrent uploads doubled.
  Connection old((std::filesystem::path(tmp.dir()) / "v1.db").string(), 5000, false);
  migrate(old, 1);
  ASSERT_EQ(schema_version(old), 1);
  old.exec("INSERT INTO personnel_employee (emp_code) VALUES ('1')");
  const std::string insert =
      "INSERT INTO vantic_biodata (employee_id, bio_type, bio_no, major_ver, minor_ver, bio_tmp, update_time) "
      "VALUES (1, :p1, :p2, :p3, '0', :p4, :p5)";
  struct Row {
    int64_t type, no;
    std::string major, tmp;
    Value time;
  } rows[] = {
      // A finger twice: the later update time wins, whatever the ids say.
      {1, 3, "10", "NEWER", Value("2024-05-02 10:00:00")},
      {1, 3, "10", "OLDER", Value("2024-05-01 10:00:00")},
      // A face three times: the members merge, the newest row's template
      // wins where two hold one index; a text that is no JSON adds nothing.
      {2, 0, "7", R"({"0": "a-old", "1": "b"})", Value("2024-05-01 10:00:00")},
      {2, 0, "7", "not json", Value("2024-05-01 11:00:00")},
      {2, 0, "7", R"({"0": "a-new", "2": "c"})", Value("2024-05-01 12:00:00")},
      // Rows that differ in the key stay apart.
      {1, 3, "12", "OTHER VERSION", Value()},
      {1, 4, "10", "OTHER FINGER", Value()},
  };
  for (auto& r : rows) old.exec(insert, {Value(r.type), Value(r.no), Value(r.major), Value(r.tmp), r.time});

  const std::string console = support::stdout_of([&] { migrate(old); });
  EXPECT_EQ(schema_version(old), kSchemaVersion);
  EXPECT_NE(console.find("schema step 3: unique key for template rows, last send of a command: "), std::string::npos)
      << console;
  EXPECT_NE(console.find(" s, 3 duplicate rows removed\nschema step 4: "), std::string::npos) << console;
  auto stored = old.query("SELECT bio_type, bio_no, major_ver, bio_tmp FROM vantic_biodata ORDER BY id");
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].at("bio_tmp"), Value("NEWER"));
  EXPECT_EQ(stored[1].at("bio_tmp"), Value(R"({"0": "a-new", "1": "b", "2": "c"})"));
  EXPECT_EQ(stored[2].at("bio_tmp"), Value("OTHER VERSION"));
  EXPECT_EQ(stored[3].at("bio_tmp"), Value("OTHER FINGER"));
  // From now on the key refuses a second row, and commands have their last send.
  EXPECT_THROW(old.exec(insert, {Value(1), Value(3), Value("10"), Value("X"), Value()}), DatabaseError);
  EXPECT_NO_THROW(old.exec("SELECT last_send_time FROM vantic_terminalcommand"));
}

// An operator may have dropped an index by hand: the step that replaces it
// goes on.
TEST(Db, AStepGoesOnWhereAnIndexWasDroppedByHand) {
  support::TempDb tmp;
  Connection old((std::filesystem::path(tmp.dir()) / "v5.db").string(), 5000, false);
  migrate(old, 5);
  old.exec("DROP INDEX vantic_transaction_punch");
  old.exec("DROP INDEX vantic_terminallog_terminal");
  EXPECT_NO_THROW(migrate(old));
  EXPECT_EQ(schema_version(old), kSchemaVersion);
  EXPECT_EQ(old.query("SELECT name FROM sqlite_master WHERE type = 'index' AND name IN "
                      "('vantic_transaction_punch', 'vantic_terminallog_record')")
                .size(),
            2u);
}

TEST(Db, PunchKeysLeadWithTheTimeOnNewAndUpgradedFiles) {
  support::TempDb tmp;
  // A file as version 5 left it, keyed person first, holding punches.
  Connection old((std::filesystem::path(tmp.dir()) / "v5.db").string(), 5000, false);
  migrate(old, 5);
  const std::string punch =
      "INSERT INTO {} (emp_code, punch_time, terminal_sn, company_id) VALUES (:p1, :p2, :p3, '') "
      "ON CONFLICT DO NOTHING";
  const DateTime when = DateTime::make(2024, 3, 5, 7, 8, 9);
  for (auto table : {"vantic_transaction", "vantic_unregister"})
    for (auto [pin, sn, at] : {std::tuple{"1", "S1", when}, {"2", "S1", when}, {"1", "S2", when.plus_seconds(1)}})
      old.exec(fmt::format(fmt::runtime(punch), table), {Value(pin), Value(at), Value(sn)});

  migrate(old);
  EXPECT_EQ(schema_version(old), kSchemaVersion);
  auto columns = [](Connection& c, const std::string& index) {
    std::string out;
    for (auto& row : c.query("SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno"))
      out += (out.empty() ? "" : ",") + text(row.at("name"));
    return out;
  };
  for (Connection* c : {&old, &tmp.conn()}) {
    EXPECT_EQ(columns(*c, "vantic_transaction_punch"), "punch_time,company_id,emp_code");
    EXPECT_EQ(columns(*c, "vantic_unregister_punch"), "punch_time,company_id,terminal_sn,emp_code");
  }
  // The punches stay, and a punch sent again is still the same row: by the
  // same person at the same time (through any device), or, without a
  // person, from the same device.
  struct Case {
    const char* what;
    const char* table;
    const char* pin;
    const char* sn;
    int64_t stored;
  } cases[] = {
      {"known, again", "vantic_transaction", "1", "S1", 0},
      {"known, again through another device", "vantic_transaction", "2", "S3", 0},
      {"known, another person", "vantic_transaction", "3", "S1", 1},
      {"unregistered, again", "vantic_unregister", "2", "S1", 0},
      {"unregistered, another device", "vantic_unregister", "2", "S3", 1},
  };
  for (auto& c : cases)
    EXPECT_EQ(old.exec(fmt::format(fmt::runtime(punch), c.table), {Value(c.pin), Value(when), Value(c.sn)}), c.stored)
        << c.what;
  EXPECT_EQ(objects<Transaction>(old).count(), 4);
  EXPECT_EQ(objects<Unregister>(old).count(), 4);

  // What reads punches finds its own index, not the key.
  struct Plan {
    std::string sql;
    std::string index;
  } plans[] = {
      {"SELECT COUNT(*) FROM vantic_transaction WHERE terminal_sn = 'S1' AND punch_time BETWEEN '2024-03-05' AND "
       "'2024-03-06'",
       "vantic_transaction_device"},
      {"SELECT COUNT(*) FROM vantic_unregister WHERE terminal_sn = 'S1' AND punch_time BETWEEN '2024-03-05' AND "
       "'2024-03-06'",
       "vantic_unregister_device"},
      // Deleting an employee sets the emp_id of the employee's punches.
      {"SELECT id FROM vantic_transaction WHERE emp_id = 1", "vantic_transaction_emp"},
  };
  for (auto& p : plans) {
    std::string plan;
    for (auto& row : old.query("EXPLAIN QUERY PLAN " + p.sql)) plan += text(row.at("detail")) + "\n";
    EXPECT_NE(plan.find(p.index), std::string::npos) << p.sql << "\n" << plan;
  }
}

// A step that fails (here a table an operator dropped; a full disk where the
// sorts write alike) is rolled back, and its message names the step and the
// folder of its temporary files; the file keeps the version before it.
TEST(Db, AFailingStepNamesItselfAndTheTemporaryFolder) {
  support::TempDb tmp;
  Connection old((std::filesystem::path(tmp.dir()) / "v1.db").string(), 5000, false);
  migrate(old, 1);
  old.exec("DROP TABLE vantic_terminalworkcode");
  try {
    migrate(old);
    ADD_FAILURE() << "the step ran";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(std::regex_search(e.what(), std::regex("^schema step 2 \\(unique key for work codes\\) failed: "
                                                       ".*no such table.*; its temporary files go to /")))
        << e.what();
  }
  EXPECT_EQ(schema_version(old), 1);
}
