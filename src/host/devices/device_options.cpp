/*
 * Maps reported option names to device-record fields, puts verification-style masks in canonical
 * form, and writes parameter rows in bulk. in_batches cuts a row list into statements of at most
 * kBatchRows rows. When there is more than one batch and the caller has no transaction open, it
 * runs them all in one transaction. bound appends each value and returns its placeholder, so the
 * SQL text and the parameter list stay in the same order.
 */
#include "host/devices/device_options.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "host/cache.h"
#include "host/host.h"

namespace host {

namespace {

// Rows per statement: three values each stays far below the oldest SQLite
// limit of 999 bound values.
constexpr size_t kBatchRows = 300;

// Calls run_batch with half-open ranges of at most kBatchRows rows: 650 rows give [0,300),
// [300,600) and [600,650).
template <class F>
void in_batches(Connection& conn, size_t count, F&& run_batch) {
  if (count == 0) return;
  std::optional<DbTransaction> tx;
  // A single batch is one statement and needs no transaction of its own, and an open outer
  // transaction is left to its owner to commit.
  if (count > kBatchRows && !conn.in_transaction()) tx.emplace(conn);
  for (size_t start = 0; start < count; start += kBatchRows) run_batch(start, std::min(count, start + kBatchRows));
  if (tx) tx->commit();
}

// Appends a value to bind; its placeholder.
std::string bound(Params& params, const Value& v) {
  params.push_back(v);
  // The placeholder is numbered by the count after the push, so it names the value just added: the
  // first value gets placeholder(1).
  return placeholder(params.size());
}

}  // namespace

// The first table entry with this option decides; an entry whose field is off the allow-list
// yields none.
std::optional<std::string_view> terminal_field_for(std::string_view option) {
  for (auto& entry : TERMINAL_PARAMTER2MODEL) {
    if (entry.option != option) continue;
    for (auto allowed : kDeviceReportedFields)
      if (allowed == entry.field) return entry.field;
    return std::nullopt;
  }
  return std::nullopt;
}

std::string xq_get_VerifyStyles(std::string_view value) {
  std::string_view digits = value;
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.front()))) digits.remove_prefix(1);
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) digits.remove_suffix(1);
  // Up to 16 hex digits fit in 64 bits. Empty or non-hex text throws, and the message quotes the
  // untrimmed value.
  if (digits.empty() || digits.size() > 16 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); }))
    throw ValueError("VerifyStyles: " + std::string(value) + " is not a hexadecimal bit mask");
  // Short masks are padded to eight digits, so " 1f " becomes "0000001F"; a nine-digit mask keeps
  // all nine.
  std::string out(digits.size() < 8 ? 8 - digits.size() : 0, '0');
  for (unsigned char c : digits) out.push_back(static_cast<char>(std::toupper(c)));
  return out;
}

void bulk_update_parameters(Connection& conn, const std::vector<TerminalParameter>& rows) {
  const ModelMeta& meta = TerminalParameter::meta();
  const std::string id = quote_ident("id");
  in_batches(conn, rows.size(), [&](size_t begin, size_t end) {
    Params params;
    std::string cases, ids;
    for (size_t i = begin; i < end; ++i) {
      cases += " WHEN " + bound(params, Value(rows[i].id));
      cases += " THEN " + bound(params, fit_width(meta, "param_value", Value(rows[i].param_value)));
    }
    // The IN list limits the UPDATE to this batch's rows; without it, a CASE with no ELSE would
    // set every other row to NULL. Each id is bound twice, so 300 rows bind 900 values.
    for (size_t i = begin; i < end; ++i) ids += (i == begin ? "" : ", ") + bound(params, Value(rows[i].id));
    conn.exec("UPDATE " + quote_ident(meta.db_table) + " SET " + quote_ident("param_value") + " = CASE " + id +
                  cases + " END WHERE " + id + " IN (" + ids + ")",
              params);
  });
}

void bulk_create_parameters(Connection& conn, const std::vector<TerminalParameter>& rows) {
  const ModelMeta& meta = TerminalParameter::meta();
  in_batches(conn, rows.size(), [&](size_t begin, size_t end) {
    Params params;
    std::string values;
    for (size_t i = begin; i < end; ++i) {
      // One value per statement: the placeholders must follow the binding order.
      values += i == begin ? "(" : ", (";
      values += bound(params, Value(rows[i].terminal_id)) + ", ";
      values += bound(params, fit_width(meta, "param_name", Value(rows[i].param_name))) + ", ";
      values += bound(params, fit_width(meta, "param_value", Value(rows[i].param_value))) + ")";
    }
    // Three values per row: a full batch of 300 rows binds 900.
    conn.exec("INSERT INTO " + quote_ident(meta.db_table) + " (" + quote_ident("terminal_id") + ", " +
                  quote_ident("param_name") + ", " + quote_ident("param_value") + ") VALUES " + values,
              params);
  });
}


}  // namespace host
