#include "host/people/personnel.h"

#include "host/base/errors.h"
#include "host/base/text.h"
#include "host/host.h"
#include "host/store/sql.h"

namespace host {

std::string formatPIN(std::string_view pin) {
  while (!pin.empty() && pin.front() == ' ') pin.remove_prefix(1);
  while (!pin.empty() && pin.back() == ' ') pin.remove_suffix(1);
  if (pin.empty()) throw ValueError("empty PIN");
  if (char_count(pin) > kMaxPinLength)
    throw ValueError("PIN longer than " + std::to_string(kMaxPinLength) + " characters");
  // A PIN ends up in file names, cache keys and device lines.
  if (has_control_chars(pin)) throw ValueError("control character in PIN");
  return std::string(pin);
}

namespace {

Employee create_for_device(Host& host, std::string_view pin, const ObjByPinArgs& args) {
  const Terminal& device = *args.terminal;
  Employee emp;
  emp.emp_code = std::string(pin);
  emp.company_id = device.company_id;
  if (const Employee* sent = args.employeeofdevice) {
    if (args.upload_name) {
      emp.first_name = sent->first_name;
      emp.last_name = sent->last_name;
    }
    if (args.update_card) emp.card_no = sent->card_no;
  }
  emp.create_time = emp.update_time = DateTime::now();
  auto& conn = host.conn();
  // The person goes with the record it is created for: refused, it takes the person along.
  conn.open_record();
  auto employees = objects<Employee>(conn);
  try {
    employees.insert(emp);
  } catch (const DatabaseError& e) {
    if (!isDBDuplicate(e.what())) throw;
    // A concurrent upload of the same device created it first.
    emp = employees.get({{"emp_code", emp.emp_code}, {"company_id", emp.company_id}});
  }
  if (device.area_id) add_employee_area(conn, emp.id, *device.area_id);
  return emp;
}

// The employees of the PIN condition; in the multi-company edition of the company too.
Where pin_where(const Host& host, Cond pins, std::optional<int64_t> company_id) {
  Where where{std::move(pins)};
  if (host.settings.has("CLOUD_VERSION")) where.push_back({"company_id", Value(company_id)});
  return where;
}

}  // namespace

std::optional<Employee> objByPIN(Host& host, std::string_view pin, const ObjByPinArgs& args) {
  auto where = pin_where(host, {"emp_code", std::string(pin)}, args.company_id);
  if (auto emp = objects<Employee>(host.conn()).first(where)) return emp;
  if (!args.terminal) return std::nullopt;
  return create_for_device(host, pin, args);
}

std::unordered_map<std::string, Employee> objByPINs(Host& host, const std::vector<std::string>& pins,
                                                    std::optional<int64_t> company_id) {
  std::unordered_map<std::string, Employee> out;
  auto employees = objects<Employee>(host.conn());
  for_each_piece(pins, [&](List piece) {
    // Ascending ids: the first row of a PIN is the one objByPIN takes.
    for (auto& emp : employees.filter(pin_where(host, {"emp_code__in", std::move(piece)}, company_id), "id"))
      out.try_emplace(emp.emp_code, std::move(emp));
  });
  return out;
}

}  // namespace host
