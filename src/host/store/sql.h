#pragma once
// Raw parameterised statements built from a column dictionary, for the rows
// that are written without a model save (punches, templates, fixes).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "host/store/db.h"
#include "host/store/models.h"

namespace host {

// One INSERT of the table naming the dictionary's keys as columns, in order,
// with one placeholder per value; the values in the same order:
//   INSERT INTO "t" ("a", "b") VALUES (:p1, :p2)
// The table must be a model's table and every key one of its columns
// (ValueError otherwise). An empty dictionary gives an empty statement.
// Every text value goes in as its column's width allows (fit_width): past
// it, refused with PastBound or cut.
std::pair<std::string, Params> getSQL_insert_new(std::string_view table, const ColumnDict& d);
// The parameters getSQL_insert_new gives, for a statement built before.
Params insert_params(std::string_view table, const ColumnDict& d);

// One UPDATE: keys beginning with "where" name, less that prefix, the
// columns selecting the rows (ANDed equality; a None value selects NULL),
// the other keys the columns set; parameters in statement order:
//   UPDATE "t" SET "a" = :p1 WHERE "b" = :p2 AND "c" = :p3
// Same checks and widths as the insert; no selection key is a ValueError (it would
// change every row). Nothing to set gives an empty statement.
std::pair<std::string, Params> getSQL_update_new(std::string_view table, const ColumnDict& d);

// Runs one prepared statement; an empty statement runs nothing. Rows changed.
// A database failure throws DatabaseError.
int64_t customSql(Connection& conn, std::string_view sql, const Params& params = {});
// The same; a database failure throws DatabaseError whose text is the
// database's message (and never a bound value).
int64_t customSqlEx(Connection& conn, std::string_view sql, const Params& params = {});

// True for a unique-constraint failure message of SQLite or PostgreSQL.
bool isDBDuplicate(std::string_view error_text);

}  // namespace host
