// The "facev7" table: face templates of algorithm 7, one row per person
// holding a JSON object from face index to template.
#include "access/detail.h"
#include "host/base/constants.h"
#include "host/host.h"
#include "users/template_rows.h"

namespace access_control::detail {

using namespace host;

void facev7_table(TableUpload& u) {
  u.answer = "OK";
  if (!may_change_people(u)) return;
  // The members are merged into each person's row once the body is read.
  users::MemberBatch batch(u.m.host, u.device.sn, users::UnreadableTemplates::refuse);
  for_each_record(u, [&](std::string_view record, size_t number) {
    const TextDict flds = read_record(record);
    const std::string& tmp = field(flds, "face");
    const std::string& valid = field(flds, "valid");
    const std::string& index = field(flds, "faceid");
    const auto emp = person_of(u, field(flds, "pin"));
    if (!emp) return;
    if (!tmp.empty()) {
      // Template number 0 of minor version 0 only: the person's other face
      // rows (other numbers, or versions a biodata upload made) stay as they are.
      const users::TemplateRowKey key{emp->id, bioFace, 0, Value(int64_t{7}), "0"};
      users::NewTemplateRow n;
      n.bio_index = users::template_integer(index, "faceid");
      n.valid = users::template_integer(valid, "valid");
      batch.add(number, key, index, tmp, n);
    }
    // The panel's face flags come from a record taken, never a refused one.
    u.device.face_func_on = 1;
    u.device.face_alg_ver = "7";
    u.device.upload_time = DateTime::now();
  });
  store_members(u, batch);
}

}  // namespace access_control::detail
