#pragma once
// A connection's SQLite side: its own handle, the prepared statements it
// keeps, and one run of a statement. Only the store's own sources include
// this file: the rest of the project sees the database through db.h.
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/base/errors.h"
#include "host/store/db.h"

namespace host {

// SOCI's header declares the SQLite API inside this namespace.
using namespace sqlite_api;

// Waiting for a lock another connection holds on the database file: every
// connection of the server waits the same way, up to the busy time-out, in
// short steps, and stops waiting at once when a stop signal is pending (the
// start blocks SIGINT, SIGTERM and SIGHUP until it serves). One
// connection's wait; lives as long as the handle it is set on.
struct LockWait {
  int timeout_ms = 0;
  std::chrono::steady_clock::time_point since{};
  // Set while retry() runs: the waits inside its tries count from its start.
  std::optional<std::chrono::steady_clock::time_point> retry_since;

  // Sets the wait as `handle`'s busy handler.
  void attach(sqlite3* handle);

  // Whether to try once more: sleeps a step and says yes while the time-out
  // has not passed and no stop is pending. `tries` counts the tries of one
  // lock before this one (0 starts the wait).
  bool wait_more(int tries);

  // Runs `attempt` (an SQLite result code) until it gives something other
  // than SQLITE_BUSY or the wait ends. For what SQLite answers BUSY at once,
  // without asking the busy handler: a connection that holds a read lock and
  // asks for the write lock while another holds it would deadlock waiting.
  template <class Attempt>
  int retry(Attempt attempt) {
    retry_since = std::chrono::steady_clock::now();
    for (int tries = 0;; ++tries) {
      const int rc = attempt();
      if ((rc & 0xff) != SQLITE_BUSY || !wait_more(tries)) {
        retry_since.reset();
        return rc;
      }
    }
  }
};

// Whether `text` begins with `word` (lower case), in any case.
inline bool iequals_prefix(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

// The current row, by each value's storage class and the column's declared
// type: an expression (COUNT(*)) keeps its class, a "timestamp" column gives
// a DateTime.
Row read_sqlite_row(sqlite3_stmt* h);

// Prepared statements kept between runs, keyed by their text; the least
// recently used one is finalized when the cache is full. Parsing costs more
// than running a one-row INSERT, and an upload runs the same few statements
// hundreds of times.
class StatementCache {
 public:
  static constexpr size_t kCapacity = 64;

  StatementCache() = default;
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  void attach(sqlite3* db) { db_ = db; }
  sqlite3* db() const { return db_; }
  size_t size() const { return index_.size(); }

  // The statement of `sql`, prepared on first use. A statement prepared this
  // way recompiles itself when the schema changed since (SQLITE_SCHEMA never
  // reaches the caller).
  sqlite3_stmt* get(std::string_view sql) {
    if (auto it = index_.find(sql); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->stmt;
    }
    if (sql.size() > INT_MAX) throw DatabaseError("statement too long");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK)
      throw DatabaseError(sqlite3_errmsg(db_));
    // Only blanks or comments: SQLite compiles nothing.
    if (!stmt) throw DatabaseError("not an SQL statement");
    if (index_.size() >= kCapacity) erase(std::prev(lru_.end()));
    lru_.push_front({std::string(sql), stmt});
    index_.emplace(lru_.front().sql, lru_.begin());
    return stmt;
  }

  void forget(std::string_view sql) {
    if (auto it = index_.find(sql); it != index_.end()) erase(it->second);
  }

  void clear() {
    while (!lru_.empty()) erase(lru_.begin());
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  using Slot = std::list<Entry>::iterator;

  void erase(Slot slot) {
    sqlite3_finalize(slot->stmt);
    index_.erase(slot->sql);  // the key views the entry's text: erased first
    lru_.erase(slot);
  }

  sqlite3* db_ = nullptr;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, Slot> index_;
};

// One run of a cached statement. Leaving it resets the statement and drops
// its bindings: a reset statement holds no read snapshot and keeps no
// implicit transaction open, and no pointer into the caller's values stays.
class Run {
 public:
  Run(StatementCache& cache, std::string_view sql, const Params& params)
      : cache_(cache), sql_(sql), stmt_(cache.get(sql)) {
    for (size_t i = 0; i < params.size(); ++i) {
      if (bind(static_cast<int>(i + 1), params[i]) != SQLITE_OK) {
        std::string message = sqlite3_errmsg(cache_.db());
        release();
        throw DatabaseError(std::move(message));
      }
    }
  }
  ~Run() { release(); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // True on a row, false once the statement is done.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc);
  }

  sqlite3_stmt* stmt() const { return stmt_; }

 private:
  // None -> NULL, bool -> 0/1, a date-time -> its text form.
  int bind(int pos, const Value& v) {
    return std::visit(
        [&](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, None>) {
            return sqlite3_bind_null(stmt_, pos);
          } else if constexpr (std::is_same_v<X, bool>) {
            return sqlite3_bind_int64(stmt_, pos, x ? 1 : 0);
          } else if constexpr (std::is_same_v<X, int64_t>) {
            return sqlite3_bind_int64(stmt_, pos, x);
          } else if constexpr (std::is_same_v<X, double>) {
            return sqlite3_bind_double(stmt_, pos, x);
          } else if constexpr (std::is_same_v<X, std::string>) {
            // The caller's text outlives the run, and the bindings are
            // dropped when it ends: no copy.
            return sqlite3_bind_text64(stmt_, pos, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else if constexpr (std::is_same_v<X, DateTime>) {
            const std::string t = text_form(x);
            return sqlite3_bind_text64(stmt_, pos, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            return SQLITE_MISMATCH;  // refused by check_bindable before
          }
        },
        v.variant());
  }

  [[noreturn]] void fail(int rc) {
    std::string message = sqlite3_errmsg(cache_.db());
    // A refused row or a lock leaves the statement sound. After any other
    // failure (a schema it no longer fits, a damaged file) it is prepared
    // afresh next time.
    const int primary = rc & 0xff;
    if (primary != SQLITE_CONSTRAINT && primary != SQLITE_BUSY && primary != SQLITE_LOCKED) {
      release();
      stmt_ = nullptr;
      cache_.forget(sql_);
    }
    throw DatabaseError(std::move(message));
  }

  void release() noexcept {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  StatementCache& cache_;
  std::string_view sql_;
  sqlite3_stmt* stmt_;
};

struct Connection::Impl {
  // Declared before the session: the handle's busy handler points here.
  LockWait lock_wait;
  soci::session session;
  // Declared after the session, so destroyed before it: a file is not
  // closed while statements on it are still alive.
  StatementCache cache;

  // Opens the file with the connection's settings. Defined beside SOCI's
  // backend class, whose type a checked build cannot see (cmake/checks.cmake).
  Impl(const std::string& path, int busy_timeout_ms, bool full_sync);


  sqlite3* db() const { return cache.db(); }

  void control(std::string_view sql) { Run(cache, sql, {}).step(); }

  int64_t exec(std::string_view sql, const Params& params) {
    Run run(cache, sql, params);
    run.step();
    return sqlite3_changes64(db());
  }
  std::vector<Row> query(std::string_view sql, const Params& params) {
    Run run(cache, sql, params);
    std::vector<Row> rows;
    while (run.step()) rows.push_back(read_sqlite_row(run.stmt()));
    return rows;
  }
  std::optional<Row> query_one(std::string_view sql, const Params& params) {
    Run run(cache, sql, params);
    if (!run.step()) return std::nullopt;
    return read_sqlite_row(run.stmt());
  }
  bool writes(std::string_view sql) { return !sqlite3_stmt_readonly(cache.get(sql)); }
};

}  // namespace host
