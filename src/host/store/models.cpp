/*
 * Describes each stored table (its columns, which of them are text, and how many bytes each text
 * column may hold) and turns Where lists, order strings and column maps into parameterised SQL run
 * on a Connection. Each model's meta() builds its ModelMeta once, and all_models() and
 * find_model() reach every one of them. Every query key resolves through field_of, so unknown
 * names raise ValueError before any SQL runs. The assign overloads turn stored or device values
 * back into typed fields, and the relation readers at the end combine these helpers.
 */
#include "host/store/models.h"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "host/base/text.h"
#include "host/store/sql.h"

namespace host {

// ------------------------------------------------------------------ metadata

const FieldMeta* ModelMeta::find(std::string_view name) const {
  // Columns are searched before relation names, so a key that is one field's column and another
  // field's name resolves to the column. For Terminal, "area_id" finds the area field by column
  // and "area" finds it by name.
  for (auto& f : fields)
    if (f.column == name) return &f;
  for (auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

// Checks columns only: for Area, "company_id" is found but the relation name "company" is not.
bool ModelMeta::has_column(std::string_view column) const {
  for (auto& f : fields)
    if (f.column == column) return true;
  return false;
}

// Same test as has_column, with the column name as first argument.
bool FieldIsExist(std::string_view column, const ModelMeta& meta) { return meta.has_column(column); }

namespace detail {

// A column of the form <relation>_id takes the relation as its field name. For "company_id" with
// relation "company", the size is 10 = 7 + 3, so its name becomes "company". Every other column
// keeps the column as its name. Widths are then checked in both directions, so a returned meta has
// a width on every text column and on no other.
ModelMeta make_meta(std::string db_table, const std::vector<std::pair<std::string, bool>>& columns,
                    std::initializer_list<std::string_view> relations, std::initializer_list<ColumnWidth> widths) {
  ModelMeta meta{std::move(db_table), {}};
  for (auto& [column, is_text] : columns) {
    std::string name = column;
    for (auto rel : relations)
      if (column.size() == rel.size() + 3 && column.compare(0, rel.size(), rel) == 0 &&
          column.compare(rel.size(), 3, "_id") == 0)
        name = std::string(rel);
    // Fields keep the order of columns, which is also the order select_list selects them in.
    meta.fields.push_back({std::move(name), column, is_text, {}});
  }
  // A text column without a width, or a width of no text column, is a fault
  // of this file: it fails the first use of the model, loudly.
  for (const ColumnWidth& w : widths) {
    auto f = std::find_if(meta.fields.begin(), meta.fields.end(), [&](const FieldMeta& f) { return f.column == w.column; });
    if (f == meta.fields.end() || !f->is_text)
      throw std::logic_error(fmt::format("width declared for {}.{}, which is no text column", meta.db_table, w.column));
    // A second width for the same column overwrites the first.
    f->width = w.width;
  }
  for (const FieldMeta& f : meta.fields) {
    const bool declared = std::any_of(widths.begin(), widths.end(), [&](const ColumnWidth& w) { return w.column == f.column; });
    if (f.is_text && !declared)
      throw std::logic_error(fmt::format("text column {}.{} has no declared width", meta.db_table, f.column));
  }
  return meta;
}

}  // namespace detail

// Non-text values, a zero width and texts within the width pass unchanged. A 300-byte text in a
// kName column (256) throws PastBound when its width refuses; otherwise it is cut with utf8_prefix
// to the 256-byte width.
Value fit_width(const ModelMeta& meta, const FieldMeta& field, Value v) {
  if (field.width.bytes == 0 || !v.is_text() || v.as_text().size() <= field.width.bytes) return v;
  if (field.width.past == Past::refuse)
    throw PastBound(fmt::format("{} of {} bytes is longer than its width in {} ({})", field.column,
                                v.as_text().size(), meta.db_table, field.width.bytes));
  return Value(std::string(utf8_prefix(v.as_text(), field.width.bytes)));
}

// Looks the field up by column or relation name; an unknown name throws ValueError from field_of.
Value fit_width(const ModelMeta& meta, std::string_view column, Value v) {
  return fit_width(meta, detail::field_of(meta, column), std::move(v));
}

// Throws ValueError for an unknown name, like the fit_width lookup above.
size_t width_of(const ModelMeta& meta, std::string_view column) { return detail::field_of(meta, column).width.bytes; }

// The widths, in bytes, of the text columns. Each is several times the
// longest value a device sends: a few dozen characters of any script (up to
// four bytes each) for names, a few digits for PINs, cards, passwords,
// codes and stamps, versions like 12.0.1.2. The README lists them.
namespace {

constexpr Width kSerial = refused_past(64);     // serial numbers; registration takes at most 64
constexpr Width kName = refused_past(256);      // names of people, devices, work codes
constexpr Width kCode = refused_past(64);       // PINs, cards, passwords, groups, codes, stamps
constexpr Width kVersion = refused_past(64);    // algorithm and protocol versions
constexpr Width kText = refused_past(256);      // platform names, operation objects and parameters
constexpr Width kCopied = cut_past(256);        // the server's own names copied into a row
constexpr Width kCoordinate = refused_past(64); // latitude or longitude, as sent
// Texts a template row keeps beside its template: numbers of a few digits.
// Longer ones would make every change of the row rewrite them.
constexpr Width kTemplateField = refused_past(16);
// A row's template text, filled by devices, is bounded by the template
// writers, not here: [users] max_template_bytes a template,
// kMaxTemplateMembers templates a row.
constexpr Width kBoundedByTemplateSettings{};

}  // namespace

// Each meta() builds its ModelMeta once, on first call, in a function-local static. If make_meta
// throws a width fault, the static stays uninitialised and the next call tries to build it again.
const ModelMeta& Company::meta() {
  static const ModelMeta m = detail::make_meta<Company>(
      "cloud_company", {},
      {{"company_code", kNotFromDevices}, {"company_name", kNotFromDevices}, {"host", kNotFromDevices}});
  return m;
}
const ModelMeta& Area::meta() {
  static const ModelMeta m = detail::make_meta<Area>(
      "personnel_area", {"company"}, {{"area_code", kNotFromDevices}, {"area_name", kNotFromDevices}});
  return m;
}
// The gps_location width is 2 × 64 + 1 = 129 bytes: two coordinates of kCoordinate width and the
// comma between them.
const ModelMeta& Terminal::meta() {
  static const ModelMeta m = detail::make_meta<Terminal>(
      "vantic_terminal", {"area", "company"},
      {{"sn", kSerial},
       {"alias", kCopied},
       {"terminal_name", kName},
       // Kept to its first 30 characters, as the firmware text.
       {"push_ver", refused_past(128)},
       {"push_protocol", kVersion},
       // The firmware text is kept to its first 30 characters.
       {"fw_ver", refused_past(128)},
       {"platform", kText},
       {"style", kCode},
       {"fp_alg_ver", kVersion},
       {"face_alg_ver", kVersion},
       {"fv_alg_ver", kVersion},
       {"palm_alg_ver", kVersion},
       {"log_stamp", kCode},
       {"op_log_stamp", kCode},
       {"capture_stamp", kCode},
       {"real_ip", kCode},
       {"ip_address", kCode},
       {"transfer_time", kText},
       {"mcdu", kCode},
       // "latitude,longitude"
       {"gps_location", refused_past(2 * kCoordinate.bytes + 1)}});
  return m;
}
const ModelMeta& Employee::meta() {
  static const ModelMeta m = detail::make_meta<Employee>("personnel_employee", {"company"},
                                                         {{"emp_code", kCode},
                                                          {"first_name", kName},
                                                          {"last_name", kName},
                                                          {"device_password", kCode},
                                                          {"card_no", kCode},
                                                          {"acc_group", kCode},
                                                          {"acc_timezone", kCode},
                                                          {"enroll_sn", kSerial}});
  return m;
}
const ModelMeta& EmployeeArea::meta() {
  // No widths are declared, so this table must hold no text column, or make_meta would throw.
  static const ModelMeta m = detail::make_meta<EmployeeArea>("personnel_employee_area", {"employee", "area"}, {});
  return m;
}
const ModelMeta& TerminalParameter::meta() {
  static const ModelMeta m = detail::make_meta<TerminalParameter>(
      "vantic_terminalparameter", {"terminal"},
      // Option names of a few dozen letters; values up to lists of flags.
      {{"param_name", refused_past(64)}, {"param_value", refused_past(1024)}});
  return m;
}
const ModelMeta& TerminalCommand::meta() {
  // Commands are queued by the operator and the server; a device fills
  // only their numbers.
  static const ModelMeta m =
      detail::make_meta<TerminalCommand>("vantic_terminalcommand", {"terminal"}, {{"content", kNotFromDevices}});
  return m;
}
const ModelMeta& TerminalLog::meta() {
  static const ModelMeta m = detail::make_meta<TerminalLog>("vantic_terminallog", {"terminal"},
                                                            {{"admin", kCode},
                                                             {"action_name", kCode},
                                                             {"object", kText},
                                                             {"param1", kText},
                                                             {"param2", kText},
                                                             {"param3", kText}});
  return m;
}
const ModelMeta& TerminalUploadLog::meta() {
  // The server's own texts about what a device sent: cut, never refused.
  static const ModelMeta m = detail::make_meta<TerminalUploadLog>(
      "vantic_terminaluploadlog", {"terminal"}, {{"content", cut_past(1024)}, {"event", cut_past(64)}});
  return m;
}
const ModelMeta& TerminalWorkCode::meta() {
  // With no relations, company_id keeps its column as field name, and it must be a text column,
  // since a width on any other column throws.
  static const ModelMeta m = detail::make_meta<TerminalWorkCode>(
      "vantic_terminalworkcode", {}, {{"code", kCode}, {"alias", kName}, {"company_id", kCopied}});
  return m;
}
const ModelMeta& TerminalLocation::meta() {
  static const ModelMeta m = detail::make_meta<TerminalLocation>(
      "vantic_terminallocation", {"terminal"}, {{"latitude", kCoordinate}, {"longitude", kCoordinate}});
  return m;
}
const ModelMeta& ErrorCommandLog::meta() {
  // The message and the command id are kept to their first 50 characters.
  static const ModelMeta m = detail::make_meta<ErrorCommandLog>("vantic_errorcommandlog", {"terminal"},
                                                                {{"error_code", kCode},
                                                                 {"error_msg", cut_past(200)},
                                                                 {"data_origin", kCode},
                                                                 {"cmd", cut_past(200)},
                                                                 {"additional", refused_past(1024)}});
  return m;
}

namespace {

// Transaction and Unregister share these widths, so their text columns have to be the same set.
// "emp_code" is not renamed by the relation "emp", because only a column exactly "emp_id" would
// be.
const std::initializer_list<ColumnWidth> kPunchWidths = {
    {"emp_code", kCode},    {"punch_state", kCode}, {"terminal_sn", kSerial}, {"terminal_alias", kCopied},
    {"area_alias", kCopied}, {"work_code", kCode},  {"crc", kCode},           {"company_id", kCopied},
    {"mask_flag", kCode},   {"longitude", kCoordinate}, {"latitude", kCoordinate}, {"event_code", kCode},
    {"event_point", kCode}, {"card_no", kCode}};

}  // namespace

const ModelMeta& Transaction::meta() {
  static const ModelMeta m = detail::make_meta<Transaction>("vantic_transaction", {"emp", "terminal"}, kPunchWidths);
  return m;
}
const ModelMeta& Unregister::meta() {
  static const ModelMeta m = detail::make_meta<Unregister>("vantic_unregister", {"emp", "terminal"}, kPunchWidths);
  return m;
}
const ModelMeta& TransactionProofCmd::meta() {
  static const ModelMeta m = detail::make_meta<TransactionProofCmd>(
      "vantic_transactionproofcmd", {"terminal"}, {{"start_time", kCode}, {"end_time", kCode}});
  return m;
}
// bio_tmp is given kBoundedByTemplateSettings so make_meta counts it as declared.
const ModelMeta& BioData::meta() {
  static const ModelMeta m = detail::make_meta<BioData>(
      "vantic_biodata", {"employee"},
      {{"major_ver", kTemplateField}, {"minor_ver", kTemplateField}, {"bio_tmp", kBoundedByTemplateSettings}, {"sn", kSerial}});
  return m;
}
const ModelMeta& Visitor::meta() {
  static const ModelMeta m = detail::make_meta<Visitor>("visitors_visitor", {},
                                                        {{"visitor_code", kNotFromDevices},
                                                         {"first_name", kNotFromDevices},
                                                         {"last_name", kNotFromDevices},
                                                         {"company_id", kNotFromDevices}});
  return m;
}
const ModelMeta& SysParam::meta() {
  static const ModelMeta m = detail::make_meta<SysParam>(
      "base_sysparam", {}, {{"param_name", kNotFromDevices}, {"param_value", kNotFromDevices}});
  return m;
}

// Building the list calls every meta(), so the first call checks the declared widths of all models
// and a fault in any of them throws here.
const std::vector<const ModelMeta*>& all_models() {
  static const std::vector<const ModelMeta*> models = {
      &Company::meta(),           &Area::meta(),          &Terminal::meta(),
      &Employee::meta(),          &EmployeeArea::meta(),  &TerminalParameter::meta(),
      &TerminalCommand::meta(),   &TerminalLog::meta(),   &TerminalUploadLog::meta(),
      &TerminalWorkCode::meta(),  &TerminalLocation::meta(), &ErrorCommandLog::meta(),
      &Transaction::meta(),       &Unregister::meta(),    &TransactionProofCmd::meta(),
      &BioData::meta(),           &Visitor::meta(),       &SysParam::meta(),
  };
  return models;
}

// Linear search over all_models(); returns nullptr for an unknown table.
const ModelMeta* find_model(std::string_view db_table) {
  for (auto* m : all_models())
    if (m->db_table == db_table) return m;
  return nullptr;
}

// ------------------------------------------------------- field conversions

namespace detail {

// Each empty optional below becomes a null Value, and a filled one the Value of its content.
Value field_value(int64_t v) { return Value(v); }
Value field_value(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(); }
Value field_value(double v) { return Value(v); }
Value field_value(const std::optional<double>& v) { return v ? Value(*v) : Value(); }
Value field_value(const std::string& v) { return Value(v); }
Value field_value(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value field_value(bool v) { return Value(v); }
Value field_value(const std::optional<DateTime>& v) { return v ? Value(*v) : Value(); }

namespace {

// [[noreturn]] lets the readers end in a call to refuse without a return. The message names the
// column, the value's text and the kind that was wanted.
[[noreturn]] void refuse(std::string_view column, std::string_view wanted, const Value& v) {
  throw ValueError(std::string(column) + ": " + text(v) + " is not " + std::string(wanted));
}

// Accepts ints, bools (true as 1), doubles through whole_part, and texts read first as an integer,
// then as a decimal cut to its whole part. So "42" gives 42, "2.5" gives 2, and "abc" throws
// ValueError.
int64_t read_int(const Value& v, std::string_view column) {
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_double())
    if (auto i = whole_part(v.as_double())) return *i;
  if (v.is_text()) {
    if (auto i = parse_int(v.as_text())) return *i;
    // A fractional count ("2.5") keeps its whole part, as a stored number
    // would; one beyond 64 bits is as unreadable as a word.
    if (auto d = parse_decimal(v.as_text()))
      if (auto i = whole_part(*d)) return *i;
  }
  refuse(column, "an integer", v);
}

// Ints and bools widen to double, and texts go through parse_decimal. Anything else, such as a
// list, throws ValueError.
double read_double(const Value& v, std::string_view column) {
  if (v.is_double()) return v.as_double();
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_text())
    if (auto d = parse_decimal(v.as_text())) return *d;
  refuse(column, "a number", v);
}

// Lists and maps are refused. Any other non-text value, such as an int or a date-time, is rendered
// with text().
std::string read_text(const Value& v, std::string_view column) {
  if (v.is_text()) return v.as_text();
  if (v.is_list() || v.is_map()) refuse(column, "a text", v);
  return text(v);
}

}  // namespace

// A null value reads as 0 rather than failing.
void assign(int64_t& f, const Value& v, std::string_view column) { f = v.is_none() ? 0 : read_int(v, column); }

// Only the language column swallows ValueError; every other optional integer column still throws
// on unreadable input.
void assign(std::optional<int64_t>& f, const Value& v, std::string_view column) {
  if (v.is_none()) {
    f.reset();
  } else if (column == "language") {
    // A device's language set by hand to a text is no language (UTF-8
    // answers) rather than a record no poll can read.
    try {
      f = read_int(v, column);
    } catch (const ValueError&) {
      f.reset();
    }
  } else {
    f = read_int(v, column);
  }
}

void assign(double& f, const Value& v, std::string_view column) { f = v.is_none() ? 0 : read_double(v, column); }

void assign(std::optional<double>& f, const Value& v, std::string_view column) {
  if (v.is_none())
    f.reset();
  else
    f = read_double(v, column);
}

// Null clears the string, so afterwards an absent text and an empty one look the same.
void assign(std::string& f, const Value& v, std::string_view column) {
  if (v.is_none())
    f.clear();
  else
    f = read_text(v, column);
}

void assign(std::optional<std::string>& f, const Value& v, std::string_view column) {
  if (v.is_none())
    f.reset();
  else
    f = read_text(v, column);
}

// Non-bool values go through read_int, so "0" and 0 are false and any other integer, such as 2, is
// true.
void assign(bool& f, const Value& v, std::string_view column) {
  if (v.is_none())
    f = false;
  else if (v.is_bool())
    f = v.as_bool();
  else
    f = read_int(v, column) != 0;
}

// Empty text counts as null, and other text must parse with parse_db_timestamp. Any other kind of
// value throws ValueError.
void assign(std::optional<DateTime>& f, const Value& v, std::string_view column) {
  if (v.is_none()) {
    f.reset();
  } else if (v.is_datetime()) {
    f = v.as_datetime();
  } else if (v.is_text() && v.as_text().empty()) {
    f.reset();
  } else if (v.is_text()) {
    auto t = parse_db_timestamp(v.as_text());
    if (!t) refuse(column, "a date-time", v);
    f = *t;
  } else {
    refuse(column, "a date-time", v);
  }
}

}  // namespace detail

// ------------------------------------------------------------------- queries

namespace detail {

namespace {

// Only these suffixes after a double underscore act as operators; split_key keeps any other suffix
// as part of the column name.
constexpr std::array<std::string_view, 7> kOperators = {"in", "isnull", "range", "gt", "gte", "lt", "lte"};

// Splits "column__op" into column and operator ("" for plain equality).
std::pair<std::string_view, std::string_view> split_key(std::string_view key) {
  // rfind takes the last "__": "a__b__gt" splits into "a__b" and "gt". "a__b", whose suffix is no
  // operator, stays a plain key that must then be a column or field name.
  const auto pos = key.rfind("__");
  if (pos != std::string_view::npos) {
    const auto op = key.substr(pos + 2);
    for (auto known : kOperators)
      if (op == known) return {key.substr(0, pos), op};
  }
  return {key, ""};
}

// Selects every field in meta order, so each returned row carries every column the ModelMeta
// knows.
std::string select_list(const ModelMeta& meta) {
  std::string out;
  for (auto& f : meta.fields) {
    if (!out.empty()) out += ", ";
    out += quote_ident(f.column);
  }
  return out;
}

// Appends the value and returns the placeholder for its 1-based position. The SQL text must
// therefore take placeholders in the same order the values are bound.
std::string bind(Params& params, Value v) {
  params.push_back(std::move(v));
  return placeholder(params.size());
}

// A zero or negative limit means no LIMIT clause at all.
std::string limit_clause(int64_t limit) { return limit > 0 ? " LIMIT " + std::to_string(limit) : ""; }

}  // namespace

// Throws rather than returning null, so a misspelt key stops the query before any SQL is built.
const FieldMeta& field_of(const ModelMeta& meta, std::string_view name) {
  if (const FieldMeta* f = meta.find(name)) return *f;
  throw ValueError("unknown column " + std::string(name) + " of " + meta.db_table);
}

const std::string& column_of(const ModelMeta& meta, std::string_view name) { return field_of(meta, name).column; }

// Conditions are joined with AND in the given order, binding values into params as they go. An
// empty Where yields an empty string.
std::string where_clause(const ModelMeta& meta, const Where& where, Params& params) {
  std::string out;
  for (auto& cond : where) {
    const auto [name, op] = split_key(cond.key);
    const std::string col = quote_ident(column_of(meta, name));
    std::string term;
    if (op.empty()) {
      // A null compares with IS NULL, since = NULL matches no row in SQL.
      term = cond.value.is_none() ? col + " IS NULL" : col + " = " + bind(params, cond.value);
    } else if (op == "in") {
      if (!cond.value.is_list()) throw ValueError(cond.key + " needs a list");
      const List& items = cond.value.as_list();
      // An empty list gives an always-false term, so no row matches and the SQL avoids an empty IN
      // ().
      if (items.empty()) {
        term = "1 = 0";
      } else {
        term = col + " IN (";
        for (size_t i = 0; i < items.size(); ++i) term += (i ? ", " : "") + bind(params, items[i]);
        term += ")";
      }
    } else if (op == "isnull") {
      // The value is only tested for truth here: true gives IS NULL, false gives IS NOT NULL, and
      // nothing is bound.
      term = col + (truth(cond.value) ? " IS NULL" : " IS NOT NULL");
    } else if (op == "range") {
      if (!cond.value.is_list() || cond.value.as_list().size() != 2)
        throw ValueError(cond.key + " needs a list of two values");
      const List& bounds = cond.value.as_list();
      // Bounds are bound low, then high, in the order their placeholders appear; BETWEEN includes
      // both ends.
      term = col + " BETWEEN " + bind(params, bounds[0]);
      term += " AND " + bind(params, bounds[1]);
    } else {
      // split_key lets only known operators through, so what reaches here is gt, gte, lt or lte,
      // with lte as the fallback.
      const char* sql_op = op == "gt" ? " > " : op == "gte" ? " >= " : op == "lt" ? " < " : " <= ";
      term = col + sql_op + bind(params, cond.value);
    }
    out += (out.empty() ? " WHERE " : " AND ") + term;
  }
  return out;
}

// Takes comma-separated names, each trimmed of spaces, with a leading minus for descending.
// "-start_time, id" orders by start_time DESC, then id. Empty items such as the middle of "a,,b"
// are skipped, and every name must resolve through column_of.
std::string order_clause(const ModelMeta& meta, std::string_view order_by) {
  std::string out;
  while (!order_by.empty()) {
    auto comma = order_by.find(',');
    std::string_view item = order_by.substr(0, comma);
    // With no comma left, the rest is the last item, and the loop ends after it.
    order_by = comma == std::string_view::npos ? std::string_view{} : order_by.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    const bool descending = item.front() == '-';
    if (descending) item.remove_prefix(1);
    out += (out.empty() ? " ORDER BY " : ", ") + quote_ident(column_of(meta, item)) + (descending ? " DESC" : "");
  }
  return out;
}

std::vector<Row> select_rows(Connection& conn, const ModelMeta& meta, const Where& where,
                             std::string_view order_by, int64_t limit) {
  Params params;
  std::string sql = "SELECT " + select_list(meta) + " FROM " + quote_ident(meta.db_table);
  sql += where_clause(meta, where, params);
  sql += order_clause(meta, order_by);
  sql += limit_clause(limit);
  return conn.query(sql, params);
}

int64_t count_rows(Connection& conn, const ModelMeta& meta, const Where& where) {
  Params params;
  std::string sql = "SELECT COUNT(*) AS n FROM " + quote_ident(meta.db_table) + where_clause(meta, where, params);
  // COUNT(*) returns one row even when nothing matches, so query_one's result is read without a
  // check.
  return to_int(conn.query_one(sql, params)->at("n"));
}

bool any_row(Connection& conn, const ModelMeta& meta, const Where& where) {
  Params params;
  std::string sql = "SELECT 1 AS one FROM " + quote_ident(meta.db_table) + where_clause(meta, where, params);
  // LIMIT 1 stops at the first match, since only whether a row came back matters.
  return conn.query_one(sql + limit_clause(1), params).has_value();
}

// An empty set returns 0 without touching the database. SET values are bound before the WHERE
// values, matching their order in the text. Each passes fit_width, so a text beyond its width is
// refused with PastBound or cut before the update.
int64_t update_rows(Connection& conn, const ModelMeta& meta, const Where& where, const ColumnDict& set) {
  if (set.empty()) return 0;
  Params params;
  std::string sql = "UPDATE " + quote_ident(meta.db_table) + " SET ";
  bool first = true;
  for (auto& [name, value] : set) {
    const FieldMeta& f = field_of(meta, name);
    sql += (first ? "" : ", ") + quote_ident(f.column) + " = " + bind(params, fit_width(meta, f, value));
    first = false;
  }
  sql += where_clause(meta, where, params);
  return conn.exec(sql, params);
}

std::vector<Value> column_values(Connection& conn, const ModelMeta& meta, const Where& where,
                                 std::string_view column, bool distinct, std::string_view order_by) {
  Params params;
  std::string sql = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + quote_ident(column_of(meta, column)) +
                    " FROM " + quote_ident(meta.db_table);
  sql += where_clause(meta, where, params);
  sql += order_clause(meta, order_by);
  std::vector<Value> out;
  // Only one column is selected, so each row's first entry is that column's value.
  for (auto& row : conn.query(sql, params)) out.push_back(row.begin()->second);
  return out;
}

// With an empty Where there is no WHERE clause, and every row of the table is deleted.
int64_t delete_rows(Connection& conn, const ModelMeta& meta, const Where& where) {
  Params params;
  std::string sql = "DELETE FROM " + quote_ident(meta.db_table) + where_clause(meta, where, params);
  return conn.exec(sql, params);
}

// A null or zero id is removed so the insert leaves that column out. The returned id is the
// connection's last_insert_id.
int64_t insert_row(Connection& conn, const ModelMeta& meta, Map row) {
  if (auto* id = row.find("id"); id && (id->is_none() || (id->is_int() && id->as_int() == 0))) row.erase("id");
  auto [sql, params] = getSQL_insert_new(meta.db_table, row);
  conn.exec(sql, params);
  return conn.last_insert_id();
}

std::optional<int64_t> insert_row_or_ignore(Connection& conn, const ModelMeta& meta, Map row) {
  if (auto* id = row.find("id"); id && (id->is_none() || (id->is_int() && id->as_int() == 0))) row.erase("id");
  auto [sql, params] = getSQL_insert_new(meta.db_table, row);
  // Zero affected rows means a conflicting row already existed, and the caller then gets nullopt
  // instead of an id.
  if (conn.exec(sql + " ON CONFLICT DO NOTHING", params) == 0) return std::nullopt;
  return conn.last_insert_id();
}

int64_t update_row(Connection& conn, const ModelMeta& meta, Map row) {
  // The row must carry an id. It is moved to the whereid key, so getSQL_update_new receives every
  // other entry plus the id under that key.
  const Value id = row.at("id");
  row.erase("id");
  row.set("whereid", id);
  auto [sql, params] = getSQL_update_new(meta.db_table, row);
  return conn.exec(sql, params);
}

// Turns plain equality lookups into a column map. For a model whose company_id has the relation
// name company, {"company", 3} becomes company_id = 3. Any operator suffix throws ValueError.
ColumnDict lookup_columns(const ModelMeta& meta, const Where& lookup) {
  ColumnDict out;
  for (auto& cond : lookup) {
    if (!split_key(cond.key).second.empty())
      throw ValueError("update_or_create() needs plain equality lookups, not " + cond.key);
    out.set(column_of(meta, cond.key), cond.value);
  }
  return out;
}

// Decided from the error's message text alone.
bool is_duplicate(const DatabaseError& e) { return isDBDuplicate(e.what()); }

}  // namespace detail

// ------------------------------------------------------------ relation reads

namespace {

// Converts each value with to_int, keeping order and duplicates.
std::vector<int64_t> ints(const std::vector<Value>& values) {
  std::vector<int64_t> out;
  out.reserve(values.size());
  for (auto& v : values) out.push_back(to_int(v));
  return out;
}

}  // namespace

std::vector<int64_t> employee_area_ids(Connection& conn, int64_t employee_id) {
  return ints(objects<EmployeeArea>(conn).values_list({{"employee_id", employee_id}}, "area_id", false, "area_id"));
}

std::vector<int64_t> employees_area_ids(Connection& conn, const std::vector<int64_t>& employee_ids) {
  // Sorting and unique send each employee id once, and the std::set merges the areas found in all
  // pieces into one sorted list without duplicates. Employees {5, 3, 5} linked to areas {2} and
  // {2, 9} give [2, 9].
  std::vector<int64_t> unique(employee_ids);
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  std::set<int64_t> areas;
  for_each_piece(unique, [&](List piece) {
    auto found = objects<EmployeeArea>(conn).values_list({{"employee_id__in", std::move(piece)}}, "area_id", true);
    for (int64_t area : ints(found)) areas.insert(area);
  });
  return {areas.begin(), areas.end()};
}

void add_employee_area(Connection& conn, int64_t employee_id, int64_t area_id) {
  // Calling this again for a pair that already exists inserts nothing, through the conflict clause
  // on (employee_id, area_id).
  conn.exec("INSERT INTO personnel_employee_area (employee_id, area_id) VALUES (" + placeholder(1) + ", " +
                placeholder(2) + ") ON CONFLICT (employee_id, area_id) DO NOTHING",
            {employee_id, area_id});
}

// Each serial is read with as_text, so every sn value returned must be text.
std::vector<std::string> area_terminal_sns(Connection& conn, int64_t area_id) {
  std::vector<std::string> out;
  for (auto& v : objects<Terminal>(conn).values_list({{"area_id", area_id}}, "sn", false, "id"))
    out.push_back(v.as_text());
  return out;
}

// A company's own default area wins. Without one, or without a company id, the default area whose
// company is null is used: company 7 with no default of its own gets that shared default.
std::optional<Area> get_default_area(Connection& conn, std::optional<int64_t> company_id) {
  auto areas = objects<Area>(conn);
  if (company_id)
    if (auto area = areas.first({{"is_default", true}, {"company_id", *company_id}})) return area;
  return areas.first({{"is_default", true}, {"company_id", None{}}});
}

// Returns the area table's first() row; no filter or order is given here.
std::optional<Area> first_area(Connection& conn) { return objects<Area>(conn).first(); }

}  // namespace host
