// Values as the database gives them: a row read from a statement, a
// timestamp's text form.
#include <cctype>

#include "host/store/sqlite.h"

namespace host {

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

}  // namespace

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

}  // namespace host
