// "BIODATA" lines: the unified biometric record, which names its own type,
// template number and algorithm versions. Multi-template types go into a
// JSON-object row, fingerprints into a plain row, other types nowhere.
#include <fmt/format.h>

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
struct BioRecord {
  std::string_view tmp;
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

BioRecord read_record(const TextDict& flds) {
  BioRecord r;
  r.tmp = field(flds, "Tmp");
  r.number_text = field(flds, "No");
  r.number = template_integer(r.number_text, "No");
  r.valid = template_integer(field(flds, "Valid"), "Valid");
  r.major_ver = field(flds, "MajorVer");
  r.minor_ver = field(flds, "MinorVer");
  r.type = template_integer(field(flds, "Type"), "Type");
  // A record without index holds the template of index "0".
  r.index = flds.get("Index", "0");
  r.duress = optional_template_integer(flds, "Duress");
  r.format = optional_template_integer(flds, "format");
  return r;
}

}  // namespace

LineResult biodata_line(const gate::Module& m, Terminal& device, const TextDict& flds, const Employee& emp,
                        bool new_record) {
  const BioRecord r = read_record(flds);
  const bool multi = is_multi_template_type(r.type);

  std::optional<Employee> changed;
  if (!r.tmp.empty() && (multi || r.type == bioFinger)) {
    const TemplateRowKey key{emp.id, r.type, r.number, Value(r.major_ver), r.minor_ver};
    NewTemplateRow n;
    n.bio_format = r.format;
    n.duress = r.duress;
    n.valid = r.valid;
    // A visible-light face stored without the right to create people
    // carries no update time.
    if (r.type == bioFaceVL && !new_record) n.update_time = Value();
    TemplateWrite write;
    if (multi) {
      // Without the right to create people, a stored biometric stays as it is.
      write = store_template_member(m.host, device.sn, key, r.index, r.tmp, new_record,
                                    UnreadableTemplates::start_afresh, [&] { return n; });
      if (write != TemplateWrite::inserted && r.type == bioFace) device.face_func_on = 1;
    } else {
      write = store_template(m.host, device.sn, key, r.tmp, n, r.number_text);
    }
    if (write != TemplateWrite::unchanged) changed = emp;
  }

  const auto name = bio_type_name(r.type);
  std::string text = fmt::format("[BioData]{}_{}", name ? *name : std::string_view("UNKNOWN"), emp.display());
  return {cut_chars(text, 30), changed};
}

}  // namespace users::detail
