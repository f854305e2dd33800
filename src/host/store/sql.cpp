/*
 * Builds parameterised INSERT and UPDATE statements from a column dictionary, checking the table
 * and each key against the model metadata, and runs prepared statements. Every key passes
 * checked_column before it is quoted into the text, which throws ValueError for any name outside
 * the model, and every value passes fit_width; an insert also turns a date-time into its stored
 * text. insert_params yields the same parameters as getSQL_insert_new, in the same order.
 */
#include "host/store/sql.h"

#include <cctype>
#include <vector>

#include "host/base/errors.h"

namespace host {

namespace {

// A key with this prefix selects rows, and the rest of the key must be a column:
// "whereemployee_id" selects on employee_id. The match is case-sensitive.
constexpr std::string_view kWherePrefix = "where";

const ModelMeta& table_meta(std::string_view table) {
  if (const ModelMeta* meta = find_model(table)) return *meta;
  throw ValueError("unknown table " + std::string(table));
}

const FieldMeta& checked_column(const ModelMeta& meta, std::string_view column) {
  for (auto& f : meta.fields)
    if (f.column == column) return f;
  throw ValueError("unknown column " + std::string(column) + " of " + meta.db_table);
}

// `word` must already be lower case; only `text` is folded. Every start position is tried in turn.
bool contains_nocase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < word.size() && std::tolower(static_cast<unsigned char>(text[i + j])) == word[j]) ++j;
    if (j == word.size()) return true;
  }
  return false;
}

}  // namespace

Params insert_params(std::string_view table, const ColumnDict& d) {
  const ModelMeta& meta = table_meta(table);
  Params params;
  params.reserve(d.size());
  for (auto& [key, value] : d) {
    // A time is bound as its stored text: formatted here, not under the
    // write lock, where the insert runs.
    params.push_back(value.is_datetime() ? Value(text_form(value.as_datetime()))
                                         : fit_width(meta, checked_column(meta, key), value));
  }
  return params;
}

std::pair<std::string, Params> getSQL_insert_new(std::string_view table, const ColumnDict& d) {
  const ModelMeta& meta = table_meta(table);
  // The table is checked first, so an unknown table throws even for an empty dictionary.
  if (d.empty()) return {};
  std::string columns, values;
  size_t n = 0;
  for (auto& item : d) {
    if (n++) {
      columns += ", ";
      values += ", ";
    }
    columns += quote_ident(checked_column(meta, item.first).column);
    // `n` was incremented above, so the first column gets placeholder(1), matching the first
    // parameter.
    values += placeholder(n);
  }
  Params params = insert_params(table, d);
  return {"INSERT INTO " + quote_ident(meta.db_table) + " (" + columns + ") VALUES (" + values + ")",
          std::move(params)};
}

std::pair<std::string, Params> getSQL_update_new(std::string_view table, const ColumnDict& d) {
  const ModelMeta& meta = table_meta(table);
  std::string set;
  Params params;
  std::vector<std::pair<std::string, const Value*>> selection;
  for (auto& [key, value] : d) {
    const std::string_view k = key;
    if (k.substr(0, kWherePrefix.size()) == kWherePrefix) {
      selection.emplace_back(quote_ident(checked_column(meta, k.substr(kWherePrefix.size())).column), &value);
      continue;
    }
    const FieldMeta& f = checked_column(meta, k);
    params.push_back(fit_width(meta, f, value));
    set += (set.empty() ? "" : ", ") + quote_ident(f.column) + " = " + placeholder(params.size());
  }
  // This check comes before the empty-set check, so an empty dictionary throws, while one holding
  // only selection keys gives an empty statement.
  if (selection.empty()) throw ValueError("an update of " + meta.db_table + " without a selection column");
  if (set.empty()) return {};
  // The selection values follow the set values, as in the statement.
  std::string where;
  for (auto& [col, value] : selection) {
    where += where.empty() ? " WHERE " : " AND ";
    // A None binds no parameter, so the numbers stay contiguous: set a, where b None, c 5 gives
    // :p1 for a and :p2 for c.
    if (value->is_none()) {
      where += col + " IS NULL";
    } else {
      params.push_back(*value);
      where += col + " = " + placeholder(params.size());
    }
  }
  return {"UPDATE " + quote_ident(meta.db_table) + " SET " + set + where, std::move(params)};
}

int64_t customSql(Connection& conn, std::string_view sql, const Params& params) {
  // An empty statement returns 0 without reaching the connection.
  if (sql.empty()) return 0;
  return conn.exec(sql, params);
}

int64_t customSqlEx(Connection& conn, std::string_view sql, const Params& params) {
  // Connection already reports the database's own message only.
  return customSql(conn, sql, params);
}

bool isDBDuplicate(std::string_view error_text) {
  return contains_nocase(error_text, "unique constraint failed") ||  // SQLite
         contains_nocase(error_text, "is not unique") ||            // SQLite before 3.8
         contains_nocase(error_text, "duplicate key value");        // PostgreSQL
}

}  // namespace host
