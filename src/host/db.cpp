#include "host/db.h"

#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <cctype>
#include <deque>
#include <filesystem>
#include <system_error>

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

// Holders for the bound values: SOCI binds references, so they must stay in
// place until the statement has run.
struct Binding {
  long long integer = 0;
  double real = 0;
  std::string text;
  soci::indicator ind = soci::i_ok;
  enum Kind { Null, Integer, Real, Text } kind = Null;
};

Binding bind_value(const Value& v) {
  Binding b;
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, None>) {
          b.kind = Binding::Null;
          b.ind = soci::i_null;
        } else if constexpr (std::is_same_v<X, bool>) {
          b.kind = Binding::Integer;
          b.integer = x ? 1 : 0;
        } else if constexpr (std::is_same_v<X, int64_t>) {
          b.kind = Binding::Integer;
          b.integer = x;
        } else if constexpr (std::is_same_v<X, double>) {
          b.kind = Binding::Real;
          b.real = x;
        } else if constexpr (std::is_same_v<X, std::string>) {
          b.kind = Binding::Text;
          b.text = x;
        } else if constexpr (std::is_same_v<X, DateTime>) {
          b.kind = Binding::Text;
          b.text = text_form(x);
        } else {
          throw ValueError("a list or map cannot be bound as a statement parameter");
        }
      },
      v.variant());
  return b;
}

void add_uses(soci::details::prepare_temp_type& prep, std::deque<Binding>& held) {
  for (auto& b : held) {
    switch (b.kind) {
      case Binding::Integer: prep, soci::use(b.integer, b.ind); break;
      case Binding::Real: prep, soci::use(b.real, b.ind); break;
      case Binding::Text:
      case Binding::Null: prep, soci::use(b.text, b.ind); break;
    }
  }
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

// SQLite dialect: SOCI describes columns by their declared type only, so an
// expression (COUNT(*)) would come back as text and a "timestamp" column as
// plain text. The current row is read from SQLite's own statement instead,
// by each value's storage class and the column's declared type.
Row read_sqlite_row(soci::statement& st) {
  // SOCI's header declares the SQLite API inside this namespace.
  using namespace sqlite_api;
  auto* backend = static_cast<soci::sqlite3_statement_backend*>(st.get_backend());
  sqlite3_stmt* h = backend->stmt_;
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

struct Connection::Impl {
  soci::session session;

  template <class Body>
  auto guarded(Body&& body) {
    try {
      return body();
    } catch (const soci::soci_error& e) {
      throw DatabaseError(database_message(e));
    }
  }

  void control(const std::string& sql) {
    guarded([&] { session << sql; });
  }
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
}

Connection::~Connection() = default;

void Connection::count(std::string_view sql) {
  ++statements_;
  if (!is_read(sql)) ++writes_;
}

namespace {

// Binds first: a value that cannot be bound never reaches the database and
// is not counted.
std::deque<Binding> bind_all(const Params& params) {
  std::deque<Binding> held;
  for (auto& p : params) held.push_back(bind_value(p));
  return held;
}

// Runs a SELECT and hands each row to `take` until it returns false.
template <class Take>
void select(soci::session& session, std::string_view sql, std::deque<Binding>& held, Take&& take) {
  soci::row described;
  auto prep = (session.prepare << std::string(sql));
  add_uses(prep, held);
  prep, soci::into(described);
  soci::statement st(prep);
  for (bool got = st.execute(true); got && take(read_sqlite_row(st)); got = st.fetch()) {
  }
}

}  // namespace

int64_t Connection::exec(std::string_view sql, const Params& params) {
  auto held = bind_all(params);
  count(sql);
  return impl_->guarded([&] {
    auto prep = (impl_->session.prepare << std::string(sql));
    add_uses(prep, held);
    soci::statement st(prep);
    st.execute(true);
    return static_cast<int64_t>(st.get_affected_rows());
  });
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  auto held = bind_all(params);
  count(sql);
  std::vector<Row> rows;
  impl_->guarded([&] {
    select(impl_->session, sql, held, [&](Row row) {
      rows.push_back(std::move(row));
      return true;
    });
  });
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  auto held = bind_all(params);
  count(sql);
  std::optional<Row> first;
  impl_->guarded([&] {
    select(impl_->session, sql, held, [&](Row row) {
      first = std::move(row);
      return false;
    });
  });
  return first;
}

int64_t Connection::last_insert_id() {
  return impl_->guarded([&] {
    long long id = 0;
    impl_->session.get_last_insert_id("", id);
    return static_cast<int64_t>(id);
  });
}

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
