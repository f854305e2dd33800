// "FACE" and "FVEIN" lines: face templates by face index, finger-vein
// templates by finger and index, each row a JSON object from index to
// template that grows member by member.
#include "host/base/constants.h"
#include "host/host.h"
#include "host/people/templates.h"
#include "users/detail.h"
#include "users/template_rows.h"

namespace users::detail {

using namespace host;

namespace {

// The template stays in the line's items: it is checked against the bound
// on template sizes before anything copies it.
struct FaceRecord {
  int64_t bio_type;
  std::string major_ver;
  std::string_view tmp;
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
    r.valid = template_field(field(flds, "VALID"), "VALID");
    r.number = 0;
    r.index = field(flds, "FID");
  } else {
    device.fv_func_on = 1;
    r.bio_type = bioVein;
    // A device that never reported its finger-vein algorithm has version 3.
    r.major_ver = device.fv_alg_ver.empty() ? "3" : device.fv_alg_ver;
    r.tmp = field(flds, "Tmp");
    r.valid = template_field(field(flds, "Valid"), "Valid");
    r.number = template_integer(field(flds, "FID"), "FID");
    r.index = field(flds, "Index");
  }
  return r;
}

}  // namespace

LineResult face_line(const gate::Module& m, Terminal& device, std::string_view kind, const TextDict& flds,
                     const Employee& emp) {
  const FaceRecord r = read_record(device, kind, flds);

  std::optional<Employee> changed;
  if (!r.tmp.empty()) {
    const TemplateRowKey key{emp.id, r.bio_type, r.number, Value(r.major_ver), "0"};
    auto new_row = [&] {
      NewTemplateRow n;
      n.bio_index = integer_field(r.index, kind == "FACE" ? "FID" : "Index");
      n.valid = integer_field(r.valid, kind == "FACE" ? "VALID" : "Valid");
      return n;
    };
    // A blank slot never overwrites a stored template.
    if (store_template_member(m.host, device.sn, key, r.index, r.tmp, !holds_blank_template(r.tmp),
                              UnreadableTemplates::refuse, new_row) != TemplateWrite::unchanged)
      changed = emp;
  }
  device.upload_time = DateTime::now();
  return {result_text("Face_", emp), changed};
}

}  // namespace users::detail
