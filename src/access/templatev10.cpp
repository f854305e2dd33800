// The "templatev10" and "fvtemplate" tables: fingerprint templates (one per
// finger, algorithm 10) and finger-vein templates (several per finger, by
// index, in one row per finger and version).
#include "access/detail.h"
#include "host/base/constants.h"
#include "host/host.h"
#include "users/template_rows.h"

namespace access_control::detail {

using namespace host;

namespace {

// The records of a template table whose person is found, with their items.
template <class F>
void for_each_person_record(TableUpload& u, F&& store) {
  for_each_record(u, [&](std::string_view record) {
    const TextDict flds = read_record(record);
    const auto emp = person_of(u, field(flds, "pin"));
    if (emp) store(flds, *emp);
  });
}

}  // namespace

void templatev10_table(TableUpload& u) {
  u.device.fp_alg_ver = "10";
  if (!may_change_people(u)) return;
  for_each_person_record(u, [&](const TextDict& flds, const Employee& emp) {
    const std::string& tmp = field(flds, "template");
    const std::string& finger_text = field(flds, "fingerid");
    if (!tmp.empty()) {
      const int64_t finger = users::template_integer(finger_text, "fingerid");
      // Minor version 0, the one this table's rows are made of: a biodata
      // fingerprint row of another version is no row of this table.
      const users::TemplateRowKey key{emp.id, bioFinger, finger, Value(int64_t{10}), "0"};
      users::store_template(u.m.host, u.device.sn, key, tmp, users::NewTemplateRow{}, std::to_string(finger));
    }
    u.device.upload_time = DateTime::now();
  });
}

void fvtemplate_table(TableUpload& u) {
  // Push panels of product type 5 send finger-vein tables the server does not keep.
  if (u.device.product_type == 5) return;
  const std::string version = u.device.option("FvVersion", "3");
  if (!may_change_people(u)) return;
  users::MemberBatch batch(u.m.host, u.device.sn, users::UnreadableTemplates::refuse);
  for_each_record(u, [&](std::string_view record, size_t number) {
    const TextDict flds = read_record(record);
    const auto emp = person_of(u, field(flds, "pin"));
    if (!emp) return;
    const std::string& tmp = field(flds, "template");
    const int64_t finger = users::template_integer(field(flds, "fingerid"), "fingerid");
    const std::string& index = field(flds, "index");
    if (tmp.empty()) return;
    // This table's rows have an empty minor version; rows of other versions
    // (a biodata upload's) are not its own.
    const users::TemplateRowKey key{emp->id, bioVein, finger, Value(version), ""};
    batch.add(number, key, index, tmp, users::NewTemplateRow{});
  });
  store_members(u, batch);
}

}  // namespace access_control::detail
