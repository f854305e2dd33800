#include "host/db.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sqlite3.h>

#include <cctype>
#include <climits>
#include <filesystem>
#include <list>
#include <system_error>
#include <unordered_map>

#include "host/errors.h"
#include "host/schema.h"

namespace host {

namespace {

// SOCI's what() appends the statement and every bound value; a password must
// never reach a log that way. Its bare message still carries a prefix naming
// the SOCI function ("sqlite3_statement_backend::loadOne: ") or the step
// ("Cannot commit transaction. "); what follows is the database's own text.
std::string database_message(const soci::soci_error& e) {
  std::string msg = e.get_error_message();
  if (msg.rfind("sqlite3_", 0) == 0) {
    if (auto pos = msg.find(": "); pos != std::string::npos) return msg.substr(pos + 2);
  }
  if (msg.rfind("Cannot ", 0) == 0) {
    if (auto pos = msg.find(". "); pos != std::string::npos) return msg.substr(pos + 2);
  }
  return msg;
}

bool iequals_prefix(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

bool is_read(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  sql.remove_prefix(i);
  for (std::string_view word : {"select", "with", "values", "explain"})
    if (iequals_prefix(sql, word)) return true;
  return false;
}

// Checked before a statement runs: a value that cannot be bound never
// reaches the database.
void check_bindable(const Params& params) {
  for (auto& v : params)
    if (v.is_list() || v.is_map()) throw ValueError("a list or map cannot be bound as a statement parameter");
}

}  // namespace

std::optional<DateTime> parse_db_timestamp(std::string_view s) {
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h = 0, mi = 0, sec = 0, micro = 0;
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d))
    return std::nullopt;
  if (s.size() > 10) {
    if ((s[10] != ' ' && s[10] != 'T') || s.size() < 19 || !num(11, 2, h) || s[13] != ':' ||
        !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec))
      return std::nullopt;
    if (s.size() > 19) {
      const size_t digits = s.size() - 20;
      if (s[19] != '.' || digits < 1 || digits > 6 || !num(20, digits, micro)) return std::nullopt;
      for (size_t i = digits; i < 6; ++i) micro *= 10;
    }
  }
  try {
    return DateTime::make(y, mo, d, h, mi, sec, micro);
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

namespace {

bool is_timestamp_decl(const char* decl) {
  if (!decl) return false;
  std::string_view d(decl);
  return iequals_prefix(d, "timestamp") || iequals_prefix(d, "datetime");
}

// SOCI's header declares the SQLite API inside this namespace.
using namespace sqlite_api;

// The current row, by each value's storage class and the column's declared
// type: an expression (COUNT(*)) keeps its class, a "timestamp" column gives
// a DateTime.
Row read_sqlite_row(sqlite3_stmt* h) {
  Row row;
  const int n = sqlite3_column_count(h);
  for (int i = 0; i < n; ++i) {
    Value v;
    switch (sqlite3_column_type(h, i)) {
      case SQLITE_INTEGER: v = Value(static_cast<int64_t>(sqlite3_column_int64(h, i))); break;
      case SQLITE_FLOAT: v = Value(sqlite3_column_double(h, i)); break;
      case SQLITE_NULL: break;
      default: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(h, i));
        std::string text(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(h, i)));
        std::optional<DateTime> t;
        if (is_timestamp_decl(sqlite3_column_decltype(h, i))) t = parse_db_timestamp(text);
        v = t ? Value(*t) : Value(std::move(text));
      }
    }
    row.set(sqlite3_column_name(h, i), std::move(v));
  }
  return row;
}

}  // namespace

std::string placeholder(size_t n) { return ":p" + std::to_string(n); }

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------- Connection

namespace {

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

}  // namespace

struct Connection::Impl {
  soci::session session;
  // Declared after the session, so destroyed before it: a file is not
  // closed while statements on it are still alive.
  StatementCache cache;

  template <class Body>
  auto guarded(Body&& body) {
    try {
      return body();
    } catch (const soci::soci_error& e) {
      throw DatabaseError(database_message(e));
    }
  }

  void control(std::string_view sql) { Run(cache, sql, {}).step(); }
};

Connection::Connection(const std::string& path, int busy_timeout_ms, bool full_sync)
    : impl_(std::make_unique<Impl>()) {
  impl_->guarded([&] {
    impl_->session.open(*soci::factory_sqlite3(), "db=\"" + path + "\"");
    // SQLite dialect: lock waiting, WAL so readers never block the writer,
    // foreign keys (off by default in SQLite). A punch the device was told
    // is stored must survive a power cut too, unless the operator chose speed.
    impl_->session << "PRAGMA busy_timeout = " + std::to_string(busy_timeout_ms);
    impl_->session << "PRAGMA journal_mode = WAL";
    impl_->session << "PRAGMA foreign_keys = ON";
    impl_->session << (full_sync ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
  });
  // Statements run on SQLite's own handle: SOCI prepares a statement anew
  // for every run, and this file is the one place that knows the database.
  impl_->cache.attach(static_cast<soci::sqlite3_session_backend*>(impl_->session.get_backend())->conn_);
}

Connection::~Connection() = default;

void Connection::count(std::string_view sql) {
  ++statements_;
  if (!is_read(sql)) ++writes_;
}

int64_t Connection::exec(std::string_view sql, const Params& params) {
  check_bindable(params);
  count(sql);
  Run run(impl_->cache, sql, params);
  run.step();
  return sqlite3_changes64(impl_->cache.db());
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  check_bindable(params);
  count(sql);
  Run run(impl_->cache, sql, params);
  std::vector<Row> rows;
  while (run.step()) rows.push_back(read_sqlite_row(run.stmt()));
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  check_bindable(params);
  count(sql);
  Run run(impl_->cache, sql, params);
  if (!run.step()) return std::nullopt;
  return read_sqlite_row(run.stmt());
}

int64_t Connection::last_insert_id() { return sqlite3_last_insert_rowid(impl_->cache.db()); }

size_t Connection::cached_statements() const { return impl_->cache.size(); }

void Connection::begin() {
  // SQLite dialect: IMMEDIATE takes the write lock now. A deferred
  // transaction that reads first and writes later can fail at once with
  // "database is locked" in WAL mode, whatever the busy time-out.
  impl_->control("BEGIN IMMEDIATE");
  in_transaction_ = true;
}

void Connection::commit() {
  impl_->control("COMMIT");
  in_transaction_ = false;
}

void Connection::rollback() {
  in_transaction_ = false;
  impl_->control("ROLLBACK");
}

// ------------------------------------------------------------- DbTransaction

DbTransaction::DbTransaction(Connection& conn) : conn_(conn) { conn_.begin(); }

DbTransaction::~DbTransaction() {
  if (done_) return;
  // A destructor must not throw. ROLLBACK fails only when no transaction is
  // open any more: SQLite rolls back by itself after a full disk or an I/O error.
  try {
    conn_.rollback();
  } catch (const Error&) {
  }
}

void DbTransaction::commit() {
  conn_.commit();
  done_ = true;
}

// ------------------------------------------------------------------ Database

Database::Database(Config config) : config_(std::move(config)) {
  // SQLite's memory statistics take one process-wide lock on every
  // allocation, which queues the workers behind each other; nothing here
  // reads them. It can only be switched off before SQLite starts, so the
  // first Database does it (a later call is refused harmlessly).
  static std::once_flag memstatus_off;
  std::call_once(memstatus_off, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  const auto parent = std::filesystem::path(config_.path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw FileError("cannot create the database folder " + parent.string() + ": " + ec.message());
  }
}

Database::~Database() { close_all(); }

Connection& Database::conn() {
  std::lock_guard lock(mutex_);
  auto& slot = conns_[std::this_thread::get_id()];
  if (!slot) {
    try {
      slot = std::make_unique<Connection>(config_.path, config_.busy_timeout_ms, config_.full_sync);
    } catch (...) {
      conns_.erase(std::this_thread::get_id());
      throw;
    }
  }
  return *slot;
}

void Database::close_all() {
  std::lock_guard lock(mutex_);
  conns_.clear();
}

void Database::migrate() { host::migrate(conn()); }

}  // namespace host
