#include "host/store/db.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>
#include <sqlite3.h>

#include <cctype>
#include <climits>
#include <filesystem>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <system_error>
#include <unordered_map>

#include "host/base/errors.h"
#include "host/net/fibers.h"
#include "host/store/schema.h"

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

// Pages of a new database file, in bytes.
constexpr int kPageSize = 16384;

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

  Impl(const std::string& path, int busy_timeout_ms, bool full_sync) {
    try {
      session.open(*soci::factory_sqlite3(), "db=\"" + path + "\"");
      // SQLite dialect: lock waiting, WAL so readers never block the writer,
      // foreign keys (off by default in SQLite). A punch the device was told
      // is stored must survive a power cut too, unless the operator chose speed.
      session << "PRAGMA busy_timeout = " + std::to_string(busy_timeout_ms);
      // Takes effect only for a new file. A commit writes every page it
      // changed to the log with two system calls: larger pages cost less
      // per row stored (uploads from many devices change many pages).
      session << "PRAGMA page_size = " + std::to_string(kPageSize);
      session << "PRAGMA journal_mode = WAL";
      session << "PRAGMA foreign_keys = ON";
      session << (full_sync ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    } catch (const soci::soci_error& e) {
      throw DatabaseError(database_message(e));
    }
    // Statements run on SQLite's own handle: SOCI prepares a statement anew
    // for every run, and this file is the one place that knows the database.
    cache.attach(static_cast<soci::sqlite3_session_backend*>(session.get_backend())->conn_);
  }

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

// ------------------------------------------------------------------- Writer

namespace {

// One request's (or one statement's) turn with the write connection.
struct Ticket {
  fibers::Waiter granted;
  fibers::Waiter committed;
  bool failed = false;  // set before a wake, read after it
  std::string error;
  bool on_disk = true;  // told only once the log that holds it is synced
};

// What the running fiber (or thread) holds of a writer. Contexts of
// several databases stack up (a tool that copies from one to another).
struct WriteContext {
  Writer* writer = nullptr;        // none: a RequestScope's, until its first write
  std::unique_ptr<Ticket> ticket;  // while it holds the write connection
  bool request = false;            // a RequestScope's, else one statement's or transaction's
  int depth = 0;                   // open begin()s
  // Its writes are undone alone when it fails; a lone statement's are by
  // SQLite itself.
  bool savepoint = true;
  // SQLite ended the writer's transaction while this context held it: it
  // writes nothing more.
  bool rolled_back = false;
  WriteContext* outer = nullptr;
  // A RequestScope's: what runs once its writes are committed.
  std::vector<std::function<void()>> after_commit;
  bool failed = false;
};

WriteContext*& top_context() { return reinterpret_cast<WriteContext*&>(fibers::local()); }

// The running fiber's context for `writer`; a RequestScope's that has not
// written yet takes it on.
WriteContext* find_context(Writer* writer) {
  for (WriteContext* c = top_context(); c; c = c->outer) {
    if (c->writer == writer) return c;
    if (c->request && !c->writer) return c;
  }
  return nullptr;
}

void push_context(WriteContext* c) {
  c->outer = top_context();
  top_context() = c;
}

void pop_context(WriteContext* c) {
  for (WriteContext** slot = &top_context(); *slot; slot = &(*slot)->outer)
    if (*slot == c) {
      *slot = c->outer;
      return;
    }
}

// A transaction takes the writes that wait, one after another, until none
// waits or its members have written kGroupRows rows or worked the config's
// group_work: every commit writes each page it changed once, so the more
// requests share one, the fewer pages per row reach the log and the
// checkpoint. Bounded so that a backlog is committed, and told, in pieces.
// (Closing a group 5 ms after its start, its members' own work included,
// committed 1.6-1.9 uploads per group while some 30 waited.)
constexpr int64_t kGroupRows = 20000;
constexpr size_t kGroupTickets = 512;
// With none waiting while the log of the group before is still being synced,
// a commit would only wait for the next sync: the group waits this long for
// more writes meanwhile.
constexpr auto kSyncWait = std::chrono::milliseconds(5);
// The journal is copied back into the file by the checkpoint thread once it
// holds this many bytes. A checkpoint's sync of the file delays the syncs of
// commits meanwhile; fewer, larger checkpoints also copy a page written many
// times only once.
constexpr int64_t kCheckpointBytes = 16 << 20;
// How long the writer's copy of the rest of the log waits for readers of
// older pages.
constexpr int kRestartWaitMs = 100;

constexpr const char* kRolledBack = "the write transaction was rolled back after a failure";

}  // namespace

class Writer {
 public:
  // The write connection's commits do not wait for the disk: the commit
  // thread syncs the log once for every group committed meanwhile, while
  // the next group runs, and only then tells the group's requests.
  // Checkpoints still sync the log before they copy it into the file.
  Writer(const DatabaseConfig& config)
      : durable_(config.full_sync),
        busy_timeout_ms_(config.busy_timeout_ms),
        group_work_(config.group_work),
        conn_(config.path, config.busy_timeout_ms, false),
        checkpoint_conn_(config.path, config.busy_timeout_ms, config.full_sync),
        log_path_(std::string(sqlite3_db_filename(conn_.db(), "main")) + "-wal") {
    // Every write of every request passes here: the pages it walks stay
    // in its own cache (SQLite dialect).
    conn_.control("PRAGMA cache_size = -32768");
    // A request's savepoint keeps the pages it changes first in a journal
    // of its own: in memory, not in a temporary file.
    conn_.control("PRAGMA temp_store = MEMORY");
    // Checkpoints run on their own thread, never inside a request. A file
    // made before keeps its page size.
    const int64_t page_size =
        std::max<int64_t>(512, to_int(conn_.query_one("PRAGMA page_size", {})->at("page_size")));
    checkpoint_pages_ = static_cast<int>(std::max<int64_t>(1, kCheckpointBytes / page_size));
    // Each copy by the writer pauses the writes for some 30-100 ms whatever
    // the log's length (mostly waiting for the disk): a longer log pauses
    // them less often. At 128 MB, under sustained writes, the pauses took
    // 13-22% of the time.
    restart_pages_ = static_cast<int>(std::max<int64_t>(checkpoint_pages_, config.log_restart_bytes / page_size));
    restart_at_ = restart_pages_;
    sqlite3_wal_hook(conn_.db(), &Writer::on_wal, this);
    thread_ = named_thread("tg-writer", [this] { run(); });
    checkpointer_ = named_thread("tg-checkpoint", [this] { checkpoints(); });
    // Requests that wait for the disk are told after the sync; those that
    // wait for the commit only, at once, by a thread of their own.
    committer_ = named_thread("tg-commit", [this] { tell(committed_, committed_wanted_, durable_); });
    teller_ = named_thread("tg-tell", [this] { tell(tell_, tell_wanted_, false); });
  }

  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wanted_.notify_all();
    checkpoint_wanted_.notify_all();
    thread_.join();
    checkpointer_.join();
    // The groups the writer committed last are still told.
    {
      std::lock_guard lock(mutex_);
      writer_done_ = true;
    }
    committed_wanted_.notify_all();
    tell_wanted_.notify_all();
    committer_.join();
    teller_.join();
  }

  Connection::Impl& conn() { return conn_; }

  // Waits (a fiber suspends) until the write connection is this context's,
  // inside the writer's open transaction, then opens the context's savepoint
  // (if it has one).
  void acquire(WriteContext& c) {
    if (c.rolled_back) throw DatabaseError(kRolledBack);
    auto ticket = std::make_unique<Ticket>();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(ticket.get());
    }
    wanted_.notify_all();
    ticket->granted.wait();
    if (ticket->failed) throw DatabaseError(ticket->error);
    c.writer = this;
    c.ticket = std::move(ticket);
    try {
      if (c.savepoint) conn_.control("SAVEPOINT request");
    } catch (...) {
      give_back(c);
      throw;
    }
  }

  // Ends the context's savepoint (kept or rolled back), gives the write
  // connection back and waits until its transaction is committed (to
  // `durability`).
  void release(WriteContext& c, bool keep, Durability durability = Durability::on_disk) {
    c.ticket->on_disk = durability == Durability::on_disk;
    std::string error;
    if (lost(c)) {
      error = kRolledBack;
    } else {
      try {
        if (c.savepoint && !keep) conn_.control("ROLLBACK TO request");
        if (c.savepoint) conn_.control("RELEASE request");
      } catch (const Error& e) {
        error = e.what();
      }
    }
    give_back(c);
    if (!error.empty()) throw DatabaseError(error);
  }

  // Whether the transaction the context's writes went to is gone. SQLite
  // ends the whole transaction itself after a full disk or an I/O error (or
  // a trigger's RAISE(ROLLBACK)): what the group wrote is lost, and a
  // statement now would run on its own, committed outside any group. The
  // context then writes nothing more. Asked by the holder only.
  bool lost(WriteContext& c) {
    if (!c.rolled_back && sqlite3_get_autocommit(conn_.db())) c.rolled_back = true;
    return c.rolled_back;
  }

  // The write connection for the holder's next statement; DatabaseError
  // once its transaction is gone.
  Connection::Impl& held(WriteContext& c) {
    if (lost(c)) throw DatabaseError(kRolledBack);
    return conn_;
  }

 private:
  void give_back(WriteContext& c) {
    auto ticket = std::move(c.ticket);
    c.depth = 0;
    {
      std::lock_guard lock(mutex_);
      holder_ = nullptr;
    }
    released_.notify_all();
    ticket->committed.wait();
    if (ticket->failed) throw DatabaseError(ticket->error);
  }

  template <class Body>
  static std::thread named_thread(const char* name, Body body) {
    return std::thread([name, body] {
      pthread_setname_np(pthread_self(), name);
      body();
    });
  }

  // Called on the writer's thread after each commit.
  static int on_wal(void* self, sqlite3*, const char*, int pages) {
    auto* w = static_cast<Writer*>(self);
    w->log_pages_ = pages;
    if (pages >= w->checkpoint_pages_) {
      std::lock_guard lock(w->mutex_);
      w->checkpoint_due_ = true;
      w->checkpoint_wanted_.notify_all();
    }
    return SQLITE_OK;
  }

  void fail_all(std::vector<Ticket*>& tickets, bool granted, const std::string& error) {
    for (Ticket* t : tickets) {
      t->failed = true;
      t->error = error;
      (granted ? t->committed : t->granted).wake();
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wanted_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      if (log_pages_ >= restart_at_) restart_log(lock);
      lock.unlock();
      std::string begin_error;
      try {
        conn_.control("BEGIN IMMEDIATE");
      } catch (const Error& e) {
        begin_error = e.what();
      }
      lock.lock();
      if (!begin_error.empty()) {
        // Everyone waiting now gets the failure and answers it; later
        // arrivals try again.
        std::vector<Ticket*> waiting(queue_.begin(), queue_.end());
        queue_.clear();
        lock.unlock();
        fail_all(waiting, false, begin_error);
        lock.lock();
        continue;
      }
      std::vector<Ticket*> group;
      bool group_on_disk = false;
      std::string group_error;
      const auto started = std::chrono::steady_clock::now();
      const int64_t rows_before = sqlite3_total_changes64(conn_.db());
      while (group.size() < kGroupTickets &&
             (group.empty() || (std::chrono::steady_clock::now() - started < group_work_ &&
                                sqlite3_total_changes64(conn_.db()) - rows_before < kGroupRows))) {
        if (queue_.empty()) {
          if (!group_on_disk) break;
          const auto until = std::min(started + group_work_, std::chrono::steady_clock::now() + kSyncWait);
          wanted_.wait_until(lock, until, [this] { return stopping_ || !queue_.empty() || !syncing_; });
          if (queue_.empty()) break;
        }
        Ticket* t = queue_.front();
        queue_.pop_front();
        holder_ = t;
        group.push_back(t);
        lock.unlock();
        // A request's fiber runs its writes right here, until it gives the
        // write connection back; a thread that waits is only told.
        t->granted.wake_here();
        lock.lock();
        released_.wait(lock, [this] { return holder_ == nullptr; });
        group_on_disk = group_on_disk || (durable_ && t->on_disk);
        // A full disk or an I/O failure ends the transaction in SQLite:
        // whatever the group wrote is gone.
        if (sqlite3_get_autocommit(conn_.db())) {
          group_error = kRolledBack;
          break;
        }
      }
      lock.unlock();
      if (group_error.empty()) {
        try {
          conn_.control("COMMIT");
        } catch (const Error& e) {
          group_error = e.what();
          try {
            conn_.control("ROLLBACK");
          } catch (const Error&) {
          }
        }
      }
      lock.lock();
      if (group_error.empty()) {
        for (Ticket* t : group) (durable_ && !t->on_disk ? tell_ : committed_).push_back(t);
        // Only a thread that has tickets to tell is woken.
        if (!committed_.empty()) committed_wanted_.notify_one();
        if (!tell_.empty()) tell_wanted_.notify_one();
      } else {
        lock.unlock();
        fail_all(group, true, group_error);
        lock.lock();
      }
    }
  }

  // While writes keep coming, a passive checkpoint never copies the whole
  // log, and SQLite starts the log anew only after one has: the log would
  // grow without end (hundreds of MB a minute), and every commit would
  // extend the file. Between two groups the writer copies what is left,
  // waiting briefly for readers of older pages; the next transaction then
  // writes the log from its start again. If readers stay, it tries again
  // once the log has grown by another checkpoint's worth. One checkpoint at
  // a time: no passive one starts from now on, and one under way is let
  // finish while the groups go on; the copy waits for the first turn after
  // it. Called and returns with `lock` held.
  void restart_log(std::unique_lock<std::mutex>& lock) {
    restarting_ = true;
    if (checkpointing_) return;
    lock.unlock();
    sqlite3_busy_timeout(conn_.db(), kRestartWaitMs);
    const int rc = sqlite3_wal_checkpoint_v2(conn_.db(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    sqlite3_busy_timeout(conn_.db(), busy_timeout_ms_);
    restart_at_ = rc == SQLITE_OK ? restart_pages_ : log_pages_ + checkpoint_pages_;
    lock.lock();
    restarting_ = false;
    checkpoint_wanted_.notify_all();
  }

  // Tells the requests of committed groups on `waiting`; with `sync`, once
  // the log that holds them is on the disk.
  void tell(std::vector<Ticket*>& waiting, std::condition_variable& wanted, bool sync) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wanted.wait(lock, [&] { return writer_done_ || !waiting.empty(); });
      if (waiting.empty()) return;
      std::vector<Ticket*> tickets;
      tickets.swap(waiting);
      if (sync) syncing_ = true;
      lock.unlock();
      std::string error;
      if (sync) {
        error = sync_log();
        // The next group may commit while these are told.
        {
          std::lock_guard done(mutex_);
          syncing_ = false;
        }
        wanted_.notify_all();
      }
      if (error.empty()) {
        for (Ticket* t : tickets) t->committed.wake();
      } else {
        fail_all(tickets, true, error);
      }
      lock.lock();
    }
  }

  // Syncs the write-ahead log (and, the first time, its folder, which may
  // have just got the file); an error text when that failed. Opened anew
  // for each sync, so it is always the file SQLite now writes.
  std::string sync_log() {
    if (!folder_synced_) {
      const auto folder = std::filesystem::path(log_path_).parent_path();
      const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0 || ::fsync(dir) != 0) {
        const int err = errno;
        if (dir >= 0) ::close(dir);
        return "cannot sync the database folder: " + std::generic_category().message(err);
      }
      ::close(dir);
      folder_synced_ = true;
    }
    const int fd = ::open(log_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "cannot open the database log to sync it: " + std::generic_category().message(errno);
    const int rc = ::fdatasync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return "cannot sync the database log: " + std::generic_category().message(err);
    return {};
  }

  void checkpoints() {
    std::unique_lock lock(mutex_);
    for (;;) {
      checkpoint_wanted_.wait(lock, [this] { return stopping_ || (checkpoint_due_ && !restarting_); });
      if (stopping_) return;
      checkpoint_due_ = false;
      checkpointing_ = true;
      lock.unlock();
      // Copies what no reader still needs; never waits for a lock.
      sqlite3_wal_checkpoint_v2(checkpoint_conn_.db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
      checkpointing_ = false;
    }
  }

  const bool durable_;
  const int busy_timeout_ms_;
  const std::chrono::milliseconds group_work_;
  Connection::Impl conn_;
  Connection::Impl checkpoint_conn_;
  const std::string log_path_;
  int checkpoint_pages_ = 0;
  int restart_pages_ = 0;
  // The writer thread's: pages in the log after the last commit, and the
  // count at which the writer copies the rest itself.
  int log_pages_ = 0;
  int restart_at_ = 0;
  bool folder_synced_ = false;  // the commit thread's
  std::mutex mutex_;
  std::condition_variable wanted_, released_, checkpoint_wanted_, committed_wanted_, tell_wanted_;
  std::deque<Ticket*> queue_;
  std::vector<Ticket*> committed_;  // committed, not yet synced and told
  std::vector<Ticket*> tell_;       // committed, to be told at once
  Ticket* holder_ = nullptr;
  bool stopping_ = false;
  bool writer_done_ = false;
  bool syncing_ = false;  // syncing the log
  bool checkpoint_due_ = false;
  bool checkpointing_ = false;  // a passive checkpoint is under way
  bool restarting_ = false;     // the writer copies the rest of the log
  std::thread thread_, checkpointer_, committer_, teller_;
};

// --------------------------------------------------------------- Connection

Connection::Connection(const std::string& path, int busy_timeout_ms, bool full_sync)
    : impl_(std::make_unique<Impl>(path, busy_timeout_ms, full_sync)) {}

Connection::Connection(const std::string& path, int busy_timeout_ms, Writer& writer)
    : impl_(std::make_unique<Impl>(path, busy_timeout_ms, false)), writer_(&writer) {
  // A write that missed the writer fails loudly instead of taking the lock.
  if (sqlite3_exec(impl_->db(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr) != SQLITE_OK)
    throw DatabaseError(sqlite3_errmsg(impl_->db()));
}

Connection::~Connection() = default;

void Connection::count(std::string_view sql) {
  statements_.fetch_add(1, std::memory_order_relaxed);
  if (!is_read(sql)) writes_.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The statement-wide unit of a write outside a RequestScope and outside
// begin(): the writer is taken for it and given back when it ends. `lone`:
// a unit of its own wherever it runs, without a savepoint (one statement
// run to its end is all or nothing by itself).
class StatementWrite {
 public:
  explicit StatementWrite(Writer& writer, bool lone = false) {
    if (!lone && find_context(&writer)) return;
    own_.writer = &writer;
    own_.savepoint = !lone;
    push_context(&own_);
    pushed_ = true;
  }
  ~StatementWrite() {
    if (!pushed_) return;
    pop_context(&own_);
    if (own_.ticket) {
      try {
        own_.writer->release(own_, false);
      } catch (const Error&) {
      }
    }
  }
  // Keeps what the statement wrote; throws when its commit failed.
  void done(Durability durability = Durability::on_disk) {
    if (!pushed_) return;
    pushed_ = false;
    pop_context(&own_);
    if (own_.ticket) own_.writer->release(own_, true, durability);
  }

 private:
  WriteContext own_;
  bool pushed_ = false;
};

}  // namespace

Connection::Impl& Connection::route(std::string_view sql) {
  if (!writer_) return *impl_;
  WriteContext* c = find_context(writer_);
  if (c && c->ticket) {
    if (!writer_->lost(*c)) return writer_->conn();
    // Nothing of the request's writes is left to read.
    if (!impl_->writes(sql)) return *impl_;
    throw DatabaseError(kRolledBack);
  }
  if (!impl_->writes(sql)) return *impl_;
  // The caller's StatementWrite (or RequestScope) set the context.
  writer_->acquire(*c);
  return writer_->conn();
}

template <class Run>
auto Connection::routed(std::string_view sql, const Params& params, Run&& run, bool lone, Durability durability) {
  check_bindable(params);
  count(sql);
  if (!writer_) return run(*impl_);
  StatementWrite unit(*writer_, lone);
  auto result = run(route(sql));
  unit.done(durability);
  return result;
}

int64_t Connection::exec(std::string_view sql, const Params& params) {
  return routed(sql, params, [&](Impl& on) { return on.exec(sql, params); });
}

int64_t Connection::exec_committed(std::string_view sql, const Params& params, Durability durability) {
  WriteContext* c = writer_ ? find_context(writer_) : nullptr;
  if (!writer_ || (c && (c->ticket || c->depth > 0))) {
    const int64_t changed = exec(sql, params);
    writes_done(durability);
    return changed;
  }
  return routed(sql, params, [&](Impl& on) { return on.exec(sql, params); }, true, durability);
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  return routed(sql, params, [&](Impl& on) { return on.query(sql, params); });
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  return routed(sql, params, [&](Impl& on) { return on.query_one(sql, params); });
}

int64_t Connection::last_insert_id() {
  if (writer_) return sqlite3_last_insert_rowid(writer_->conn().db());
  return sqlite3_last_insert_rowid(impl_->db());
}

size_t Connection::cached_statements() const { return impl_->cache.size(); }

bool Connection::in_transaction() const {
  if (!writer_) return in_transaction_;
  WriteContext* c = find_context(writer_);
  return c && c->depth > 0;
}

void Connection::writes_done(Durability durability) {
  if (!writer_) return;
  WriteContext* c = find_context(writer_);
  if (!c || !c->request || !c->ticket || c->depth > 0) return;
  c->writer->release(*c, true, durability);
}

void Connection::begin() {
  if (!writer_) {
    // SQLite dialect: IMMEDIATE takes the write lock now. A deferred
    // transaction that reads first and writes later can fail at once with
    // "database is locked" in WAL mode, whatever the busy time-out.
    impl_->control("BEGIN IMMEDIATE");
    in_transaction_ = true;
    return;
  }
  WriteContext* c = find_context(writer_);
  if (!c) {
    // A transaction outside a request scope is a unit of its own, ended by
    // its commit() or rollback().
    c = new WriteContext;
    c->writer = writer_;
    push_context(c);
  }
  if (!c->ticket) {
    try {
      writer_->acquire(*c);
    } catch (...) {
      if (!c->request) {
        pop_context(c);
        delete c;
      }
      throw;
    }
  }
  writer_->held(*c).control("SAVEPOINT tx" + std::to_string(c->depth + 1));
  ++c->depth;
}

namespace {

// Ends a transaction that was a unit of its own.
void end_unit(WriteContext* c, bool keep) {
  pop_context(c);
  std::unique_ptr<WriteContext> owned(c);
  c->writer->release(*c, keep);
}

}  // namespace

void Connection::commit() {
  if (!writer_) {
    impl_->control("COMMIT");
    in_transaction_ = false;
    return;
  }
  WriteContext* c = find_context(writer_);
  if (!c || c->depth == 0) throw DatabaseError("cannot commit - no transaction is active");
  const std::string name = "tx" + std::to_string(c->depth--);
  std::string error;
  try {
    writer_->held(*c).control("RELEASE " + name);
  } catch (const Error& e) {
    error = e.what();
  }
  // A unit of its own gives the writer back whatever happened.
  if (c->depth == 0 && !c->request) end_unit(c, error.empty());
  if (!error.empty()) throw DatabaseError(error);
}

void Connection::rollback() {
  if (!writer_) {
    in_transaction_ = false;
    impl_->control("ROLLBACK");
    return;
  }
  WriteContext* c = find_context(writer_);
  if (!c || c->depth == 0) throw DatabaseError("cannot rollback - no transaction is active");
  const std::string name = "tx" + std::to_string(c->depth--);
  std::string error;
  try {
    writer_->held(*c).control("ROLLBACK TO " + name);
    writer_->conn().control("RELEASE " + name);
  } catch (const Error& e) {
    error = e.what();
  }
  if (c->depth == 0 && !c->request) end_unit(c, false);
  if (!error.empty()) throw DatabaseError(error);
}

// ------------------------------------------------------------- RequestScope

RequestScope::RequestScope() {
  auto* c = new WriteContext;
  c->request = true;
  own_ = c;
  push_context(c);
}

RequestScope::~RequestScope() {
  auto* c = static_cast<WriteContext*>(own_);
  pop_context(c);
  if (c->ticket) {
    try {
      c->writer->release(*c, false);
    } catch (const Error&) {
    }
  }
  delete c;
}

void RequestScope::failed() { static_cast<WriteContext*>(own_)->failed = true; }

void RequestScope::finish() {
  auto* c = static_cast<WriteContext*>(own_);
  if (c->ticket) c->writer->release(*c, true);
  auto actions = std::move(c->after_commit);
  // Writes of the request were lost with a transaction SQLite rolled back.
  if (c->rolled_back) throw DatabaseError(kRolledBack);
  if (c->failed) return;
  for (auto& action : actions) action();
}

void after_commit(std::function<void()> action) {
  for (WriteContext* c = top_context(); c; c = c->outer)
    if (c->request) {
      c->after_commit.push_back(std::move(action));
      return;
    }
  action();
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

namespace {

std::atomic<uint64_t> next_generation{1};

struct ThreadConnection {
  uint64_t generation;
  Connection* conn;
};
// The calling thread's connections, by database: found without a lock.
thread_local std::vector<ThreadConnection> thread_connections;

}  // namespace

Database::Database(Config config) : config_(std::move(config)), generation_(next_generation++) {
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

Writer& Database::writer() {
  if (!writer_) writer_ = std::make_unique<Writer>(config_);
  return *writer_;
}

Connection& Database::conn() {
  for (auto& tc : thread_connections)
    if (tc.generation == generation_) return *tc.conn;
  std::lock_guard lock(mutex_);
  auto& slot = conns_[std::this_thread::get_id()];
  if (!slot) {
    try {
      // The writer opens the file first: it is the one that may create it.
      Writer& w = writer();
      slot.reset(new Connection(config_.path, config_.busy_timeout_ms, w));
    } catch (...) {
      conns_.erase(std::this_thread::get_id());
      throw;
    }
  }
  // Entries of closed databases are never matched again; a thread that
  // served many of them (tests) forgets the oldest.
  if (thread_connections.size() >= 16) thread_connections.erase(thread_connections.begin());
  thread_connections.push_back({generation_, slot.get()});
  return *slot;
}

void Database::close_all() {
  std::lock_guard lock(mutex_);
  conns_.clear();
  writer_.reset();
  generation_ = next_generation++;
}

void Database::migrate() { host::migrate(conn()); }

}  // namespace host
