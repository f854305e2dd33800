// The "user" and "extuser" tables: the people a panel knows, merged into
// the employee rows, and the given and family names of known employees.
#include <fmt/format.h>

#include "access/detail.h"
#include "host/devices/devices.h"
#include "host/host.h"
#include "host/net/console.h"
#include "users/users.h"

namespace access_control::detail {

using namespace host;

namespace {

// Ends a user upload with the answer "formatPin".
struct UnformattablePin {};

std::optional<int64_t> comm_company(const TableUpload& u) {
  return u.m.cloud_version ? u.device.company_id : std::nullopt;
}

// The record in the user merge's field names.
TextDict merge_fields(const std::string& pin, const TextDict& flds) {
  TextDict d;
  d.set("PIN", pin);
  d.set("Name", field(flds, "name"));
  d.set("Passwd", field(flds, "password"));
  d.set("Card", field(flds, "cardno"));
  d.set("Grp", field(flds, "group"));
  d.set("Pri", field(flds, "privilege"));
  d.set("Verify", field(flds, "verify"));
  d.set("TZ", "1");
  return d;
}

// A record the merge refuses goes on to the record loop, which skips it
// whole: the person its lookup created goes with it.
void merge(TableUpload& u, const std::string& pin, std::optional<Employee>& emp, const TextDict& flds,
           bool update_card) {
  if (!emp) {
    skipped_record_line(fmt::format("saveAccData= employee {} is missing", pin));
    return;
  }
  users::save_user(u.m, u.device, pin, *emp, flds, update_card);
}

}  // namespace

void user_table(TableUpload& u) {
  const bool update_card = truth(get_comm_setting(u.m.host, "enable_card_upload", Value(1), comm_company(u)));
  if (!may_change_people(u)) return;
  try {
    for_each_record(u, [&](std::string_view record) {
      const TextDict flds = read_record(record);
      const std::string& sent = field(flds, "pin");
      std::string pin;
      try {
        pin = allowed_pin(u, sent);
      } catch (const RecordRefused&) {
        throw;
      } catch (const Error&) {
        throw UnformattablePin{};
      }
      std::optional<Employee> emp = upload_employee(u, pin, u.new_record);
      const TextDict merged = merge_fields(pin, flds);
      merge(u, pin, emp, merged, update_card);
    });
  } catch (const UnformattablePin&) {
    u.answer = "formatPin";
  }
}

void extuser_table(TableUpload& u) {
  if (!truth(get_comm_setting(u.m.host, "enable_name_upload", Value(1), comm_company(u)))) return;
  if (!may_change_people(u)) return;
  auto employees = objects<Employee>(u.m.host.conn());
  for_each_record(u, [&](std::string_view record) {
    const TextDict flds = read_record(record);
    // Employee numbers are stored formatted.
    const std::string pin = allowed_pin(u, field(flds, "pin"));
    const Where same_person{{"emp_code", Value(pin)}, {"company_id", u.device.company_id ? Value(*u.device.company_id) : Value()}};
    const auto first = employees.first(same_person);
    if (!first) return;
    const std::string& first_name = field(flds, "firstname");
    const std::string& last_name = field(flds, "lastname");
    host::ColumnDict changed;
    if (!first_name.empty() && first_name != first->first_name) changed.set("first_name", Value(first_name));
    if (!last_name.empty() && last_name != first->last_name) changed.set("last_name", Value(last_name));
    if (!changed.empty()) employees.update(same_person, changed);
  });
}

}  // namespace access_control::detail
