#include "host/store/db.h"

#include <cctype>
#include <cerrno>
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
#include "host/store/sqlite.h"
#include "host/store/writer.h"

namespace host {

namespace {

// Pages of a new database file, in bytes.
constexpr int kPageSize = 16384;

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

namespace {

// The system's reason for an error number; strerror is not thread-safe.
std::string system_reason(int error) { return std::generic_category().message(error); }

// A file SQLite could open only for reading (the server's user may not
// write it: its owner and mode, an immutable attribute, a read-only mount)
// serves reads and fails every write: refused before anything is made
// beside it. SQLite says whether; the system says why. SQLite's -wal and
// -shm files beside it, left by another user, are refused the same way:
// SQLite would name neither, and would make the other one first.
void refuse_unwritable(sqlite3* handle) {
  constexpr const char* kWanted =
      ": the server's user must be able to write it, and to make files in its folder";
  const std::string file = sqlite3_db_filename(handle, "main");
  if (sqlite3_db_readonly(handle, "main") == 1) {
    std::string reason = "SQLite opened it for reading only";
    if (const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC); fd >= 0)
      ::close(fd);
    else
      reason = system_reason(errno);
    throw DatabaseError("the file cannot be written (" + reason + ")" + kWanted);
  }
  // An in-memory database has no file name, and no files beside it. Asked
  // without opening them: closing a descriptor of the -shm file would drop
  // the locks the process's other connections hold on it.
  for (const char* side : {"-wal", "-shm"}) {
    if (file.empty()) break;
    const std::string side_path = file + side;
    if (::faccessat(AT_FDCWD, side_path.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT) continue;
    throw DatabaseError("the file cannot be written: " + side_path + " cannot be written (" + system_reason(errno) +
                        ")" + kWanted);
  }
}

// An open's failure, with what the system adds. SQLite keeps its log and
// index (-wal, -shm) beside the file: a -shm file the server's user cannot
// write fails the open as a read-only database, a folder it cannot write
// as that or as "unable to open".
std::string opening_failure(std::string message, const std::string& path) {
  const bool read_only = message.find("readonly database") != std::string::npos;
  if (read_only) message = "the file cannot be written: " + message;
  if (!read_only && message.find("unable to open") == std::string::npos) return message;
  auto folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    message += "; its folder " + folder.string() + " cannot be written (" + system_reason(errno) +
               "), where the server keeps the file's -wal and -shm files";
  return message;
}

}  // namespace

std::optional<std::string> foreign_table(const std::string& path, int busy_timeout_ms) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0 || ec) return std::nullopt;
  // Opened plainly, without the pragmas of a connection of ours (the
  // journal mode among them is written into the file).
  sqlite3* handle = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
  LockWait wait;
  wait.timeout_ms = busy_timeout_ms;
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> owned(handle, sqlite3_close_v2);
  if (opened != SQLITE_OK) throw DatabaseError(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(opened));
  // A lock another connection holds (its write, its copy of the log back
  // into the file as it closes, its recovery after a crash) is waited for
  // as every connection waits.
  wait.attach(handle);
  // Reading a file of the log's journal mode makes its -wal and -shm
  // files, which a reader alone can never remove.
  refuse_unwritable(handle);
  // SQLite dialect: the catalogue table and its own tables' prefix.
  constexpr const char* kSql =
      "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "ORDER BY name <> 'termgate_schema', name";
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle, kSql, -1, &raw, nullptr) != SQLITE_OK)
    throw DatabaseError(opening_failure(sqlite3_errmsg(handle), path));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  const int step = sqlite3_step(raw);
  if (step == SQLITE_DONE) return std::nullopt;
  if (step != SQLITE_ROW) throw DatabaseError(opening_failure(sqlite3_errmsg(handle), path));
  std::string first(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)));
  if (first == "termgate_schema") return std::nullopt;
  return first;
}

// ---------------------------------------------------------------- Connection

Connection::Impl::Impl(const std::string& path, int busy_timeout_ms, bool full_sync) {
  try {
    session.open(*soci::factory_sqlite3(), "db=\"" + path + "\"");
  } catch (const soci::soci_error& e) {
    throw DatabaseError(opening_failure(database_message(e), path));
  }
  // Statements run on SQLite's own handle: SOCI prepares a statement anew
  // for every run, and this file is the one place that knows the database.
  sqlite3* handle = static_cast<soci::sqlite3_session_backend*>(session.get_backend())->conn_;
  cache.attach(handle);
  lock_wait.timeout_ms = busy_timeout_ms;
  lock_wait.attach(handle);
  refuse_unwritable(handle);
  // SQLite dialect: WAL so readers never block the writer, foreign keys
  // (off by default in SQLite). A punch the device was told is stored must
  // survive a power cut too, unless the operator chose speed. The switch to
  // WAL of a file of the rollback journal reads it and then takes the write
  // lock, which SQLite refuses at once while another connection writes:
  // tried again as every lock is waited for.
  const std::string pragmas[] = {
      // Takes effect only for a new file. A commit writes every page it
      // changed to the log with two system calls: larger pages cost less
      // per row stored (uploads from many devices change many pages).
      "PRAGMA page_size = " + std::to_string(kPageSize),
      "PRAGMA journal_mode = WAL",
      "PRAGMA foreign_keys = ON",
      full_sync ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL",
  };
  for (const std::string& sql : pragmas) {
    if (lock_wait.retry([&] { return sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr); }) != SQLITE_OK)
      throw DatabaseError(opening_failure(sqlite3_errmsg(handle), path));
  }
}

// ------------------------------------------------------------------- Writer

namespace {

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

}  // namespace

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

void Connection::open_record() {
  WriteContext* c = writer_ ? find_context(writer_) : nullptr;
  if (!c || c->pending_records == 0) return;
  if (!c->ticket) writer_->acquire(*c);
  open_pending_records(*c);
}

void Connection::open_pending_records(WriteContext& c) {
  for (; c.pending_records > 0; --c.pending_records) {
    writer_->held(c).control("SAVEPOINT tx" + std::to_string(c.depth + 1));
    ++c.depth;
  }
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

Connection::Impl& Connection::reader() {
  if (!writer_) return *impl_;
  // A request that holds the writer reads what it wrote there.
  WriteContext* c = find_context(writer_);
  if (c && c->ticket && !writer_->lost(*c)) return writer_->conn();
  return *impl_;
}

std::optional<int64_t> Connection::stored_bytes(std::string_view table, std::string_view column, int64_t id) {
  Impl& on = reader();
  // SQLite's handle on one value: opening it parses the row's header (which
  // holds each value's length) and leaves the value's pages unread.
  sqlite3_blob* blob = nullptr;
  const int opened =
      sqlite3_blob_open(on.db(), "main", std::string(table).c_str(), std::string(column).c_str(), id, 0, &blob);
  std::optional<int64_t> bytes;
  if (opened == SQLITE_OK) bytes = sqlite3_blob_bytes(blob);
  sqlite3_blob_close(blob);
  return bytes;
}

std::string Connection::file() const { return sqlite3_db_filename(impl_->db(), "main"); }

bool Connection::in_transaction() const {
  if (!writer_) return in_transaction_;
  WriteContext* c = find_context(writer_);
  return c && c->depth > 0;
}

void Connection::writes_done(Durability durability) {
  if (!writer_) return;
  WriteContext* c = find_context(writer_);
  if (!c || !c->request || c->depth > 0) return;
  if (!c->ticket) {
    // A turn given back earlier may have lost the request's writes with a
    // transaction SQLite rolled back: they are not done.
    if (c->rolled_back && !c->answered_failure) throw DatabaseError(kRolledBack);
    return;
  }
  c->writer->release(*c, true, durability);
}

void Connection::give_turn() {
  WriteContext* c = writer_ ? find_context(writer_) : nullptr;
  if (c && c->depth > 0) return;
  // The commit's wake resumes the request through its loop's queue.
  if (c && c->request && c->ticket) return c->writer->release(*c, true);
  fibers::give_way();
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
  open_pending_records(*c);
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
  if (c->ticket) {
    try {
      c->writer->release(*c, true);
    } catch (const DatabaseError&) {
      if (!c->answered_failure) throw;
    }
  }
  auto actions = std::move(c->after_commit);
  // Writes of the request were lost with a transaction SQLite rolled back.
  if (c->rolled_back && !c->answered_failure) throw DatabaseError(kRolledBack);
  if (c->failed) return;
  for (auto& action : actions) action();
}

void answered_as_failure() {
  for (WriteContext* c = top_context(); c; c = c->outer)
    if (c->request) {
      c->failed = true;
      c->answered_failure = true;
      return;
    }
}

void after_commit(std::function<void()> action) {
  for (WriteContext* c = top_context(); c; c = c->outer)
    if (c->request) {
      c->after_commit.push_back(std::move(action));
      return;
    }
  action();
}

// ------------------------------------------------------------- WriterPacing

void WriterPacing::end_turn() {
  steps_ = 0;
  if (!callers_transaction_ && conn_.in_transaction()) {
    try {
      conn_.commit();
    } catch (const DatabaseError&) {
      try {
        conn_.rollback();
      } catch (const DatabaseError&) {
        // The database ended the transaction itself.
      }
      throw;
    }
  }
  conn_.give_turn();
}

// ---------------------------------------------------------------- RecordUnit

RecordUnit::RecordUnit(Connection& conn) : conn_(conn) {
  // Within a request or a transaction the savepoint waits for the record to need it.
  WriteContext* c = conn.writer_ ? find_context(conn.writer_) : nullptr;
  if (c) {
    context_ = c;
    actions_ = c->after_commit.size();
    ++c->pending_records;
    return;
  }
  // A caller's transaction on a connection of its own cannot nest another.
  if (!conn.writer_ && conn.in_transaction()) {
    conn.impl_->control("SAVEPOINT record");
    in_callers_ = true;
    return;
  }
  conn.begin();
}

RecordUnit::~RecordUnit() {
  if (done_) return;
  try {
    end(false);
  } catch (const Error&) {
    // SQLite ended the transaction itself (a full disk, an I/O error).
  }
}

void RecordUnit::keep() { end(true); }

void RecordUnit::end(bool keep) {
  done_ = true;
  if (in_callers_) {
    if (!keep) conn_.impl_->control("ROLLBACK TO record");
    conn_.impl_->control("RELEASE record");
    return;
  }
  if (!context_) return keep ? conn_.commit() : conn_.rollback();
  WriteContext& c = *context_;
  // Never opened: what the record wrote, one statement or transaction at a
  // time, stands as any write of the request.
  if (c.pending_records > 0) {
    --c.pending_records;
    return;
  }
  if (!keep) c.after_commit.erase(c.after_commit.begin() + static_cast<ptrdiff_t>(actions_), c.after_commit.end());
  keep ? conn_.commit() : conn_.rollback();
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

namespace {

// A file SQLite opened for writing may still refuse writes. One write
// transaction, begun and rolled back, tries what every write will need,
// waiting for a lock as every connection does (the switch to WAL of a file
// of the rollback journal waits for its readers). A lock another connection
// holds past that wait is no such refusal: the file is written meanwhile.
// A wait a stop signal ended is reported as it is.
void try_writing(const DatabaseConfig& config) {
  Connection trial(config.path, config.busy_timeout_ms, false);
  try {
    trial.begin();
    trial.rollback();
  } catch (const DatabaseError& e) {
    if (std::string_view(e.what()).find("database is locked") != std::string_view::npos) {
      if (stop_signal_pending()) throw;
      return;
    }
    throw DatabaseError(std::string("the file cannot be written: ") + e.what());
  }
}

}  // namespace

Writer& Database::writer() {
  if (!writer_) {
    try_writing(config_);
    writer_ = std::make_unique<Writer>(config_);
  }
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

void Database::migrate() {
  Writer& w = writer();
  w.for_schema_steps(true);
  try {
    host::migrate(conn());
  } catch (...) {
    w.for_schema_steps(false);
    throw;
  }
  w.for_schema_steps(false);
}

}  // namespace host
