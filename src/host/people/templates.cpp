/*
 * Implements the template helpers. These cover type-name lookup, cleaning, the [users] bounds, the
 * queries on the BioData table (per-person text totals, row heads, stored length), the cache key
 * with its post-commit write, and the keyed upsert. Each query is SQL text built from a quoted
 * table name and numbered placeholders, with the values passed separately in Params.
 */
#include "host/people/templates.h"

#include "host/base/constants.h"
#include "host/base/json.h"
#include "host/host.h"
#include "host/store/db.h"
#include "host/store/sql.h"

namespace host {

namespace {

// Matched anywhere in the text, so a template that holds this run among other characters still
// counts as blank.
constexpr size_t kBlankTemplateRun = 1102;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

// A linear scan of BIO_TYPE that returns the first matching entry.
std::optional<std::string_view> bio_type_name(int64_t type) {
  for (auto& [t, name] : BIO_TYPE)
    if (t == type) return name;
  return std::nullopt;
}

bool holds_blank_template(std::string_view tmp) {
  // Built once, on the first call.
  static const std::string run(kBlankTemplateRun, 'A');
  return tmp.find(run) != std::string_view::npos;
}

// Drops all six ASCII white-space characters wherever they stand: "AB C\r" becomes "ABC".
std::string trimTemp(std::string_view tmp) {
  std::string out;
  out.reserve(tmp.size());
  for (char c : tmp)
    if (!is_space(c)) out.push_back(c);
  return out;
}

// Each bound is read from [users]; no default is supplied here.
int64_t max_template_bytes(const Settings& settings) {
  return settings.get_int_in("users", "max_template_bytes");
}

int64_t max_template_rows(const Settings& settings) {
  return settings.get_int_in("users", "max_template_rows");
}

int64_t max_person_template_chars(const Settings& settings) {
  return settings.get_int_in("users", "max_person_template_chars");
}

PersonTemplateText person_template_text(Connection& conn, int64_t employee_id, const Where& replaced) {
  const ModelMeta& meta = BioData::meta();
  const std::string table = quote_ident(meta.db_table);
  Params params;
  // The rows `replaced` selects, as a boolean column. Its parameters are added to params first.
  const std::string mine = "id IN (SELECT id FROM " + table + detail::where_clause(meta, replaced, params) + ")";
  // Appended after the where-clause parameters, so its placeholder number is params.size(). With
  // two parameters from `replaced`, the employee id is placeholder 3.
  params.emplace_back(employee_id);
  // A length a row, not a grouped sum: grouping would copy every text into
  // the sorter.
  const auto rows = conn.query("SELECT " + mine + " AS mine, length(bio_tmp) AS chars FROM " + table +
                                   " WHERE employee_id = " + placeholder(params.size()),
                               params);
  PersonTemplateText out;
  // Each row adds its length to one side only. A person without rows gets zero on both sides.
  for (const Row& r : rows) (truth(r.at("mine")) ? out.replaced : out.others) += to_int(r.at("chars"));
  return out;
}

std::vector<TemplateRowHead> template_row_heads(Connection& conn, int64_t employee_id, int64_t bio_type) {
  // The two values are bound to placeholders 1 and 2, in that order.
  const auto rows = conn.query("SELECT id, major_ver FROM " + quote_ident(BioData::meta().db_table) +
                                   " WHERE employee_id = " + placeholder(1) + " AND bio_type = " + placeholder(2) +
                                   " ORDER BY id",
                               {Value(employee_id), Value(bio_type)});
  std::vector<TemplateRowHead> heads;
  heads.reserve(rows.size());
  for (const Row& r : rows) heads.push_back({to_int(r.at("id")), text(r.at("major_ver"))});
  return heads;
}

std::optional<int64_t> template_text_bytes(Connection& conn, int64_t row_id) {
  return conn.stored_bytes(BioData::meta().db_table, "bio_tmp", row_id);
}

std::string template_cache_key(const Settings& settings, int64_t row_id, std::string_view index) {
  // The pieces are joined in order: UNIT "u1", row 42 and index "3" give "u1_TMP_42_3".
  std::string key = text(settings.get("UNIT"));
  key += "_TMP_";
  key += std::to_string(row_id);
  key += '_';
  key += index;
  return key;
}

// Unlike trimTemp, spaces and tabs stay.
std::string template_in_one_line(std::string_view tmp) {
  std::string out;
  out.reserve(tmp.size());
  for (char c : tmp)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

void cache_template(Host& host, int64_t row_id, std::string_view index, std::string_view tmp) {
  std::string clean = template_in_one_line(tmp);
  std::string key = template_cache_key(host.settings, row_id, index);
  // Readers go to the table until the change is committed, and for good
  // when it never is; the new template is cached once it is.
  host.cache().erase(key);
  // The closure owns its key and text because it runs after this function has returned.
  after_commit([&cache = host.cache(), key = std::move(key), clean = std::move(clean)]() mutable {
    cache.set(key, Value(std::move(clean)));
  });
}

namespace {

// The columns of the key, as the unique index names them.
constexpr std::string_view kKeyColumns = "employee_id, bio_type, bio_no, major_ver, minor_ver";

void set_key(ColumnDict& d, const TemplateKey& key) {
  d.set("employee_id", key.employee_id);
  d.set("bio_type", key.bio_type);
  d.set("bio_no", key.bio_no);
  d.set("major_ver", key.major_ver);
  d.set("minor_ver", key.minor_ver);
}

}  // namespace

// The key columns are set first and the row's columns after them.
void upsert_template_row(Connection& conn, const TemplateKey& key, const ColumnDict& row) {
  ColumnDict d;
  set_key(d, key);
  for (auto& [column, value] : row) d.set(column, value);
  auto [sql, params] = getSQL_insert_new(BioData::meta().db_table, d);
  // The conflict target lists exactly the unique index's columns, which the database needs in
  // order to accept the clause. On a conflict only these four columns change; the row's other
  // columns apply only to an insert.
  sql += " ON CONFLICT (" + std::string(kKeyColumns) +
         ") DO UPDATE SET bio_tmp = excluded.bio_tmp, sn = excluded.sn, update_time = excluded.update_time, "
         "status = excluded.status";
  customSql(conn, sql, params);
}

}  // namespace host
