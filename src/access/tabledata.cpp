// An access-control table upload: which table, the branch that stores it,
// and the answer the panel expects ("<table>=<count>").
#include <fmt/format.h>

#include "access/access.h"
#include "access/detail.h"
#include "attendance/attendance.h"
#include "host/base/records.h"
#include "host/base/text.h"
#include "host/devices/devices.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/people/personnel.h"

namespace access_control {

using namespace host;

namespace detail {

// Reports a record that for_each_record or the member batch refused: the table name loses control
// characters, and mask_secrets runs over the whole line before printing.
void skipped(const TableUpload& u, size_t number, std::string_view reason) {
  skipped_record_line(mask_secrets(fmt::format("saveAccTableData {} record {} skipped: {}", strip_control_chars(u.table), number, reason)));
}

host::Connection& conn_of(const TableUpload& u) { return u.m.host.conn(); }

void store_members(const TableUpload& u, users::MemberBatch& batch,
                   const std::function<void(const users::TemplateRowKey&)>& stored_row_found) {
  // One pacing object lasts for the whole flush, so writing members gives the writer back between
  // rows. Each refused member is reported under its record number.
  host::WriterPacing pacing(conn_of(u));
  batch.flush([&](size_t number, std::string_view reason) { skipped(u, number, reason); },
              [&] { pacing.before_write(); }, stored_row_found);
}

std::string_view after_blank(std::string_view record) {
  const size_t blank = record.find(' ');
  // RecordRefused is a ValueError, so for_each_record skips only this record, not the upload.
  if (blank == std::string_view::npos) throw RecordRefused("record without blank");
  return record.substr(blank + 1);
}

// Text from devices never carries NUL bytes: they are dropped from every
// value but the PIN, where formatPIN refuses them (a PIN must not quietly
// name another person).
TextDict read_record(std::string_view record) {
  TextDict flds = lineToDict(after_blank(record));
  for (auto& [key, value] : flds)
    if (key != "pin") std::erase(value, '\0');
  return flds;
}

const std::string& field(const TextDict& flds, std::string_view key) {
  // The reference points into `flds` and lives only as long as that dictionary.
  if (auto* v = flds.find(key)) return *v;
  throw KeyError(fmt::format("missing field '{}'", key));
}

bool may_change_people(const TableUpload& u) {
  // Without an area, or in the default area, nothing may change. With enable_registration on, only
  // registration devices pass: is_registration false gives false. The setting is read per company
  // only in the cloud edition.
  if (!u.device.area_id || u.device.area_is_default.value_or(false)) return false;
  const Value registration = get_comm_setting(u.m.host, "enable_registration", Value(),
                                              u.m.cloud_version ? u.device.company_id : std::nullopt);
  return !truth(registration) || u.device.is_registration;
}

std::string allowed_pin(const TableUpload& u, std::string_view pin) {
  // The PIN is formatted first, so DISABLED_PINS entries are compared with the formatted text, not
  // with the raw PIN.
  std::string formatted = formatPIN(pin);
  const Value& disabled = u.m.host.settings.get("DISABLED_PINS");
  // KeyError counts as a refused record in for_each_record, so a malformed setting skips each
  // record instead of ending the upload.
  if (!disabled.is_list()) throw KeyError("DISABLED_PINS is not a list");
  for (const Value& v : disabled.as_list())
    if (text(v) == formatted) throw RecordRefused("disabled PIN " + formatted);
  return formatted;
}

std::optional<Employee> upload_employee(const TableUpload& u, std::string_view pin, bool may_create) {
  // Handing over the device is what lets getEmployee create the employee; nullptr keeps it a plain
  // lookup.
  return attendance::getEmployee(u.m, pin, may_create ? &u.device : nullptr,
                                 u.m.cloud_version ? u.device.company_id : std::nullopt);
}

std::optional<Employee> person_of(const TableUpload& u, std::string_view pin) {
  return upload_employee(u, allowed_pin(u, pin), u.new_record);
}

}  // namespace detail

namespace {

using detail::TableUpload;

int64_t count_param(const Request& request) {
  const auto count = request.param("count");
  // A missing count reads as 0. A non-integer count throws ValueError out of saveAccTableData
  // before any branch runs.
  return count ? integer_field(*count, "count") : 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

using Branch = void (*)(TableUpload&);

// Table names compare exactly, except the error log's.
Branch branch_of(const std::string& table) {
  static const std::pair<std::string_view, Branch> kBranches[] = {
      {"user", detail::user_table},
      {"extuser", detail::extuser_table},
      {"transaction", detail::transaction_table},
      {"templatev10", detail::templatev10_table},
      {"fvtemplate", detail::fvtemplate_table},
      {"facev7", detail::facev7_table},
      {"userpic", detail::userpic_table},
      {"biophoto", detail::biophoto_table},
      {"ATTPHOTO", detail::attphoto_table},
  };
  for (auto& [name, branch] : kBranches)
    if (table == name) return branch;
  // This is checked after the exact list, so "ErrorLog" or "ERRORLOG" reaches errorlog_table.
  if (lower(table) == "errorlog") return detail::errorlog_table;
  if (table == "biodata") return detail::biodata_table;
  return nullptr;
}

}  // namespace

std::string saveAccTableData(const gate::Module& m, const Request& request, Terminal& device) {
  // Branches read the body only after device_text. new_record starts false and is set from the
  // setting below.
  TableUpload u{m, request, device, request.get("tablename"), device_text(device, request.body), false, ""};
  const int64_t count = count_param(request);
  u.new_record = truth(get_comm_setting(m.host, "enable_employee_upload", Value(0),
                                        m.cloud_version ? device.company_id : std::nullopt));
  // The body is logged only at debug level 1, masked.
  if (m.host.settings.debug() == 1)
    console_line(fmt::format("saveAccTableData {}: {}", strip_control_chars(u.table), mask_secrets(u.body)));
  // This is the default answer: tablename "user" with count=12 answers "user=12". The facev7 and
  // errorlog branches replace it with "OK".
  u.answer = fmt::format("{}={}", strip_control_chars(u.table), count);

  const Branch branch = branch_of(u.table);
  // An unknown table stores nothing but still gets the name-and-count answer.
  if (!branch) return u.answer;
  try {
    branch(u);
  } catch (const Error& e) {
    // The server failed, not the record: the panel must send the table again.
    console_line(fmt::format("saveAccTableData {} from {} ended: {}", strip_control_chars(u.table), device.sn, e.what()));
    // The exception is rethrown after the console line, so the request fails. Rows committed
    // before it stay.
    throw;
  }
  return u.answer;
}

}  // namespace access_control
