// The template-row writers every upload path shares.
#include "users/template_rows.h"

#include <algorithm>

#include "host/constants.h"
#include "host/host.h"
#include "host/json.h"
#include "host/sql.h"
#include "host/templates.h"

namespace users {

using namespace host;

namespace {

Where lookup(const TemplateRowKey& key) {
  Where w{{"employee_id", Value(key.employee_id)},
          {"bio_no", Value(key.bio_no)},
          {"major_ver", key.major_ver},
          {"bio_type", Value(key.bio_type)}};
  if (key.minor_ver) w.push_back({"minor_ver", Value(*key.minor_ver)});
  return w;
}

ColumnDict row_update(const TemplateRowKey& key, std::string bio_tmp, const std::string& sn) {
  ColumnDict d;
  for (auto& [column, value] : lookup(key)) d.set("where" + column, value);
  d.set("bio_tmp", std::move(bio_tmp));
  d.set("sn", sn);
  d.set("update_time", DateTime::now());
  d.set("status", 0);
  return d;
}

// A new row is an insert-or-update on the table's key: when another device
// stored the same key since this one looked, its row takes this template.
void insert_row(Connection& conn, const TemplateRowKey& key, std::string bio_tmp, const std::string& sn,
                const NewTemplateRow& n) {
  const TemplateKey row_key{key.employee_id, key.bio_type, key.bio_no, text(key.major_ver),
                            key.minor_ver ? *key.minor_ver : text(n.minor_ver)};
  ColumnDict d;
  d.set("bio_index", n.bio_index);
  d.set("bio_format", n.bio_format);
  d.set("duress", n.duress);
  d.set("bio_tmp", std::move(bio_tmp));
  d.set("sn", sn);
  d.set("valid", n.valid);
  d.set("update_time", n.update_time);
  d.set("status", 0);
  upsert_template_row(conn, row_key, d);
}

void update_rows(Connection& conn, const TemplateRowKey& key, std::string bio_tmp, const std::string& sn) {
  auto [sql, params] = getSQL_update_new(BioData::meta().db_table, row_update(key, std::move(bio_tmp), sn));
  customSql(conn, sql, params);
}

Value stored_members(const BioData& row, UnreadableTemplates unreadable) {
  Value members;
  try {
    members = json_parse(row.bio_tmp);
  } catch (const ValueError&) {
    if (unreadable == UnreadableTemplates::start_afresh) return Value(Map{});
    throw StoredTemplatesUnreadable("stored templates of row " + std::to_string(row.id) + " are no JSON");
  }
  if (!members.is_map())
    throw StoredTemplatesUnreadable("stored templates of row " + std::to_string(row.id) + " are not an object");
  return members;
}

}  // namespace

TemplateWrite store_template(Host& host, const std::string& sn, const TemplateRowKey& key, const std::string& tmp,
                             const NewTemplateRow& new_row, std::string_view cache_index) {
  auto& conn = host.conn();
  const auto rows = objects<BioData>(conn).filter(lookup(key), "id");
  if (rows.empty()) {
    insert_row(conn, key, tmp, sn, new_row);
    return TemplateWrite::inserted;
  }
  if (std::none_of(rows.begin(), rows.end(), [&](const BioData& r) { return r.bio_tmp != tmp; }))
    return TemplateWrite::unchanged;
  update_rows(conn, key, tmp, sn);
  // Only a template that really reached the table is announced.
  for (const auto& r : rows) cache_template(host, r.id, cache_index, tmp);
  return TemplateWrite::updated;
}

TemplateWrite store_template_member(Host& host, const std::string& sn, const TemplateRowKey& key,
                                    const std::string& index, const std::string& tmp, bool may_change_stored,
                                    UnreadableTemplates unreadable, const std::function<NewTemplateRow()>& new_row) {
  auto& conn = host.conn();
  std::optional<BioData> row;
  const TemplateWrite result = in_write_transaction(conn, [&] {
    try {
      row = objects<BioData>(conn).get(lookup(key));
    } catch (const ObjectDoesNotExist&) {
    }
    if (!row) {
      Map members;
      members.set(index, Value(tmp));
      insert_row(conn, key, json_dump(Value(std::move(members))), sn, new_row());
      return TemplateWrite::inserted;
    }
    Value members = stored_members(*row, unreadable);
    const Value* stored = members.as_map().find(index);
    if ((stored && *stored == Value(tmp)) || !may_change_stored) return TemplateWrite::unchanged;
    members.as_map().set(index, Value(tmp));
    update_rows(conn, key, json_dump(members), sn);
    return TemplateWrite::updated;
  });
  if (result == TemplateWrite::updated) cache_template(host, row->id, index, tmp);
  return result;
}

}  // namespace users
