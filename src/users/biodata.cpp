// "BIODATA" lines: the unified biometric record, which names its own type,
// template number and algorithm versions. Multi-template types go into a
// JSON-object row, fingerprints into a plain row, other types nowhere.
#include <fmt/format.h>

#include "host/constants.h"
#include "host/host.h"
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

// The columns of a new row besides its key and template.
ColumnDict new_row(const BioRecord& r, const std::string& sn, Value time) {
  ColumnDict d;
  d.set("bio_index", 0);
  d.set("bio_format", r.format);
  d.set("duress", r.duress);
  d.set("sn", sn);
  d.set("valid", r.valid);
  d.set("update_time", std::move(time));
  d.set("status", 0);
  return d;
}

}  // namespace

LineResult biodata_line(const gate::Module& m, Terminal& device, const TextDict& flds, const Employee& emp,
                        bool new_record) {
  auto& conn = m.host.conn();
  const BioRecord r = read_record(flds);
  const TemplateKey key{emp.id, r.type, r.number, r.major_ver, r.minor_ver};

  std::optional<Employee> changed;
  if (!r.tmp.empty() && is_multi_template_type(r.type)) {
    TemplateMember member;
    member.key = key;
    member.index = r.index;
    member.tmp = r.tmp;
    // A visible-light face stored without the right to create people
    // carries no update time.
    member.new_row = [&] {
      return new_row(r, device.sn, r.type == bioFaceVL && !new_record ? Value() : Value(DateTime::now()));
    };
    member.on_change = {{"sn", Value(device.sn)}, {"update_time", Value(DateTime::now())}, {"status", Value(0)}};
    member.replace = [&](const Value* stored) {
      if (r.type == bioFace) device.face_func_on = 1;
      // Without the right to create people, a stored biometric stays as it is.
      return new_record && (!stored || *stored != Value(r.tmp));
    };
    member.unreadable_starts_afresh = true;
    const MemberWrite done = store_template_member(conn, member);
    if (done.outcome == MemberWrite::replaced) cache_template(m.host, done.row_id, r.index, r.tmp);
    if (done.outcome != MemberWrite::kept) changed = emp;
  } else if (!r.tmp.empty() && r.type == bioFinger) {
    const auto row = objects<BioData>(conn).first({{"employee_id", emp.id},
                                                    {"bio_type", r.type},
                                                    {"bio_no", r.number},
                                                    {"major_ver", r.major_ver},
                                                    {"minor_ver", r.minor_ver}});
    if (!row || row->bio_tmp != r.tmp) {
      ColumnDict d = new_row(r, device.sn, DateTime::now());
      d.set("bio_tmp", r.tmp);
      upsert_template_row(conn, key, d);
      if (row) cache_template(m.host, row->id, r.number_text, r.tmp);
      changed = emp;
    }
  }

  const auto name = bio_type_name(r.type);
  std::string text = fmt::format("[BioData]{}_{}", name ? *name : std::string_view("UNKNOWN"), emp.display());
  return {cut_chars(text, 30), changed};
}

}  // namespace users::detail
