// One line of an operation-log table upload: which record it is, whether
// the device and the PIN may deliver it, whose it is, and where it goes.
#include <fmt/format.h>

#include <variant>

#include "attendance/attendance.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/people/personnel.h"
#include "users/detail.h"

namespace users {

using namespace host;

namespace detail {

bool debug_on(const Settings& settings) { return truth(settings.get("DEBUG", Value(0))); }

std::string result_text(std::string_view prefix, const Employee& emp) {
  return cut_chars(std::string(prefix) + emp.display(), 30);
}

const std::string& field(const TextDict& flds, std::string_view key) {
  if (auto* v = flds.find(key)) return *v;
  throw KeyError(std::string(key));
}

}  // namespace detail

namespace {

using detail::debug_on;

// The items of a user-table line. Unlike the shared record reader, every
// "Pin" inside a key reads as "PIN" ("Pin" -> "PIN", "CardPin" -> "CardPIN").
// Text from devices never carries NUL bytes: they are dropped from every
// value but the PIN, where formatPIN refuses them (the line answers
// "formatPin" rather than naming another person).
TextDict user_fields(std::string_view rest) {
  TextDict flds;
  size_t start = 0;
  while (true) {
    const size_t tab = rest.find('\t', start);
    const std::string_view item =
        rest.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (const size_t eq = item.find('='); eq != std::string_view::npos) {
      std::string key(item.substr(0, eq));
      for (size_t p = key.find("Pin"); p != std::string::npos; p = key.find("Pin", p + 3)) key.replace(p, 3, "PIN");
      std::string value(item.substr(eq + 1));
      if (key != "PIN") std::erase(value, '\0');
      flds.set(key, std::move(value));
    }
    if (tab == std::string_view::npos) return flds;
    start = tab + 1;
  }
}

// The PIN step: the formatted PIN, or the early answer ("formatPin" when
// any part of the step fails, "DISABLED-<PIN as sent>").
std::variant<std::string, LineResult> screen_pin(const gate::Module& m, const TextDict& flds) {
  try {
    const std::string& sent = detail::field(flds, "PIN");
    std::string pin = formatPIN(sent);
    const Value& disabled = m.host.settings.get("DISABLED_PINS");
    if (!disabled.is_list()) throw ValueError("DISABLED_PINS is not a list");
    for (const Value& v : disabled.as_list())
      if (text(v) == pin) return LineResult{"DISABLED-" + sent, std::nullopt};
    return pin;
  } catch (const std::exception&) {
    return LineResult{"formatPin", std::nullopt};
  }
}

std::optional<Employee> find_employee(const gate::Module& m, Terminal& device, std::string_view kind,
                                      std::string_view pin, const TextDict& flds, bool new_record,
                                      bool upload_card, bool upload_name) {
  if (!m.host.settings.has("CLOUD_VERSION"))
    return attendance::getEmployee(m, pin, new_record ? &device : nullptr);
  if (!new_record) return attendance::getEmployee(m, pin, nullptr, device.company_id);
  // Only a user record may create its employee, taking its name and card.
  if (kind == "USER") {
    const Employee sent = detail::sent_employee(m.host.settings, flds);
    return attendance::getEmployee(m, pin, &device, device.company_id, &sent, upload_name, upload_card);
  }
  return attendance::getEmployee(m, pin, nullptr, device.company_id, nullptr, upload_name, upload_card);
}

}  // namespace

std::string emp_invalid_file(const Terminal& device) {
  return "emp_invalid_" + device.sn + "_" + strftime(DateTime::now(), "%Y%m") + ".txt";
}

LineResult lineToUser(const gate::Module& m, Terminal& device, std::string_view line, bool new_record,
                      bool upload_card, bool upload_name) {
  const auto& settings = m.host.settings;
  const size_t blank = line.find(' ');
  const std::string_view kind = line.substr(0, blank);
  auto rest = [&] {
    if (blank == std::string_view::npos) throw ValueError("record line without blank: " + mask_secrets(line));
    return line.substr(blank + 1);
  };

  if (kind == "OPLOG") return {lineToOpLog(m, device, rest()), std::nullopt};

  if (!device.area_id) {
    skipped_record_line(device.sn + " device.area is None");
    return {};
  }
  if (device.area_is_default.value_or(false)) {
    skipped_record_line(device.sn + " device.area.is_default");
    return {};
  }

  const TextDict flds = user_fields(rest());
  auto screened = screen_pin(m, flds);
  if (auto* early = std::get_if<LineResult>(&screened)) return std::move(*early);
  const std::string& pin = std::get<std::string>(screened);

  if (kind == "USERPIC") return detail::userpic_line(m, device, flds);

  auto emp = find_employee(m, device, kind, pin, flds, new_record, upload_card, upload_name);
  if (!emp) {
    if (debug_on(settings)) skipped_record_line("linetouser--not emp= None");
    m.host.files.tempFile(emp_invalid_file(device), pin);
    return {fmt::format("user_{}_not_exist", pin), std::nullopt};
  }

  if (kind == "USER") {
    auto [text, changed] = save_user(m, device, pin, *emp, flds, upload_card, upload_name);
    return {std::move(text), changed ? std::move(emp) : std::nullopt};
  }
  if (kind == "FP") return detail::fingerprint_line(m, device, flds, *emp);
  if (kind == "FACE" || kind == "FVEIN") return detail::face_line(m, device, kind, flds, *emp);
  if (kind == "BIODATA") return detail::biodata_line(m, device, flds, *emp, new_record);
  if (kind == "BIOPHOTO") return detail::biophoto_line(m, device, flds, *emp);
  return {"UNKNOWN", std::nullopt};
}

}  // namespace users
