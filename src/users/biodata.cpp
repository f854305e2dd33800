// "BIODATA" lines: the unified biometric record, which names its own type,
// template number and algorithm versions. Multi-template types go into a
// JSON-object row, fingerprints into a plain row, other types nowhere.
#include <fmt/format.h>

#include "host/constants.h"
#include "host/host.h"
#include "host/json.h"
#include "host/sql.h"
#include "host/templates.h"
#include "users/detail.h"

namespace users::detail {

using namespace host;

namespace {

struct BioRecord {
  std::string tmp;
  std::string number_text;  // "No" as sent: the cache key of a fingerprint row
  int64_t number = 0;
  int64_t valid = 0;
  std::string major_ver;
  std::string minor_ver;
  int64_t type = 0;
  std::string index;
  int64_t duress = 0;
  int64_t format = 0;
};

int64_t optional_integer(const TextDict& flds, std::string_view key) {
  const std::string* v = flds.find(key);
  return v ? integer_field(*v, key) : 0;
}

BioRecord read_record(const TextDict& flds) {
  BioRecord r;
  r.tmp = field(flds, "Tmp");
  r.number_text = field(flds, "No");
  r.number = integer_field(r.number_text, "No");
  r.valid = integer_field(field(flds, "Valid"), "Valid");
  r.major_ver = field(flds, "MajorVer");
  r.minor_ver = field(flds, "MinorVer");
  r.type = integer_field(field(flds, "Type"), "Type");
  // A record without index holds the template of index "0".
  r.index = flds.get("Index", "0");
  r.duress = optional_integer(flds, "Duress");
  r.format = optional_integer(flds, "format");
  return r;
}

// The stored object of a multi-template row; a text that is no JSON at all
// starts afresh.
Value stored_members(const BioData& row) {
  Value members;
  try {
    members = json_parse(row.bio_tmp);
  } catch (const std::exception&) {
    return Value(Map{});
  }
  if (!members.is_map()) throw ValueError(fmt::format("stored templates of row {} are not an object", row.id));
  return members;
}

ColumnDict row_update(const Employee& emp, const BioRecord& r, bool multi, std::string bio_tmp,
                      const std::string& sn) {
  ColumnDict d;
  d.set("whereemployee_id", emp.id);
  if (multi) {
    d.set("wheremajor_ver", r.major_ver);
    d.set("whereminor_ver", r.minor_ver);
    d.set("wherebio_no", r.number);
  } else {
    d.set("wherebio_no", r.number);
    d.set("wheremajor_ver", r.major_ver);
    d.set("whereminor_ver", r.minor_ver);
  }
  d.set("wherebio_type", r.type);
  d.set("bio_tmp", std::move(bio_tmp));
  d.set("sn", sn);
  d.set("update_time", DateTime::now());
  d.set("status", 0);
  return d;
}

ColumnDict row_insert(const Employee& emp, const BioRecord& r, std::string bio_tmp, const std::string& sn,
                      Value time) {
  ColumnDict d;
  d.set("employee_id", emp.id);
  d.set("bio_no", r.number);
  d.set("bio_index", 0);
  d.set("bio_format", r.format);
  d.set("minor_ver", r.minor_ver);
  d.set("duress", r.duress);
  d.set("major_ver", r.major_ver);
  d.set("bio_tmp", std::move(bio_tmp));
  d.set("bio_type", r.type);
  d.set("sn", sn);
  d.set("valid", r.valid);
  d.set("update_time", std::move(time));
  d.set("status", 0);
  return d;
}

std::string one_member(const BioRecord& r) {
  Map members;
  members.set(r.index, Value(r.tmp));
  return json_dump(Value(std::move(members)));
}

}  // namespace

LineResult biodata_line(const gate::Module& m, Terminal& device, const TextDict& flds, const Employee& emp,
                        bool new_record) {
  auto& conn = m.host.conn();
  const BioRecord r = read_record(flds);
  const bool multi = is_multi_template_type(r.type);
  const std::string& table = BioData::meta().db_table;

  std::optional<Employee> changed;
  if (!r.tmp.empty()) {
    std::optional<BioData> row;
    try {
      row = objects<BioData>(conn).get({{"employee_id", emp.id},
                                        {"major_ver", r.major_ver},
                                        {"minor_ver", r.minor_ver},
                                        {"bio_no", r.number},
                                        {"bio_type", r.type}});
    } catch (const ObjectDoesNotExist&) {
    }

    if (row && multi) {
      if (r.type == bioFace) device.face_func_on = 1;
      Value members = stored_members(*row);
      const Value* stored = members.as_map().find(r.index);
      const bool differs = !stored || *stored != Value(r.tmp);
      // Without the right to create people, a stored biometric stays as it is.
      if (new_record && differs) {
        members.as_map().set(r.index, Value(r.tmp));
        auto [sql, params] = getSQL_update_new(table, row_update(emp, r, true, json_dump(members), device.sn));
        customSql(conn, sql, params);
        cache_template(m.host, row->id, r.index, r.tmp);
        changed = emp;
      }
    } else if (row && r.type == bioFinger) {
      if (row->bio_tmp != r.tmp) {
        auto [sql, params] = getSQL_update_new(table, row_update(emp, r, false, r.tmp, device.sn));
        customSql(conn, sql, params);
        cache_template(m.host, row->id, r.number_text, r.tmp);
        changed = emp;
      }
    } else if (!row && (multi || r.type == bioFinger)) {
      // A visible-light face stored without the right to create people
      // carries no update time.
      Value time = DateTime::now();
      if (r.type == bioFaceVL && !new_record) time = Value();
      auto [sql, params] = getSQL_insert_new(table, row_insert(emp, r, multi ? one_member(r) : r.tmp, device.sn, time));
      customSql(conn, sql, params);
      changed = emp;
    }
  }

  const auto name = bio_type_name(r.type);
  std::string text = fmt::format("[BioData]{}_{}", name ? *name : std::string_view("UNKNOWN"), emp.display());
  return {cut_chars(text, 30), changed};
}

}  // namespace users::detail
