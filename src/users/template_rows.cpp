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

void check_size(int64_t max_bytes, std::string_view tmp) {
  if (static_cast<int64_t>(tmp.size()) <= max_bytes) return;
  throw TemplateRefused(
      fmt::format("template of {} bytes is longer than [users] max_template_bytes ({})", tmp.size(), max_bytes));
}

// What every writer checks before it reads the row: the template and the
// texts of the key that the row keeps (the versions may come from the
// device record rather than the line).
void check_record(int64_t max_bytes, const TemplateRowKey& key, std::string_view tmp, const std::string* index) {
  check_size(max_bytes, tmp);
  if (key.major_ver.is_text()) template_field(key.major_ver.as_text(), "major version");
  if (key.minor_ver) template_field(*key.minor_ver, "minor version");
  if (index) template_field(*index, "template index");
}

// The row of the table's unique key.
Where key_row(const TemplateKey& key) {
  return {{"employee_id", Value(key.employee_id)},
          {"bio_type", Value(key.bio_type)},
          {"bio_no", Value(key.bio_no)},
          {"major_ver", Value(key.major_ver)},
          {"minor_ver", Value(key.minor_ver)}};
}

// A row of a new key is refused once the person has the most rows of its
// type; the insert-or-update of a key another device stored meanwhile
// changes a kept row and goes on.
void check_row_count(Host& host, Connection& conn, const TemplateKey& key) {
  const int64_t max_rows = max_template_rows(host.settings);
  const int64_t rows =
      objects<BioData>(conn).count({{"employee_id", Value(key.employee_id)}, {"bio_type", Value(key.bio_type)}});
  if (rows < max_rows) return;
  if (objects<BioData>(conn).exists(key_row(key))) return;
  throw TemplateRefused(fmt::format(
      "the person has {} template rows of type {}, the most [users] max_template_rows allows", rows, key.bio_type));
}

TemplateRefused person_full(int64_t max_chars, int64_t chars) {
  return TemplateRefused(fmt::format(
      "the person's templates would hold {} characters, more than [users] max_person_template_chars ({})", chars,
      max_chars));
}

// Whether a write that turns the text of the rows it replaces from `before`
// characters into `after` keeps the person within the bound: a write that
// adds nothing goes on, so a person stored before the bound keeps taking
// changes.
bool person_fits(int64_t max_chars, int64_t others, int64_t before, int64_t after) {
  return others + after <= max_chars || after <= before;
}

// Refuses a write of `bio_tmp` over the rows `replaced` selects that does
// not keep the person within [users] max_person_template_chars. Called in
// the write's own transaction, so that devices storing one person's
// templates at once never pass the bound together.
void check_person_text(Connection& conn, int64_t max_chars, int64_t employee_id, const Where& replaced,
                       std::string_view bio_tmp) {
  const PersonTemplateText stored = person_template_text(conn, employee_id, replaced);
  const auto after = static_cast<int64_t>(char_count(bio_tmp));
  if (person_fits(max_chars, stored.others, stored.replaced, after)) return;
  throw person_full(max_chars, stored.others + after);
}

// A new row is an insert-or-update on the table's key: when another device
// stored the same key since this one looked, its row takes this template.
// The count of the person's rows and the insert share one write transaction.
void insert_row(Host& host, const TemplateRowKey& key, std::string bio_tmp, const std::string& sn,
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
  auto& conn = host.conn();
  in_write_transaction(conn, [&] {
    check_row_count(host, conn, row_key);
    check_person_text(conn, max_person_template_chars(host.settings), key.employee_id, key_row(row_key),
                      d.find("bio_tmp")->as_text());
    upsert_template_row(conn, row_key, d);
  });
}

// The rows of the key take `bio_tmp`, within the person's bound.
void update_rows(Connection& conn, int64_t max_person_chars, const TemplateRowKey& key, std::string bio_tmp,
                 const std::string& sn) {
  in_write_transaction(conn, [&] {
    check_person_text(conn, max_person_chars, key.employee_id, lookup(key), bio_tmp);
    auto [sql, params] = getSQL_update_new(BioData::meta().db_table, row_update(key, std::move(bio_tmp), sn));
    customSql(conn, sql, params);
  });
}

// The characters setting member `index` to `tmp` adds to a row's text, as
// json_dump writes it (all ASCII); `have` is the member's value when the
// row holds it, `first` whether the row holds no member yet.
int64_t member_growth(bool first, const std::string& index, const Value* have, const std::string& tmp) {
  const auto dumped = [](const Value& v) { return static_cast<int64_t>(json_dump(v).size()); };
  if (have) return dumped(Value(tmp)) - dumped(*have);
  return (first ? 0 : 2) + dumped(Value(index)) + 2 + dumped(Value(tmp));
}

// The text of a row without members: "{}".
constexpr int64_t kEmptyRowChars = 2;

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

TemplateRefused row_full() {
  return TemplateRefused(
      fmt::format("the template row holds {} templates, the most a device keeps", kMaxTemplateMembers));
}

}  // namespace

std::string_view template_field(std::string_view value, std::string_view name) {
  static const size_t max_bytes = width_of(BioData::meta(), "major_ver");
  if (value.size() <= max_bytes) return value;
  throw TemplateRefused(
      fmt::format("{} of {} bytes is longer than the {} a device sends", name, value.size(), max_bytes));
}

int64_t template_integer(std::string_view value, std::string_view name) {
  return integer_field(template_field(value, name), name);
}

int64_t optional_template_integer(const TextDict& flds, std::string_view name) {
  const std::string* v = flds.find(name);
  return v ? template_integer(*v, name) : 0;
}

TemplateWrite store_template(Host& host, const std::string& sn, const TemplateRowKey& key, std::string_view tmp,
                             const NewTemplateRow& new_row, std::string_view cache_index) {
  check_record(max_template_bytes(host.settings), key, tmp, nullptr);
  auto& conn = host.conn();
  const auto rows = objects<BioData>(conn).filter(lookup(key), "id");
  if (rows.empty()) {
    insert_row(host, key, std::string(tmp), sn, new_row);
    return TemplateWrite::inserted;
  }
  if (std::none_of(rows.begin(), rows.end(), [&](const BioData& r) { return r.bio_tmp != tmp; }))
    return TemplateWrite::unchanged;
  update_rows(conn, max_person_template_chars(host.settings), key, std::string(tmp), sn);
  // Only a template that really reached the table is announced.
  for (const auto& r : rows) cache_template(host, r.id, cache_index, tmp);
  return TemplateWrite::updated;
}

TemplateWrite store_template_member(Host& host, const std::string& sn, const TemplateRowKey& key,
                                    const std::string& index, std::string_view tmp, bool may_change_stored,
                                    UnreadableTemplates unreadable, const std::function<NewTemplateRow()>& new_row) {
  check_record(max_template_bytes(host.settings), key, tmp, &index);
  auto& conn = host.conn();
  std::optional<BioData> row;
  const TemplateWrite result = in_write_transaction(conn, [&] {
    try {
      row = objects<BioData>(conn).get(lookup(key));
    } catch (const ObjectDoesNotExist&) {
    }
    if (!row) {
      Map members;
      members.set(index, Value(std::string(tmp)));
      insert_row(host, key, json_dump(Value(std::move(members))), sn, new_row());
      return TemplateWrite::inserted;
    }
    Value members = stored_members(*row, unreadable);
    const Value* stored = members.as_map().find(index);
    Value sent{std::string(tmp)};
    if ((stored && *stored == sent) || !may_change_stored) return TemplateWrite::unchanged;
    if (!stored && members.as_map().size() >= kMaxTemplateMembers) throw row_full();
    members.as_map().set(index, std::move(sent));
    update_rows(conn, max_person_template_chars(host.settings), key, json_dump(members), sn);
    return TemplateWrite::updated;
  });
  if (result == TemplateWrite::updated) cache_template(host, row->id, index, tmp);
  return result;
}

// ----------------------------------------------------------- MemberBatch

MemberBatch::MemberBatch(Host& host, std::string sn, UnreadableTemplates unreadable)
    : host_(host),
      sn_(std::move(sn)),
      max_bytes_(max_template_bytes(host.settings)),
      max_person_chars_(max_person_template_chars(host.settings)),
      unreadable_(unreadable) {}

void MemberBatch::add(size_t record, const TemplateRowKey& key, const std::string& index, std::string_view tmp,
                      const NewTemplateRow& new_row) {
  check_record(max_bytes_, key, tmp, &index);
  const std::string row_key = fmt::format("{}\t{}\t{}\t{}\t{}", key.employee_id, key.bio_type, key.bio_no,
                                          text(key.major_ver), key.minor_ver ? "=" + *key.minor_ver : "*");
  const auto found = row_of_.find(row_key);
  Row* row = found == row_of_.end() ? nullptr : &rows_[found->second];
  Member* have = nullptr;
  if (row)
    for (Member& m : row->members)
      if (m.index == index) have = &m;
  if (row && !have && row->members.size() >= kMaxTemplateMembers) throw row_full();
  hold_to_person_bound(key, row == nullptr, have ? &have->tmp : nullptr, index, tmp);

  if (!row) {
    row_of_.emplace(row_key, rows_.size());
    row = &rows_.emplace_back(Row{key, new_row, {}});
  }
  if (have) {
    // The later record of an index is the one that stays.
    have->record = record;
    have->tmp = tmp;
    return;
  }
  row->members.push_back(Member{record, index, std::string(tmp)});
}

void MemberBatch::hold_to_person_bound(const TemplateRowKey& key, bool new_row, const std::string* have,
                                       const std::string& index, std::string_view tmp) {
  auto [found, met] = people_.try_emplace(key.employee_id);
  if (met && !objects<BioData>(host_.conn()).exists({{"employee_id", Value(key.employee_id)}}))
    found->second.emplace();
  if (!found->second) return;
  int64_t& chars = *found->second;
  const Value had = have ? Value(*have) : Value();
  const int64_t growth = (new_row ? kEmptyRowChars : 0) +
                         member_growth(new_row, index, have ? &had : nullptr, std::string(tmp));
  if (!person_fits(max_person_chars_, chars, 0, growth)) throw person_full(max_person_chars_, chars + growth);
  chars += growth;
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
  people_.clear();
}

void MemberBatch::flush_row(Row& row, const std::function<void(size_t, std::string_view)>& skipped,
                            const std::function<void(const TemplateRowKey&)>& stored_row_found) {
  auto& conn = host_.conn();
  std::optional<BioData> stored;
  bool existed = false;
  std::vector<const Member*> cached;
  // Members refused for a bound, with the reason, in the order they came.
  std::vector<std::pair<const Member*, std::string>> refused;
  try {
    in_write_transaction(conn, [&] {
      stored.reset();
      cached.clear();
      refused.clear();
      try {
        stored = objects<BioData>(conn).get(lookup(row.key));
      } catch (const ObjectDoesNotExist&) {
      }
      existed = stored.has_value();
      Value members = stored ? stored_members(*stored, unreadable_) : Value(Map{});
      Map& map = members.as_map();
      // Each member is held to the person's bound as if stored alone.
      const int64_t others = person_template_text(conn, row.key.employee_id, lookup(row.key)).others;
      int64_t chars = static_cast<int64_t>(json_dump(members).size());
      bool changed = false;
      for (const Member& m : row.members) {
        const Value* have = map.find(m.index);
        if (have && *have == Value(m.tmp)) continue;
        if (!have && map.size() >= kMaxTemplateMembers) {
          refused.emplace_back(&m, row_full().what());
          continue;
        }
        const int64_t after = chars + member_growth(map.empty(), m.index, have, m.tmp);
        if (!person_fits(max_person_chars_, others, chars, after)) {
          refused.emplace_back(&m, person_full(max_person_chars_, others + after).what());
          continue;
        }
        chars = after;
        map.set(m.index, Value(m.tmp));
        changed = true;
        // The member that creates a row is no change of a stored one.
        if (existed || map.size() > 1) cached.push_back(&m);
      }
      if (!changed) return;
      if (existed) {
        update_rows(conn, max_person_chars_, row.key, json_dump(members), sn_);
        return;
      }
      insert_row(host_, row.key, json_dump(members), sn_, row.new_row);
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
  for (const auto& [m, reason] : refused) skipped(m->record, reason);
  // A row that a record of this upload found stored: one the upload made
  // counts from its second record on, as if each record were stored alone.
  if (stored_row_found && (existed || row.members.size() > 1)) stored_row_found(row.key);
}

}  // namespace users
