// The "biodata" table: templates of every biometric kind in one layout.
// Multi-template kinds go into a JSON-object row per template number and
// version, fingerprints into a plain row, other kinds nowhere.
#include "access/detail.h"
#include "host/base/constants.h"
#include "host/host.h"
#include "host/people/templates.h"
#include "users/template_rows.h"

namespace access_control::detail {

using namespace host;

void biodata_table(TableUpload& u) {
  if (!may_change_people(u)) return;
  // Multi-template members are merged into their rows once the body is read.
  users::MemberBatch batch(u.m.host, u.device.sn, users::UnreadableTemplates::refuse);
  for_each_record(u, [&](std::string_view record, size_t number) {
    const TextDict flds = read_record(record);
    const auto emp = person_of(u, field(flds, "pin"));
    const std::string& tmp = field(flds, "tmp");
    const int64_t template_number = users::template_integer(field(flds, "no"), "no");
    const int64_t valid = users::template_integer(field(flds, "valid"), "valid");
    const std::string& major_ver = field(flds, "majorver");
    const std::string& minor_ver = field(flds, "minorver");
    const int64_t type = users::template_integer(field(flds, "type"), "type");
    const std::string& index = field(flds, "index");
    users::NewTemplateRow n;
    n.duress = users::optional_template_integer(flds, "Duress");
    n.bio_format = users::optional_template_integer(flds, "format");
    n.valid = valid;
    if (!emp || tmp.empty()) return;

    const users::TemplateRowKey key{emp->id, type, template_number, Value(major_ver), minor_ver};
    if (is_multi_template_type(type)) {
      batch.add(number, key, index, tmp, n);
    } else if (type == bioFinger) {
      users::store_template(u.m.host, u.device.sn, key, tmp, n, std::to_string(template_number));
    }
  });
  store_members(u, batch, [&](const users::TemplateRowKey& key) {
    if (key.bio_type != bioFace) return;
    u.device.face_alg_ver = "9";
    u.device.face_func_on = 1;
  });
}

}  // namespace access_control::detail
