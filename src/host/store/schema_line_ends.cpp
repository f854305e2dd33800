#include "host/store/schema_steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/constants.h"
#include "host/base/json.h"
#include "host/store/db.h"

namespace host::schema {

namespace {

// A template row's key, in the order of the fold's index.
const char* const kTemplateKey[] = {"employee_id", "bio_type", "bio_no", "major_ver", "minor_ver"};

// Doubled keys are read a batch at a time in key order, each batch from
// where the last ended.
constexpr int64_t kFoldBatch = 500;

// The rows of one doubled key, oldest first, folded into the newest; the
// rows removed.
int64_t fold_templates(Connection& conn, const std::vector<Row>& rows) {
  const Row& newest = rows.back();
  if (is_multi_template_type(to_int(newest.at("bio_type")))) {
    Map merged;
    bool any_object = false;
    for (const Row& row : rows) {
      Value members;
      try {
        members = json_parse(text(row.at("bio_tmp")));
      } catch (const std::exception&) {
        continue;
      }
      if (!members.is_map()) continue;
      any_object = true;
      for (auto& [index, tmp] : members.as_map()) merged.set(index, tmp);
    }
    if (any_object)
      conn.exec("UPDATE vantic_biodata SET bio_tmp = " + placeholder(1) + " WHERE id = " + placeholder(2),
                {Value(json_dump(Value(std::move(merged)))), newest.at("id")});
  }
  int64_t removed = 0;
  for (size_t i = 0; i + 1 < rows.size(); ++i)
    removed += conn.exec("DELETE FROM vantic_biodata WHERE id = " + placeholder(1), {rows[i].at("id")});
  return removed;
}

}  // namespace

int64_t merge_duplicate_templates(Connection& conn) {
  // The doubled keys are walked in the order of an index of the key, and
  // each one's rows found through it: one pass over the index, whatever the
  // number of doubled keys (the key's unique index cannot hold them). The
  // index goes once they are folded.
  std::string key, after, same;
  for (size_t i = 0; i < std::size(kTemplateKey); ++i) {
    key += fmt::format("{}{}", i ? ", " : "", kTemplateKey[i]);
    after += fmt::format("{}{}", i ? ", " : "", placeholder(i + 1));
    same += fmt::format("{}{} = {}", i ? " AND " : "", kTemplateKey[i], placeholder(i + 1));
  }
  conn.exec(fmt::format("CREATE INDEX vantic_biodata_fold ON vantic_biodata ({})", key));
  auto doubled = [&](const std::string& where) {
    return fmt::format("SELECT {0} FROM vantic_biodata {1} GROUP BY {0} HAVING COUNT(*) > 1 ORDER BY {0} LIMIT {2}",
                       key, where, kFoldBatch);
  };
  const std::string first = doubled(""), next = doubled(fmt::format("WHERE ({}) > ({})", key, after));
  const std::string rows_of = fmt::format(
      "SELECT id, bio_type, bio_tmp FROM vantic_biodata WHERE {} ORDER BY update_time IS NULL DESC, update_time, id",
      same);

  int64_t removed = 0;
  Params last;
  for (;;) {
    const auto keys = conn.query(last.empty() ? first : next, last);
    if (keys.empty()) break;
    for (const Row& k : keys) {
      last.clear();
      for (const char* column : kTemplateKey) last.push_back(k.at(column));
      removed += fold_templates(conn, conn.query(rows_of, last));
    }
  }
  conn.exec("DROP INDEX vantic_biodata_fold");
  return removed;
}

namespace {

// Version 13: earlier builds kept the CR of a CR LF line end in the line's
// last item, and devices send their items in any order, so any text column a
// record line fills may end in one: a card "777\r", a work code "8\r", a
// template or a member index "0\r". One trailing CR comes off each such
// value (a CR inside a value stays). A row that then equals another under
// its table's key is the same record stored twice (once with CR LF, once
// with LF): the newer row stays, the older goes. PINs never held one (a
// control character in a PIN was always refused), and integer columns
// never did (SQLite stored "6\r" as 6).
struct LineEndTrim {
  struct Key {
    std::vector<std::string_view> columns;
    // The rows the key holds (a partial index's condition), "1" for all.
    std::string rows;
  };
  std::string_view table;
  std::vector<std::string_view> columns;
  std::vector<Key> keys;
};

std::string ends_in_cr(std::string_view column) { return fmt::format("substr({}, -1) = char(13)", column); }

const std::vector<LineEndTrim> kLineEndTrims = {
    {"personnel_employee", {"first_name", "last_name", "device_password", "card_no", "acc_group", "acc_timezone"}, {}},
    // An attendance line's work code, mask flag and CRC; its PIN, time,
    // state and verify type always have items after them. Access events
    // were always split at CR LF.
    {"vantic_transaction", {"work_code", "crc", "mask_flag"}, {}},
    {"vantic_unregister", {"work_code", "crc", "mask_flag"}, {}},
    {"vantic_terminalworkcode", {"code", "alias"}, {{{"company_id", "code"}, "1"}}},
    {"vantic_terminallog",
     {"admin", "action_name", "object", "param1", "param2", "param3"},
     {{{"terminal_id", "action_time", "action_name", "admin", "object", "param1", "param2", "param3"}, "1"}}},
    // An error report's detail is the text its Base64 item decodes to: a CR
    // at its end was sent so.
    {"vantic_errorcommandlog",
     {"error_code", "error_msg", "data_origin", "cmd"},
     {{{"terminal_id", "cmd", "error_code", "error_msg", "data_origin", "additional"}, "1"}}},
    {"vantic_terminallocation", {"latitude", "longitude"}, {}},
};

// Rows are read a batch at a time in id order, each batch from where the
// last ended: one pass over the table, and a batch's rows in memory.
constexpr int64_t kTrimBatch = 500;

// `each` of the rows of `select` ("SELECT id, ... FROM table") that
// `condition` takes, so.
template <class Each>
void in_batches(Connection& conn, const std::string& select, const std::string& condition, Each each) {
  const std::string batch =
      fmt::format("{} WHERE id > {} AND ({}) ORDER BY id LIMIT {}", select, placeholder(1), condition, kTrimBatch);
  int64_t last = 0;
  for (;;) {
    const auto rows = conn.query(batch, {Value(last)});
    if (rows.empty()) return;
    for (const Row& row : rows) {
      last = to_int(row.at("id"));
      each(row);
    }
  }
}

std::string without_line_end(std::string value) {
  if (!value.empty() && value.back() == '\r') value.pop_back();
  return value;
}

// One table's values without their line-end CR, twins folded into the
// newer row; the rows removed.
int64_t trim_line_ends(Connection& conn, const LineEndTrim& t) {
  std::vector<std::string_view> read = t.columns;
  for (auto& key : t.keys)
    for (auto column : key.columns)
      if (std::find(read.begin(), read.end(), column) == read.end()) read.push_back(column);
  std::string select = "SELECT id";
  // As text, so that a value bound back compares as stored whatever its
  // column's declared type (date-times among them).
  for (auto column : read) select += fmt::format(", {0} || '' AS {0}", column);
  for (size_t k = 0; k < t.keys.size(); ++k) select += fmt::format(", ({}) AS key{}", t.keys[k].rows, k);
  std::string any_cr;
  for (auto column : t.columns) any_cr += (any_cr.empty() ? "" : " OR ") + ends_in_cr(column);
  const std::string remove = fmt::format("DELETE FROM {} WHERE id = {}", t.table, placeholder(1));

  int64_t removed = 0;
  in_batches(conn, fmt::format("{} FROM {}", select, t.table), any_cr, [&](const Row& row) {
    const int64_t id = to_int(row.at("id"));
    Map values;
    for (auto column : read) {
      const Value& v = row.at(column);
      values.set(column, v.is_none() ? v : Value(without_line_end(text(v))));
    }
    bool gone = false;
    for (size_t k = 0; k < t.keys.size() && !gone; ++k) {
      if (!truth(row.at(fmt::format("key{}", k)))) continue;
      std::string twin = fmt::format("SELECT id FROM {} WHERE id <> {}", t.table, placeholder(1));
      Params params{Value(id)};
      for (auto column : t.keys[k].columns) {
        params.push_back(values.at(column));
        twin += fmt::format(" AND {} IS {}", column, placeholder(params.size()));
      }
      twin += fmt::format(" AND ({})", t.keys[k].rows);
      const auto found = conn.query_one(twin, params);
      if (!found) continue;
      const int64_t other = to_int(found->at("id"));
      removed += conn.exec(remove, {Value(other > id ? id : other)});
      gone = other > id;
    }
    if (gone) return;
    std::string set;
    Params params;
    for (auto column : t.columns) {
      const Value& v = row.at(column);
      if (v.is_none() || !text(v).ends_with('\r')) continue;
      params.push_back(values.at(column));
      set += fmt::format("{}{} = {}", set.empty() ? "" : ", ", column, placeholder(params.size()));
    }
    params.emplace_back(id);
    conn.exec(fmt::format("UPDATE {} SET {} WHERE id = {}", t.table, set, placeholder(params.size())), params);
  });
  return removed;
}

// A multi-template row's members without the CR on their index or template:
// members whose indexes then meet are one, the later one's template
// winning, in the earlier one's place. Text that is no JSON object loses
// its own line-end CR. The stored text as it was when nothing changes (its
// JSON is not written anew).
std::string template_without_line_ends(int64_t bio_type, const std::string& stored) {
  if (!is_multi_template_type(bio_type)) return without_line_end(stored);
  Value members;
  try {
    members = json_parse(stored);
  } catch (const std::exception&) {
    return without_line_end(stored);
  }
  if (!members.is_map()) return stored;
  Map trimmed;
  bool changed = false;
  for (auto& [index, tmp] : members.as_map()) {
    std::string key = without_line_end(index);
    Value value = tmp.is_text() ? Value(without_line_end(tmp.as_text())) : tmp;
    changed = changed || key != index || value != tmp;
    trimmed.set(key, std::move(value));
  }
  return changed ? json_dump(Value(std::move(trimmed))) : stored;
}

// Template rows: their key's versions and their templates. The key is
// dropped meanwhile (the statements of the step build it again), so that
// rows whose versions now meet are merged as doubled rows are.
int64_t trim_template_line_ends(Connection& conn) {
  conn.exec("DROP INDEX IF EXISTS vantic_biodata_key");
  // A CR inside a JSON text is written as the escape \r.
  in_batches(conn, "SELECT id, bio_type, major_ver, minor_ver, bio_tmp FROM vantic_biodata",
             fmt::format("{} OR {} OR {} OR instr(bio_tmp, '\\r') > 0", ends_in_cr("major_ver"),
                         ends_in_cr("minor_ver"), ends_in_cr("bio_tmp")),
             [&](const Row& row) {
               conn.exec(
                   fmt::format("UPDATE vantic_biodata SET major_ver = {}, minor_ver = {}, bio_tmp = {} WHERE id = {}",
                               placeholder(1), placeholder(2), placeholder(3), placeholder(4)),
                   {Value(without_line_end(text(row.at("major_ver")))),
                    Value(without_line_end(text(row.at("minor_ver")))),
                    Value(template_without_line_ends(to_int(row.at("bio_type")), text(row.at("bio_tmp")))),
                    row.at("id")});
             });
  return merge_duplicate_templates(conn);
}

// A device's position is the latitude "," longitude of its latest fix as
// stored: the one of the two that was its line's last item ended in the
// CR. A fix sent again is the row stored before and moves no position, so
// the position loses it here: a CR at its end, and one just before its
// first comma.
std::string position_without_line_ends(std::string position) {
  position = without_line_end(std::move(position));
  if (const auto at = position.find("\r,"); at != std::string::npos) position.erase(at, 1);
  return position;
}

void trim_position_line_ends(Connection& conn) {
  in_batches(conn, "SELECT id, gps_location FROM vantic_terminal", "instr(gps_location, char(13)) > 0",
             [&](const Row& row) {
               const std::string stored = text(row.at("gps_location"));
               const std::string position = position_without_line_ends(stored);
               if (position != stored)
                 conn.exec("UPDATE vantic_terminal SET gps_location = " + placeholder(1) + " WHERE id = " +
                               placeholder(2),
                           {Value(position), row.at("id")});
             });
}

}  // namespace

int64_t trim_all_line_ends(Connection& conn) {
  int64_t removed = trim_template_line_ends(conn);
  for (auto& t : kLineEndTrims) removed += trim_line_ends(conn, t);
  trim_position_line_ends(conn);
  return removed;
}

}  // namespace host::schema
