#pragma once
// host/store: the database (connections, the writer, SQL, the schema and its
// steps, the models); includes host/base and host/net.
//
// The database door: one SQLite file. Each thread reads on a read-only
// connection of its own; every write goes through the one writer, which
// owns the write connection and commits the writes of many requests in one
// transaction (see RequestScope). Statements use the placeholders ":p1",
// ":p2", ... in the order of their parameters (see placeholder()); values are
// always bound, never formatted into the statement text. Each connection
// keeps its most recently used statements prepared (by their exact text), so
// a statement run again is not parsed again; between runs none of them holds
// a lock or a read snapshot.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "host/base/value.h"

namespace host {

// Bound values: None -> NULL, bool -> 0/1, int, double, text, DateTime ->
// its text_form(). Lists and maps are not bindable (ValueError).
using Params = std::vector<Value>;
// One result row: column name -> value, in select order. INTEGER -> int,
// REAL -> double, TEXT -> text, NULL -> None; a column declared "timestamp"
// comes back as a DateTime.
using Row = Map;

// The stored form of a date-time: "YYYY-MM-DD HH:MM:SS[.ffffff]" (also with
// "T" between date and time) or a bare date; none for any other text.
std::optional<DateTime> parse_db_timestamp(std::string_view text);

// The placeholder of the n-th parameter (1-based): ":p1", ":p2", ...
std::string placeholder(size_t n);
// A quoted identifier: "name". The callers pass only names they checked
// against the model metadata; the quoting keeps reserved words usable.
std::string quote_ident(std::string_view name);

// A table or view of another program in the SQLite file at `path`: the
// name of one (SQLite's own aside) when the file holds tables but no
// termgate_schema, none when it is missing, empty or termgate's. Reads the
// file without changing it, waiting up to `busy_timeout_ms` for a lock
// another connection holds; throws DatabaseError when it is not an SQLite
// database, or one the process cannot write (see Connection).
std::optional<std::string> foreign_table(const std::string& path, int busy_timeout_ms);

// A stop signal (SIGINT, SIGTERM, SIGHUP) pending while the caller blocks
// it, as the start does until it serves. Every wait for a lock another
// connection holds ends at once on one ("database is locked").
bool stop_signal_pending();

struct DatabaseConfig {
  std::string path = "./data/termgate.db";
  int busy_timeout_ms = 5000;
  bool full_sync = true;
  // The log's length at which the writer copies the rest of it back itself
  // and starts it anew, pausing the writes meanwhile (the log file keeps
  // its largest size).
  int64_t log_restart_bytes = int64_t{512} << 20;
  // A write transaction takes the writes waiting for it until none waits or
  // its members have worked this long (or written 20,000 rows): committed
  // together, they write each page they share once.
  std::chrono::milliseconds group_work{50};
};

class Writer;
struct WriteContext;

enum class Durability { on_disk, committed };

class Connection {
 public:
  // A connection of its own to the file (tools, tests): every statement
  // runs on it. Opens the file (creating it), WAL journal, foreign keys on,
  // the busy time-out. Throws DatabaseError, also for a file the process
  // cannot write, or whose -wal or -shm file it cannot write (naming that
  // file and the system's reason), before anything is made beside it.
  // `full_sync`: every commit reaches the disk before it returns (survives a
  // power cut); otherwise only a crash of the process is survived.
  Connection(const std::string& path, int busy_timeout_ms, bool full_sync = true);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement; the number of rows it changed.
  int64_t exec(std::string_view sql, const Params& params = {});
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  // The first row, or none; the rest of the result is not read.
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // The id the last INSERT of this connection's writes gave its row.
  int64_t last_insert_id();

  // A write transaction: the write lock is held from begin() (waiting up to
  // the busy time-out), so a transaction never fails half-way for a lock.
  // Through a Database, what a committed transaction wrote is durable when
  // commit() returns, except inside a RequestScope: there it is durable when
  // the scope finishes.
  void begin();
  void commit();
  void rollback();
  bool in_transaction() const;
  // Within a RequestScope, outside any transaction: the request has written
  // all it will for now. What it wrote goes to the writer's transaction at
  // once, and the call waits for the commit that holds it, so the rest of the
  // request runs without keeping the writer from other requests. A later
  // write takes the writer again. Throws DatabaseError when that commit
  // failed, or when an earlier turn lost the request's writes with a
  // transaction SQLite rolled back. Elsewhere it does nothing.
  // `committed`: waits for the commit only, not for the log to reach the
  // disk (full_sync), for writes whose loss in a power cut a device makes
  // good by itself; the sync follows within milliseconds.
  void writes_done(Durability durability = Durability::on_disk);
  // Within a request, outside any transaction: as writes_done(), and the
  // worker the request runs on serves the others waiting for it before the
  // request goes on (a request that held the writer comes back through its
  // loop anyway), so that a long run of records shares the writer and the
  // worker alike, whether it writes or only reads. Throws DatabaseError when
  // the commit failed. Inside a transaction it does nothing.
  void give_turn();
  // Runs one statement and waits for the commit that holds it, as exec()
  // then writes_done() would. Where the request holds no writer yet, the
  // statement is a unit of its own, taken and given back without a
  // savepoint: one statement is all or nothing by itself. Inside a
  // transaction it is exec(), committed with the transaction.
  int64_t exec_committed(std::string_view sql, const Params& params, Durability durability = Durability::on_disk);
  // Within a RecordUnit that has not opened its savepoint: opens it now, so
  // that what the record writes from here on is undone with it. Called
  // before an effect that must not outlive a refused record (the person
  // created for it). Elsewhere it does nothing.
  void open_record();

  // Statements run through exec/query/query_one, and of those the ones that
  // were not a SELECT. Transaction control and connection set-up do not count.
  uint64_t statements() const { return statements_.load(std::memory_order_relaxed); }
  uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }
  // Prepared statements kept for the next run (at most 64).
  size_t cached_statements() const;
  // The length in bytes of the text or blob in `column` of the row `id` of
  // `table`, read from the row's header without the value itself; none
  // when the row is gone or the value is neither. Reads as a query would
  // (the request's own writes included).
  std::optional<int64_t> stored_bytes(std::string_view table, std::string_view column, int64_t id);
  // The path of the database file, as SQLite opened it.
  std::string file() const;

 private:
  friend class Database;
  friend class Writer;
  struct Impl;
  // A thread's connection of a Database: reads on `impl_` (read-only),
  // writes through `writer`.
  Connection(const std::string& path, int busy_timeout_ms, Writer& writer);

  void count(std::string_view sql);
  // The connection a statement runs on; takes the writer when it writes.
  Impl& route(std::string_view sql);
  // The connection a read runs on.
  Impl& reader();
  // Runs `run` on the routed connection, as the statement's unit of writing
  // (with `lone`, a unit of its own wherever it runs, without a savepoint).
  template <class Run>
  auto routed(std::string_view sql, const Params& params, Run&& run, bool lone = false,
              Durability durability = Durability::on_disk);

  friend class RecordUnit;
  // Opens the savepoints of the context's records that have not opened theirs.
  void open_pending_records(WriteContext& c);

  std::unique_ptr<Impl> impl_;
  Writer* writer_ = nullptr;
  bool in_transaction_ = false;  // own connection only
  // A request that writes goes on on the writer's thread with the
  // connection it took on its loop's.
  std::atomic<uint64_t> statements_{0}, writes_{0};
};

// The writes of one request, from its first write to its end: they go to the
// writer as one unit (a savepoint in the writer's transaction, with the
// writes of other requests), on the calling fiber or thread. finish() gives
// the writer back and waits until the transaction that holds them is
// committed; it throws DatabaseError when that commit failed, so nothing is
// answered as stored before it is. When SQLite rolled back the transaction
// that held some of the request's writes (a full disk, an I/O error), the
// request writes nothing more: each later write, and finish(), throws. Then
// finish() runs the request's after-commit actions (see after_commit), unless
// the request was marked failed(). Destroyed without finish(), what the
// request wrote is rolled back and its after-commit actions never run.
// Without a scope, each statement or transaction outside begin()/commit() is
// such a unit of its own.
class RequestScope {
 public:
  RequestScope();
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  // The request was answered as a server failure: what it wrote still goes
  // to finish(), but none of its after-commit actions run.
  void failed();
  void finish();

 private:
  void* own_;
};

// The running request answers as a server failure with a protocol answer of
// its own (not a status of 500): none of its after-commit actions run, and a
// commit of its writes that fails, or a transaction SQLite rolled back under
// it, is told by that answer, so finish() does not throw for it. Outside a
// RequestScope it does nothing.
void answered_as_failure();

// Runs `action` once what the running request wrote is committed: at the end
// of its RequestScope, after a successful finish() of a request not marked
// failed; never when the commit fails or the scope ends without finish().
// Memory that must show only committed data (a cached record) changes here.
// Outside a RequestScope the action runs at once.
void after_commit(std::function<void()> action);

// Paces a request's long run of records (or writes): before each, once the
// turn is over (`steps` steps since it began, or kTurn since its first
// step), what the request wrote so far is committed, the transaction the run
// opened since the pacing was made first, and the writer and the worker
// given back (Connection::give_turn), so that a large body never keeps
// either from other requests for more than a short turn.
class WriterPacing {
 public:
  static constexpr size_t kSteps = 200;
  static constexpr std::chrono::milliseconds kTurn{20};

  explicit WriterPacing(Connection& conn, size_t steps = kSteps)
      : conn_(conn), steps_per_turn_(steps), callers_transaction_(conn.in_transaction()) {}
  // Before a step of `n` (a record, a write of `n` rows): true when it ended
  // the turn. Throws DatabaseError when that commit failed (what the run's
  // own transaction held is rolled back); the next step begins a new turn.
  bool before_write(size_t n = 1) {
    bool ended = false;
    if (steps_ > 0 &&
        (steps_ >= steps_per_turn_ || std::chrono::steady_clock::now() - started_ > kTurn)) {
      end_turn();
      ended = true;
    }
    if (steps_ == 0) started_ = std::chrono::steady_clock::now();
    steps_ += n;
    return ended;
  }
  // Ends the turn now (between the pieces of a body), as a step would.
  void end_turn();

 private:
  Connection& conn_;
  const size_t steps_per_turn_;
  const bool callers_transaction_;
  size_t steps_ = 0;
  std::chrono::steady_clock::time_point started_;
};

namespace detail {

// Runs `work`, then `keep` once it returned; what `work` returned.
template <class Work, class Keep>
auto then_keep(Work& work, Keep&& keep) {
  if constexpr (std::is_void_v<decltype(work())>) {
    work();
    keep();
  } else {
    auto result = work();
    keep();
    return result;
  }
}

}  // namespace detail

// Rolls back on destruction unless commit() was called.
class DbTransaction {
 public:
  explicit DbTransaction(Connection& conn);
  ~DbTransaction();
  DbTransaction(const DbTransaction&) = delete;
  DbTransaction& operator=(const DbTransaction&) = delete;
  void commit();

 private:
  Connection& conn_;
  bool done_ = false;
};

// Runs `work` inside one write transaction, committed when it returns and
// rolled back when it throws, so what it reads is not changed by another
// writer before it writes. Inside a caller's open transaction it simply
// runs: that transaction holds the write lock already.
template <class Work>
auto in_write_transaction(Connection& conn, Work&& work) {
  if (conn.in_transaction()) return work();
  DbTransaction tx(conn);
  return detail::then_keep(work, [&] { tx.commit(); });
}

// One record of a body (a line, an event, a table row) whose writes are kept
// with it or undone with it, so that a refused record leaves nothing
// behind, not even the person its lookup created. Within a request or a
// transaction the record's savepoint opens only when the record creates a
// person (Connection::open_record) or begins a transaction: a record that
// writes one statement or one transaction and creates nobody is all or
// nothing by itself, and takes no savepoint (one for every record made a
// body of operation records half as slow again). Elsewhere the unit is a
// transaction of its own. A run's pacing step (WriterPacing) comes between
// records, never inside one. Destroyed without keep(), what the record
// wrote since its savepoint opened is rolled back, with the after-commit
// actions it asked for.
class RecordUnit {
 public:
  explicit RecordUnit(Connection& conn);
  ~RecordUnit();
  RecordUnit(const RecordUnit&) = delete;
  RecordUnit& operator=(const RecordUnit&) = delete;
  // Throws DatabaseError when the record's writes cannot be kept.
  void keep();

 private:
  void end(bool keep);

  Connection& conn_;
  WriteContext* context_ = nullptr;  // the request's or transaction's; none: a transaction of its own
  size_t actions_ = 0;               // the request's after-commit actions before the record
  bool in_callers_ = false;          // a savepoint in a connection's own transaction
  bool done_ = false;
};

// Runs `work` as one record (RecordUnit): what it wrote is kept when it
// returns, and undone when it throws, the exception going on.
template <class Work>
auto as_one_record(Connection& conn, Work&& work) {
  RecordUnit unit(conn);
  return detail::then_keep(work, [&] { unit.keep(); });
}

class Database {
 public:
  using Config = DatabaseConfig;

  // Creates the parent folder of the file (FileError when it cannot).
  // Opens no connection yet.
  explicit Database(Config config = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The calling thread's connection, opened on first use; it lives until
  // close_all() or the destructor. The first one tries a write transaction
  // (rolled back) before the writer starts: a file that cannot be written
  // throws DatabaseError ("the file cannot be written ...").
  Connection& conn();
  // Closes every connection and stops the writer. No thread may be using
  // one at that moment.
  void close_all();
  // Creates or upgrades the schema (schema.h).
  void migrate();

  const Config& config() const { return config_; }

 private:
  Writer& writer();

  Config config_;
  std::mutex mutex_;
  uint64_t generation_;  // tells this database's thread connections apart
  std::unique_ptr<Writer> writer_;
  std::map<std::thread::id, std::unique_ptr<Connection>> conns_;
};

}  // namespace host
