// The employee a PIN denotes.
#include <unordered_set>

#include "attendance/attendance.h"
#include "attendance/detail.h"
#include "host/base/errors.h"
#include "host/base/records.h"
#include "host/host.h"
#include "host/people/personnel.h"

namespace attendance {

// The PIN is formatted before anything else, so a PIN formatPIN refuses throws before the host is
// asked; the company and the device's user record reach objByPIN only with CLOUD_VERSION set.
std::optional<host::Employee> getEmployee(const gate::Module& m, std::string_view pin, const host::Terminal* Device,
                                          std::optional<int64_t> company_id, const host::Employee* employee,
                                          bool upload_name, bool update_card) {
  const std::string formatted = host::formatPIN(pin);
  host::ObjByPinArgs to_host;
  to_host.terminal = Device;
  if (m.host.settings.has("CLOUD_VERSION")) {
    to_host.company_id = company_id;
    if (host::kObjByPinTakesUploadName) {
      to_host.employeeofdevice = employee;
      to_host.upload_name = upload_name;
      to_host.update_card = update_card;
    }
  }
  return host::objByPIN(m.host, formatted, to_host);
}

void detail::prefetch_employees(const gate::Module& m, const host::Terminal& device, std::string_view rawData,
                                UploadMemo& memo) {
  std::vector<std::string> sent, formatted;
  std::unordered_set<std::string_view> seen;
  for (const std::string_view line : host::body_lines(rawData)) {
    const std::string_view pin = line.substr(0, line.find('\t'));
    // Empty PINs, "0" and repeats are skipped; seen holds views into rawData, so no PIN is copied
    // twice.
    if (pin.empty() || pin == "0" || !seen.insert(pin).second) continue;
    try {
      // A PIN formatPIN refuses stays out of the batch, and its line reports it when read.
      formatted.push_back(host::formatPIN(pin));
    } catch (const host::ValueError&) {
      continue;
    }
    sent.emplace_back(pin);
  }
  if (sent.empty()) return;
  // As getEmployee asks: the device's company in the multi-company edition, no device.
  std::optional<int64_t> company;
  if (m.host.settings.has("CLOUD_VERSION")) company = device.company_id;
  // One lookup serves every PIN, without a device, so it never creates employees.
  const auto found = host::objByPINs(m.host, formatted, company);
  // sent and formatted grow together, so index i pairs a PIN as sent with its formatted form; PINs
  // not found are kept as none, sparing their lines a second lookup.
  for (size_t i = 0; i < sent.size(); ++i) {
    auto it = found.find(formatted[i]);
    memo.employees.emplace(sent[i], it == found.end() ? std::nullopt : std::optional<host::Employee>(it->second));
  }
}

}  // namespace attendance
