// "FACE" and "FVEIN" lines: face templates by face index, finger-vein
// templates by finger and index, each row a JSON object from index to
// template that grows member by member.
#include "host/constants.h"
#include "host/host.h"
#include "host/json.h"
#include "host/sql.h"
#include "host/templates.h"
#include "users/detail.h"

namespace users::detail {

using namespace host;

namespace {

struct FaceRecord {
  int64_t bio_type;
  std::string major_ver;
  std::string tmp;
  std::string valid;
  int64_t number;
  std::string index;
};

FaceRecord read_record(Terminal& device, std::string_view kind, const TextDict& flds) {
  FaceRecord r;
  if (kind == "FACE") {
    device.face_func_on = 1;
    r.bio_type = bioFace;
    r.major_ver = device.face_alg_ver;
    r.tmp = field(flds, "TMP");
    r.valid = field(flds, "VALID");
    r.number = 0;
    r.index = field(flds, "FID");
  } else {
    device.fv_func_on = 1;
    r.bio_type = bioVein;
    // A device that never reported its finger-vein algorithm has version 3.
    r.major_ver = device.fv_alg_ver.empty() ? "3" : device.fv_alg_ver;
    r.tmp = field(flds, "Tmp");
    r.valid = field(flds, "Valid");
    r.number = integer_field(field(flds, "FID"), "FID");
    r.index = field(flds, "Index");
  }
  return r;
}

}  // namespace

LineResult face_line(const gate::Module& m, Terminal& device, std::string_view kind, const TextDict& flds,
                     const Employee& emp) {
  auto& conn = m.host.conn();
  const FaceRecord r = read_record(device, kind, flds);

  std::optional<Employee> changed;
  if (!r.tmp.empty()) {
    std::optional<BioData> row;
    try {
      row = objects<BioData>(conn).get({{"employee_id", emp.id},
                                        {"bio_no", r.number},
                                        {"major_ver", r.major_ver},
                                        {"bio_type", r.bio_type},
                                        {"minor_ver", "0"}});
    } catch (const ObjectDoesNotExist&) {
    }
    if (row) {
      Value members = json_parse(row->bio_tmp);
      if (!members.is_map()) throw ValueError("stored templates of row " + std::to_string(row->id) + " are not an object");
      const Value* stored = members.as_map().find(r.index);
      const bool differs = !stored || *stored != Value(r.tmp);
      if (differs && !holds_blank_template(r.tmp)) {
        members.as_map().set(r.index, Value(r.tmp));
        ColumnDict d;
        d.set("whereemployee_id", emp.id);
        d.set("wherebio_no", r.number);
        d.set("wheremajor_ver", r.major_ver);
        d.set("whereminor_ver", "0");
        d.set("wherebio_type", r.bio_type);
        d.set("bio_tmp", json_dump(members));
        d.set("sn", device.sn);
        d.set("update_time", DateTime::now());
        d.set("status", 0);
        auto [sql, params] = getSQL_update_new(BioData::meta().db_table, d);
        customSql(conn, sql, params);
        cache_template(m.host, row->id, r.index, r.tmp);
        changed = emp;
      }
    } else {
      Map members;
      members.set(r.index, Value(r.tmp));
      ColumnDict d;
      d.set("employee_id", emp.id);
      d.set("bio_no", r.number);
      d.set("bio_index", integer_field(r.index, kind == "FACE" ? "FID" : "Index"));
      d.set("bio_format", 0);
      d.set("minor_ver", "0");
      d.set("duress", 0);
      d.set("major_ver", r.major_ver);
      d.set("bio_tmp", json_dump(Value(std::move(members))));
      d.set("bio_type", r.bio_type);
      d.set("sn", device.sn);
      d.set("valid", integer_field(r.valid, kind == "FACE" ? "VALID" : "Valid"));
      d.set("update_time", DateTime::now());
      d.set("status", 0);
      auto [sql, params] = getSQL_insert_new(BioData::meta().db_table, d);
      customSql(conn, sql, params);
      changed = emp;
    }
  }
  device.upload_time = DateTime::now();
  return {result_text("Face_", emp), changed};
}

}  // namespace users::detail
