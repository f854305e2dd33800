// The template-row writers every upload path shares.
#include "users/template_rows.h"

#include <fmt/format.h>

#include <algorithm>

#include "host/base/constants.h"
#include "host/base/json.h"
#include "host/host.h"
#include "host/people/templates.h"
#include "host/store/sql.h"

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

std::string row_full() {
  return fmt::format("the template row holds {} templates, the most a device keeps", kMaxTemplateMembers);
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
    if (!stored && members.as_map().size() >= kMaxTemplateMembers) throw TemplateRowFull(row_full());
    members.as_map().set(index, Value(tmp));
    update_rows(conn, key, json_dump(members), sn);
    return TemplateWrite::updated;
  });
  if (result == TemplateWrite::updated) cache_template(host, row->id, index, tmp);
  return result;
}

// ----------------------------------------------------------- MemberBatch

MemberBatch::MemberBatch(Host& host, std::string sn, UnreadableTemplates unreadable)
    : host_(host), sn_(std::move(sn)), unreadable_(unreadable) {}

void MemberBatch::add(size_t record, const TemplateRowKey& key, const std::string& index, const std::string& tmp,
                      const NewTemplateRow& new_row) {
  const std::string row_key = fmt::format("{}\t{}\t{}\t{}\t{}", key.employee_id, key.bio_type, key.bio_no,
                                          text(key.major_ver), key.minor_ver ? "=" + *key.minor_ver : "*");
  auto [found, added] = row_of_.try_emplace(row_key, rows_.size());
  if (added) rows_.push_back(Row{key, new_row, {}});
  Row& row = rows_[found->second];
  for (Member& m : row.members) {
    if (m.index != index) continue;
    // The later record of an index is the one that stays.
    m.record = record;
    m.tmp = tmp;
    return;
  }
  if (row.members.size() >= kMaxTemplateMembers)
    throw TemplateRowFull(row_full());
  row.members.push_back(Member{record, index, tmp});
}

void MemberBatch::flush(const std::function<void(size_t, std::string_view)>& skipped,
                        const std::function<void()>& row_written,
                        const std::function<void(const TemplateRowKey&)>& stored_row_found) {
  for (Row& row : rows_) {
    flush_row(row, skipped, stored_row_found);
    row_written();
  }
  rows_.clear();
  row_of_.clear();
}

void MemberBatch::flush_row(Row& row, const std::function<void(size_t, std::string_view)>& skipped,
                            const std::function<void(const TemplateRowKey&)>& stored_row_found) {
  auto& conn = host_.conn();
  std::optional<BioData> stored;
  bool existed = false;
  std::vector<const Member*> cached, full;
  try {
    in_write_transaction(conn, [&] {
      stored.reset();
      cached.clear();
      full.clear();
      try {
        stored = objects<BioData>(conn).get(lookup(row.key));
      } catch (const ObjectDoesNotExist&) {
      }
      existed = stored.has_value();
      Value members = stored ? stored_members(*stored, unreadable_) : Value(Map{});
      Map& map = members.as_map();
      bool changed = false;
      for (const Member& m : row.members) {
        const Value* have = map.find(m.index);
        if (have && *have == Value(m.tmp)) continue;
        if (!have && map.size() >= kMaxTemplateMembers) {
          full.push_back(&m);
          continue;
        }
        map.set(m.index, Value(m.tmp));
        changed = true;
        // The member that creates a row is no change of a stored one.
        if (existed || map.size() > 1) cached.push_back(&m);
      }
      if (!changed) return;
      if (existed) {
        update_rows(conn, row.key, json_dump(members), sn_);
        return;
      }
      insert_row(conn, row.key, json_dump(members), sn_, row.new_row);
      if (!cached.empty()) stored = objects<BioData>(conn).get(lookup(row.key));
    });
  } catch (const DatabaseError&) {
    throw;
  } catch (const FileError&) {
    throw;
  } catch (const Error& e) {
    for (const Member& m : row.members) skipped(m.record, e.what());
    return;
  }
  // Announced once committed: only a template that reached the table.
  for (const Member* m : cached) cache_template(host_, stored->id, m->index, m->tmp);
  for (const Member* m : full)
    skipped(m->record, row_full());
  // A row that a record of this upload found stored: one the upload made
  // counts from its second record on, as if each record were stored alone.
  if (stored_row_found && (existed || row.members.size() > 1)) stored_row_found(row.key);
}

}  // namespace users
