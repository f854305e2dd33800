// The one writer: request fibers, request scopes and the group commit.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "host/base/errors.h"
#include "host/net/fibers.h"
#include "host/store/db.h"
#include "support/temp_db.h"

using namespace host;
using namespace std::chrono_literals;

namespace {

// One event loop on a thread of its own, as the server runs them.
class Loop {
 public:
  Loop() : guard_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {}
  ~Loop() {
    guard_.reset();
    thread_.join();
  }
  fibers::Post post() {
    return [this](std::function<void()> fn) { boost::asio::post(ioc_, std::move(fn)); };
  }
  // Starts a fiber on the loop.
  void spawn(std::function<void()> body) {
    boost::asio::post(ioc_, [this, body = std::move(body)]() mutable { fibers::spawn(post(), std::move(body)); });
  }

 private:
  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

void wait_for(const std::atomic<bool>& flag) {
  for (int i = 0; i < 5000 && !flag; ++i) std::this_thread::sleep_for(1ms);
}

int64_t count_rows(Connection& conn) { return to_int(conn.query_one("SELECT COUNT(*) AS n FROM probe")->at("n")); }

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { tmp_.conn().exec("CREATE TABLE probe (k TEXT UNIQUE)"); }
  support::TempDb tmp_;
};

}  // namespace

TEST(Fibers, ASuspendedFiberGivesItsLoopBackAndResumesOnIt) {
  Loop loop;
  fibers::Waiter waiter;
  std::atomic<bool> other_ran{false}, resumed{false};
  std::thread::id started_on, resumed_on;
  loop.spawn([&] {
    started_on = std::this_thread::get_id();
    EXPECT_TRUE(fibers::in_fiber());
    waiter.wait();
    resumed_on = std::this_thread::get_id();
    resumed = true;
  });
  loop.spawn([&] { other_ran = true; });
  wait_for(other_ran);
  EXPECT_TRUE(other_ran);  // served while the first one waits
  EXPECT_FALSE(resumed);
  std::thread([&] { waiter.wake(); }).join();
  wait_for(resumed);
  EXPECT_TRUE(resumed);
  EXPECT_EQ(started_on, resumed_on);
  EXPECT_FALSE(fibers::in_fiber());
}

TEST(Fibers, EachFiberKeepsItsOwnLocalSlot) {
  Loop loop;
  fibers::Waiter first_waits;
  std::atomic<bool> done{false};
  int a = 1, b = 2;
  void* seen_by_first = nullptr;
  loop.spawn([&] {
    fibers::local() = &a;
    first_waits.wait();
    seen_by_first = fibers::local();
    done = true;
  });
  loop.spawn([&] {
    EXPECT_EQ(fibers::local(), nullptr);
    fibers::local() = &b;
    first_waits.wake();
  });
  wait_for(done);
  EXPECT_EQ(seen_by_first, &a);
}

TEST_F(WriterTest, AScopeCommitsWhenItFinishesAndRollsBackOtherwise) {
  Loop loop;
  std::atomic<bool> done{false};
  loop.spawn([&] {
    {
      RequestScope scope;
      tmp_.db().conn().exec("INSERT INTO probe (k) VALUES ('kept')");
      // The request reads what it wrote before anyone else can.
      EXPECT_EQ(count_rows(tmp_.db().conn()), 1);
      scope.finish();
    }
    {
      RequestScope scope;
      tmp_.db().conn().exec("INSERT INTO probe (k) VALUES ('dropped')");
    }
    {
      // A handler's own transaction inside the scope, rolled back alone.
      RequestScope scope;
      auto& conn = tmp_.db().conn();
      conn.exec("INSERT INTO probe (k) VALUES ('outer')");
      conn.begin();
      EXPECT_TRUE(conn.in_transaction());
      conn.exec("INSERT INTO probe (k) VALUES ('inner')");
      conn.rollback();
      EXPECT_FALSE(conn.in_transaction());
      scope.finish();
    }
    done = true;
  });
  wait_for(done);
  auto rows = tmp_.conn().query("SELECT k FROM probe ORDER BY k");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("k"), Value("kept"));
  EXPECT_EQ(rows[1].at("k"), Value("outer"));
}

// A record of a request that creates a person (opens its unit) or begins a
// transaction is kept whole, or undone whole with the after-commit actions
// it asked for. A record that only reads leaves the writer to others.
TEST_F(WriterTest, ARecordIsKeptOrUndoneWhole) {
  Loop loop, other_loop;
  std::atomic<bool> done{false}, other_done{false}, action_ran{false};
  loop.spawn([&] {
    RequestScope scope;
    auto& conn = tmp_.db().conn();
    as_one_record(conn, [&] {
      EXPECT_EQ(count_rows(conn), 0);
      other_loop.spawn([&] {
        RequestScope other;
        tmp_.db().conn().exec("INSERT INTO probe (k) VALUES ('other')");
        other.finish();
        other_done = true;
      });
      wait_for(other_done);
      EXPECT_TRUE(other_done);
    });
    EXPECT_THROW(as_one_record(conn, [&] {
                   conn.open_record();
                   conn.exec("INSERT INTO probe (k) VALUES ('refused')");
                   after_commit([&] { action_ran = true; });
                   in_write_transaction(conn, [&] { conn.exec("INSERT INTO probe (k) VALUES ('inner')"); });
                   throw PastBound("past its width");
                 }),
                 PastBound);
    EXPECT_THROW(as_one_record(conn, [&] {
                   in_write_transaction(conn, [&] { conn.exec("INSERT INTO probe (k) VALUES ('in a transaction')"); });
                   throw PastBound("past its width");
                 }),
                 PastBound);
    EXPECT_FALSE(conn.in_transaction());
    as_one_record(conn, [&] {
      conn.open_record();
      conn.exec("INSERT INTO probe (k) VALUES ('kept')");
      in_write_transaction(conn, [&] { conn.exec("INSERT INTO probe (k) VALUES ('kept inner')"); });
    });
    scope.finish();
    done = true;
  });
  wait_for(done);
  auto rows = tmp_.conn().query("SELECT k FROM probe ORDER BY k");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("k"), Value("kept"));
  EXPECT_EQ(rows[1].at("k"), Value("kept inner"));
  EXPECT_EQ(rows[2].at("k"), Value("other"));
  EXPECT_FALSE(action_ran);
}

TEST_F(WriterTest, ManyRequestsAtOnceAreAllCommitted) {
  // Several loops, many scopes each: every finished scope's row is there.
  constexpr int kLoops = 4, kPerLoop = 50;
  std::atomic<int> finished{0}, failed{0};
  {
    std::vector<std::unique_ptr<Loop>> loops;
    for (int l = 0; l < kLoops; ++l) loops.push_back(std::make_unique<Loop>());
    for (int l = 0; l < kLoops; ++l)
      for (int i = 0; i < kPerLoop; ++i)
        loops[l]->spawn([&, key = std::to_string(l) + "-" + std::to_string(i)] {
          try {
            RequestScope scope;
            tmp_.db().conn().exec("INSERT INTO probe (k) VALUES (:p1)", {Value(key)});
            scope.finish();
            ++finished;
          } catch (const std::exception&) {
            ++failed;
          }
        });
    for (int i = 0; i < 10000 && finished + failed < kLoops * kPerLoop; ++i) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(finished, kLoops * kPerLoop);
  EXPECT_EQ(count_rows(tmp_.conn()), kLoops * kPerLoop);
}

TEST_F(WriterTest, ALockHeldElsewhereFailsTheWriteAfterTheBusyTimeoutWithoutHoldingTheLoop) {
  Database db(Database::Config{tmp_.path(), 300, false});
  db.conn().query("SELECT 1");
  Connection holder(tmp_.path(), 100);
  holder.begin();
  holder.exec("INSERT INTO probe (k) VALUES ('held')");

  Loop loop;
  std::atomic<bool> write_done{false}, read_done{false};
  std::string write_error;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration read_took{};
  loop.spawn([&] {
    try {
      RequestScope scope;
      db.conn().exec("INSERT INTO probe (k) VALUES ('waits')");
      scope.finish();
    } catch (const DatabaseError& e) {
      write_error = e.what();
    }
    write_done = true;
  });
  loop.spawn([&] {
    RequestScope scope;
    db.conn().query("SELECT COUNT(*) FROM probe");
    scope.finish();
    read_took = std::chrono::steady_clock::now() - start;
    read_done = true;
  });
  wait_for(read_done);
  wait_for(write_done);
  EXPECT_LT(read_took, 200ms);  // not behind the waiting write
  EXPECT_NE(write_error.find("database is locked"), std::string::npos) << write_error;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  holder.rollback();

  // The writer goes on once the lock is free.
  db.conn().exec("INSERT INTO probe (k) VALUES ('later')");
  EXPECT_EQ(count_rows(tmp_.conn()), 1);
}

TEST_F(WriterTest, WritesOffAFiberAreDurableWhenTheyReturn) {
  auto& conn = tmp_.db().conn();
  conn.exec("INSERT INTO probe (k) VALUES ('a')");
  Connection other(tmp_.path(), 100);
  EXPECT_EQ(count_rows(other), 1);
  {
    DbTransaction tx(conn);
    conn.exec("INSERT INTO probe (k) VALUES ('b')");
    EXPECT_EQ(count_rows(other), 1);
    tx.commit();
  }
  EXPECT_EQ(count_rows(other), 2);
  // A refused row leaves the writer usable.
  EXPECT_THROW(conn.exec("INSERT INTO probe (k) VALUES ('a')"), DatabaseError);
  conn.exec("INSERT INTO probe (k) VALUES ('c')");
  EXPECT_EQ(count_rows(other), 3);
}

// Whether it waits for the disk or for the commit only, a request that is
// done writing is committed before it goes on, and leaves the writer free.
TEST_F(WriterTest, ARequestDoneWritingLeavesTheWriterToOthers) {
  for (Durability durability : {Durability::on_disk, Durability::committed}) {
    SCOPED_TRACE(durability == Durability::on_disk ? "on disk" : "committed");
    tmp_.conn().exec("DELETE FROM probe");
    Loop loop;
    fibers::Waiter gate;
    std::atomic<bool> a_parked{false}, b_done{false}, a_done{false};
    std::string a_error;
    loop.spawn([&] {
      try {
        RequestScope scope;
        auto& conn = tmp_.db().conn();
        conn.exec("INSERT INTO probe (k) VALUES ('claimed')");
        conn.writes_done(durability);
        a_parked = true;
        gate.wait();  // the rest of the request, as long as it takes
        // A later write takes the writer anew and goes with the scope.
        conn.exec("INSERT INTO probe (k) VALUES ('after')");
      } catch (const std::exception& e) {
        a_error = e.what();
      }
      a_done = true;
    });
    wait_for(a_parked);
    ASSERT_TRUE(a_parked);
    // Committed when writes_done() returned, before the request ends.
    Connection other(tmp_.path(), 100);
    EXPECT_EQ(count_rows(other), 1);
    // Another request writes and is committed while the first one goes on.
    loop.spawn([&] {
      RequestScope scope;
      tmp_.db().conn().exec("INSERT INTO probe (k) VALUES ('other')");
      scope.finish();
      b_done = true;
    });
    wait_for(b_done);
    EXPECT_TRUE(b_done);
    EXPECT_EQ(count_rows(other), 2);
    gate.wake();
    wait_for(a_done);
    EXPECT_EQ(a_error, "");
    // The first scope ended without finish(): only its write after
    // writes_done() is rolled back.
    auto rows = other.query("SELECT k FROM probe ORDER BY k");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("k"), Value("claimed"));
    EXPECT_EQ(rows[1].at("k"), Value("other"));
  }
}

// A lone statement is committed when it returns, all of it or, when it
// fails, none of it; inside a transaction it goes with the transaction.
// Commits in the write-ahead log `path`: the frames that end a transaction
// (a non-zero file size in their header), of the log's current salt.
int64_t commits_in_log(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto word = [&](size_t at) {
    return (uint32_t(uint8_t(log[at])) << 24) | (uint32_t(uint8_t(log[at + 1])) << 16) |
           (uint32_t(uint8_t(log[at + 2])) << 8) | uint32_t(uint8_t(log[at + 3]));
  };
  if (log.size() < 32) return 0;
  const size_t page = word(8);
  int64_t commits = 0;
  for (size_t frame = 32; frame + 24 + page <= log.size(); frame += 24 + page) {
    if (word(frame + 8) != word(16) || word(frame + 12) != word(20)) break;  // left from before a restart
    if (word(frame + 4) != 0) ++commits;
  }
  return commits;
}

// Requests that queue for the writer while a group is open join that group,
// however long its members' own work took: one commit for all of them.
TEST(WriterGroups, RequestsWaitingForTheWriterShareTheOpenGroup) {
  support::TempDb tmp;
  Database::Config config = tmp.config();
  config.group_work = 10s;  // the test's hold stays far below, whatever the machine's load
  Database db(config);
  db.conn().exec("CREATE TABLE probe (k TEXT UNIQUE)");
  Loop loop;
  fibers::Waiter gate;
  std::atomic<bool> holding{false};
  std::atomic<int> done{0}, failed{0};
  constexpr int kWaiting = 20;
  auto request = [&](std::string key, bool hold) {
    try {
      RequestScope scope;
      db.conn().exec("INSERT INTO probe (k) VALUES (:p1)", {Value(key)});
      if (hold) {
        holding = true;
        gate.wait();  // the request's own work
      }
      scope.finish();
    } catch (const std::exception&) {
      ++failed;
    }
    ++done;
  };
  loop.spawn([&] { request("first", true); });
  wait_for(holding);
  ASSERT_TRUE(holding);
  const int64_t before = commits_in_log(tmp.path() + "-wal");
  // Queued on the loop before the first request goes on: they wait for the
  // writer when it ends, 20 ms on.
  for (int i = 0; i < kWaiting; ++i) loop.spawn([&, i] { request(std::to_string(i), false); });
  std::this_thread::sleep_for(20ms);
  gate.wake();
  for (int i = 0; i < 5000 && done < kWaiting + 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(count_rows(db.conn()), kWaiting + 1);
  EXPECT_EQ(commits_in_log(tmp.path() + "-wal") - before, 1);
}

TEST_F(WriterTest, ALoneStatementIsAUnitOfItsOwn) {
  Loop loop;
  std::atomic<bool> done{false};
  std::string error;
  std::vector<int64_t> seen;
  loop.spawn([&] {
    try {
      Connection other(tmp_.path(), 100);
      RequestScope scope;
      auto& conn = tmp_.db().conn();
      EXPECT_EQ(conn.exec_committed("INSERT INTO probe (k) VALUES ('lone')", {}, Durability::committed), 1);
      seen.push_back(count_rows(other));
      // The second row is refused: the first goes with it.
      EXPECT_THROW(conn.exec_committed("INSERT INTO probe (k) VALUES ('first'), ('lone')", {}), DatabaseError);
      seen.push_back(count_rows(other));
      {
        DbTransaction tx(conn);
        conn.exec_committed("INSERT INTO probe (k) VALUES ('in a transaction')", {});
      }
      conn.exec("INSERT INTO probe (k) VALUES ('with the scope')");
    } catch (const std::exception& e) {
      error = e.what();
    }
    done = true;
  });
  wait_for(done);
  EXPECT_EQ(error, "");
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 1}));
  // The transaction and the scope ended without a commit: only the lone
  // statement's row stays.
  auto rows = tmp_.conn().query("SELECT k FROM probe");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("k"), Value("lone"));
}

// SQLite rolls the whole transaction back itself after a full disk or an
// I/O error; a trigger's RAISE(ROLLBACK) does the same. The request that
// met it writes nothing more: no statement of it runs outside a group, and
// it hears of the failure. The writer serves the next one.
TEST_F(WriterTest, ATransactionSQLiteRolledBackEndsTheRequestsWrites) {
  tmp_.conn().exec(
      "CREATE TRIGGER probe_boom BEFORE INSERT ON probe WHEN NEW.k = 'boom' "
      "BEGIN SELECT RAISE(ROLLBACK, 'disk gone'); END");
  auto insert = [&](const char* k) { tmp_.db().conn().exec("INSERT INTO probe (k) VALUES (:p1)", {Value(k)}); };
  Loop loop;
  std::atomic<bool> done{false};
  std::vector<std::string> errors;
  loop.spawn([&] {
    auto& conn = tmp_.db().conn();
    try {
      RequestScope scope;
      insert("before");
      conn.begin();
      insert("in the transaction");
      EXPECT_THROW(insert("boom"), DatabaseError);
      for (auto step : std::initializer_list<std::function<void()>>{
               [&] { insert("after"); }, [&] { conn.rollback(); }, [&] { conn.begin(); },
               [&] { conn.writes_done(); }, [&] { insert("after giving back"); }, [&] { scope.finish(); }}) {
        try {
          step();
        } catch (const DatabaseError& e) {
          errors.push_back(e.what());
        }
      }
      // What the request reads comes from the committed file.
      EXPECT_EQ(count_rows(conn), 0);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    done = true;
  });
  wait_for(done);
  EXPECT_EQ(count_rows(tmp_.conn()), 0);
  EXPECT_GE(errors.size(), 4u);
  for (auto& e : errors) EXPECT_EQ(e.find("no such savepoint"), std::string::npos) << e;

  // A transaction outside any request gives the writer back all the same.
  {
    DbTransaction tx(tmp_.conn());
    insert("alone");
    EXPECT_THROW(insert("boom"), DatabaseError);
    EXPECT_THROW(insert("alone after"), DatabaseError);
    EXPECT_THROW(tx.commit(), DatabaseError);
  }
  EXPECT_THROW(insert("boom"), DatabaseError);
  insert("later");
  auto rows = tmp_.conn().query("SELECT k FROM probe");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("k"), Value("later"));
}

// Writes that never pause leave a passive checkpoint no moment to copy the
// whole log, after which alone SQLite starts it anew: the log file must stay
// within the length at which the writer starts it anew (here 32 MB, two
// checkpoints' worth of 16 MB) all the same.
TEST(WriterLog, TheLogStaysBoundedUnderWritesThatNeverPause) {
  support::TempDb tmp;
  Database::Config config{tmp.path(), 5000, false};
  config.log_restart_bytes = 32 << 20;
  Database db(config);
  db.conn().exec("CREATE TABLE blob (id INTEGER PRIMARY KEY, b BLOB)");
  for (int i = 0; i < 64; ++i) db.conn().exec("INSERT INTO blob (id, b) VALUES (:p1, zeroblob(20000))", {Value(i)});
  const std::string log = tmp.path() + "-wal";
  constexpr int64_t kWritten = 300LL << 20;  // several times the bound
  constexpr int64_t kBound = 80LL << 20;  // the restart length and three checkpoints' worth
  std::atomic<int64_t> written{0}, largest{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; written < kWritten; ++i) {
        try {
          db.conn().exec("UPDATE blob SET b = randomblob(20000) WHERE id = :p1", {Value((w * 16 + i) % 64)});
        } catch (const DatabaseError&) {
          ++failures;
        }
        written += 20000;
        std::error_code ec;
        const auto size = static_cast<int64_t>(std::filesystem::file_size(log, ec));
        if (!ec && size > largest) largest = size;
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(largest, kBound) << "the log grew to " << (largest >> 20) << " MB";
}
