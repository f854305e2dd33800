// The user merge: one uploaded user record compared with the employee row,
// the changed columns written by one update.
#include <fmt/format.h>

#include <cctype>
#include <vector>

#include "host/base/records.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/people/personnel.h"
#include "host/store/sql.h"
#include "users/detail.h"

namespace users {

using namespace host;

namespace {

using detail::debug_on;

// The timezone a record without TZ is given; it is compared with acc_timezone like any sent value,
// so a stored timezone that differs from it is overwritten.
constexpr std::string_view kNoTimezone = "0000000000000000";
// Shown instead of any device_password value in console lines.
constexpr std::string_view kPasswordMask = "******";

// Trims whitespace at both ends by std::isspace, e.g. "  Ann \t" becomes "Ann"; a text of blanks
// alone becomes empty.
std::string strip(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Lowercases byte by byte; used only to compare sent texts with "none" and the card placeholders
// case-insensitively.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The working values of a record, read before any rule runs.
struct Working {
  std::string name;
  std::string password;
  std::string card;
  std::string group;
  std::string timezone;
  // Stays 0 when Pri is missing or no integer, so such a record sets dev_privilege to 0.
  int64_t privilege = 0;
  int64_t verify = 0;
};

// Reads every working value before any rule runs. Passwd is required (KeyError when missing), and
// "0" there means no password. A Card that cardToNum cannot read becomes empty, which later leaves
// the stored card alone. Grp defaults to "1", TZ to kNoTimezone, and a Verify of -1 counts as 0.
Working read_working(const TextDict& flds) {
  Working w;
  if (auto* v = flds.find("Name")) w.name = strip(*v);
  w.password = detail::field(flds, "Passwd");
  if (w.password == "0") w.password.clear();
  if (auto* v = flds.find("Card")) {
    try {
      w.card = cardToNum(*v);
    } catch (const std::exception&) {
      w.card.clear();
    }
  }
  w.group = flds.get("Grp", "1");
  w.timezone = flds.get("TZ", std::string(kNoTimezone));
  if (auto* v = flds.find("Pri")) w.privilege = parse_int(*v).value_or(0);
  if (auto* v = flds.find("Verify")) {
    w.verify = parse_int(*v).value_or(0);
    if (w.verify == -1) w.verify = 0;
  }
  return w;
}

// The changed columns, in rule order, and their new values.
struct Changes {
  // names and values are parallel, one entry per changed column. sync marks a change that makes
  // this device the enrolling one and stamps update_time; group and timezone changes alone do not
  // set it.
  std::vector<std::string> names;
  std::vector<Value> values;
  bool sync = false;

  void add(std::string name, Value v) {
    names.push_back(std::move(name));
    values.push_back(std::move(v));
  }
  bool empty() const { return names.empty(); }
};

// The uploaded record for a console line, its password masked.
std::string record_text(const TextDict& flds) {
  std::string out;
  for (auto& [k, v] : flds) {
    if (!out.empty()) out += '\t';
    out += k + "=" + v;
  }
  return mask_secrets(out);
}

std::string names_text(const Changes& c) { return "[" + fmt::format("{}", fmt::join(c.names, ", ")) + "]"; }

// Same order as names_text, with each device_password value masked.
std::string values_text(const Changes& c) {
  std::string out = "[";
  for (size_t i = 0; i < c.values.size(); ++i) {
    if (i) out += ", ";
    out += c.names[i] == "device_password" ? std::string(kPasswordMask) : text(c.values[i]);
  }
  return out + "]";
}

// An empty or "0" name changes nothing, nor does one already matching the stored "first",
// "first&last" or "last first" forms. With first "Ann" and last "Lee", "Ann&Lee" is kept, while
// "Ann&Li" writes both first_name "Ann" and last_name "Li".
void merge_name(const Settings& settings, Employee& emp, const std::string& name, Changes& c) {
  if (name.empty() || name == "0") return;
  if (name == emp.first_name || name == emp.first_name + "&" + emp.last_name ||
      name == emp.last_name + " " + emp.first_name)
    return;
  if (name.find('&') != std::string::npos) {
    const auto pieces = split(name, '&');
    emp.first_name = pieces[0];
    c.add("first_name", pieces[0]);
    if (pieces.size() > 1) {
      emp.last_name = pieces[1];
      c.add("last_name", pieces[1]);
    }
  } else if (settings.has("REGION") && settings.get("REGION") == Value("japan") &&
             name.find(' ') != std::string::npos) {
    // Family name first, as Japanese devices write it.
    const auto pieces = split(name, ' ');
    emp.last_name = pieces[0];
    c.add("last_name", pieces[0]);
    emp.first_name = pieces[1];
    c.add("first_name", pieces[1]);
  } else {
    emp.first_name = name;
    c.add("first_name", name);
  }
  c.sync = true;
}

// Any sent password that differs sets sync, even when it is not written; it is written only while
// the server holds none and it is not "none" in any case.
void merge_password(Employee& emp, const Working& w, const TextDict& flds, Changes& c) {
  // A device may set a password the server lacks, never replace one.
  if (!w.password.empty() && w.password != emp.device_password) {
    c.sync = true;
    if (emp.device_password.empty() && lower(w.password) != "none") {
      emp.device_password = w.password;
      c.add("device_password", w.password);
    }
  }
  // Reads the raw Passwd, since w.password has already turned "0" into empty; the column is added
  // even when the stored password is already empty, so such a record always leads to an update.
  if (detail::field(flds, "Passwd") == "0" && (emp.device_password.empty() || emp.device_password == "0")) {
    emp.device_password = "";
    c.add("device_password", "");
  }
}

// A date of a validity text: "YYYY-MM-DD..." or "YYYYMMDD", at midnight.
DateTime validity_date(std::string_view s, bool dashed) {
  // A position past the text yields an empty piece, which fails to parse and raises ValueError, as
  // does a value outside int range.
  auto piece = [&](size_t pos, size_t len) {
    auto v = parse_int(pos < s.size() ? s.substr(pos, len) : std::string_view{});
    if (!v || *v < INT32_MIN || *v > INT32_MAX) throw ValueError(fmt::format("validity date '{}' is not a date", s));
    return static_cast<int>(*v);
  };
  // Dashed texts read year, month and day at offsets 0, 5 and 8; undashed ones at 0, 4 and 6.
  return dashed ? DateTime::make(piece(0, 4), piece(5, 2), piece(8, 2))
                : DateTime::make(piece(0, 4), piece(4, 2), piece(6, 2));
}

// Runs only when both items are sent and the Employee model has validity_start. The device
// sentinels clear both texts, so either one alone clears the whole period.
void merge_validity(const Settings& settings, const Employee& emp, const TextDict& flds, Changes& c) {
  const std::string* start_sent = flds.find("StartDatetime");
  const std::string* end_sent = flds.find("EndDatetime");
  if (!start_sent || !end_sent || !FieldIsExist<Employee>("validity_start")) return;
  std::string start = *start_sent, end = *end_sent;
  // How a device says that no validity period is set.
  if (start == "19000100" || end == "19000100" || start == "0" || end == "0") start = end = "";

  // The layout is chosen from start alone; end is parsed with the same one.
  const bool dashed = start.find('-') != std::string::npos;
  std::string stored_start, stored_end;
  if (emp.validity_start && emp.validity_end) {
    const char* format = dashed ? "%Y-%m-%d" : "%Y%m%d";
    stored_start = strftime(*emp.validity_start, format);
    stored_end = strftime(*emp.validity_end, format);
  }
  // A stored period with either end null compares as two empty texts, so a sent empty period
  // against it changes nothing.
  if (stored_start == start && stored_end == end) return;

  // Left null when the undashed texts are empty, so the update clears the stored period.
  Value new_start, new_end;
  try {
    if (dashed) {
      new_start = validity_date(start, true);
      new_end = validity_date(end, true);
    } else if (!start.empty() && !end.empty()) {
      new_start = validity_date(start, false);
      new_end = validity_date(end, false);
    }
  } catch (const std::exception& e) {
    if (debug_on(settings)) {
      skipped_record_line(fmt::format("save_user= {}", e.what()));
      skipped_record_line("data= " + record_text(flds));
    }
    // An unreadable period leaves the stored one as it is.
    return;
  }
  c.add("validity_start", new_start);
  c.add("validity_end", new_end);
  c.sync = true;
}

// Whether a verify type is forced for every user; absent or -1: not.
std::optional<int64_t> forced_verify(const Settings& settings) {
  if (!settings.has("FORCE_VERIFY_TYPE")) return std::nullopt;
  const int64_t v = to_int(settings.get("FORCE_VERIFY_TYPE"));
  if (v == -1) return std::nullopt;
  return v;
}

std::string cache_company(const Terminal& device) { return text(Value(device.company_id)); }

}  // namespace

// Builds the employee from the name and card alone, split by the same rules as the merge; an
// unreadable card leaves card_no empty.
Employee detail::sent_employee(const Settings& settings, const TextDict& flds) {
  Employee sent;
  Changes ignored;
  if (auto* v = flds.find("Name")) merge_name(settings, sent, strip(*v), ignored);
  if (auto* v = flds.find("Card")) {
    try {
      sent.card_no = cardToNum(*v);
    } catch (const std::exception&) {
    }
  }
  return sent;
}

// Applies the merge rules to emp in a fixed order, writes all changed columns with one UPDATE,
// drops both cache entries of the employee and returns the result text cut to 30 characters, with
// the employee when a row was written.
LineResult save_user(const gate::Module& m, Terminal& device, std::string_view pin, Employee& emp,
                     const TextDict& flds, bool update_card, bool upload_name) {
  const auto& settings = m.host.settings;
  auto& conn = m.host.conn();
  Working w = read_working(flds);
  // The forced type still applies only to records carrying Verify, as the test below requires.
  if (auto forced = forced_verify(settings)) w.verify = *forced;
  if (settings.debug() == 3) console_line(fmt::format("linetouser--upload_name= {}", upload_name ? "True" : "False"));

  Changes c;
  if (upload_name) merge_name(settings, emp, w.name, c);
  merge_password(emp, w, flds, c);
  if (w.privilege != emp.dev_privilege) {
    emp.dev_privilege = w.privilege;
    c.add("dev_privilege", w.privilege);
    c.sync = true;
  }
  // Only when the caller allows it; the placeholder cards "[0000000000]", "[]" and "none" never
  // replace a stored card.
  if (update_card && !w.card.empty() && w.card != emp.card_no) {
    const std::string l = lower(w.card);
    if (l != "[0000000000]" && l != "[]" && l != "none") {
      emp.card_no = w.card;
      c.add("card_no", w.card);
      c.sync = true;
    }
  }
  if (w.group != emp.acc_group) {
    emp.acc_group = w.group;
    c.add("acc_group", w.group);
  }
  if (w.timezone != emp.acc_timezone) {
    emp.acc_timezone = w.timezone;
    c.add("acc_timezone", w.timezone);
  }
  if (flds.contains("Verify") && w.verify != emp.verify_mode) {
    emp.verify_mode = w.verify;
    c.add("verify_mode", w.verify);
    c.sync = true;
  }
  merge_validity(settings, emp, flds, c);

  // The device that changed what its user says last is the user's enrolling device.
  if (!c.empty() && c.sync) {
    if (emp.enroll_sn != device.sn) {
      emp.enroll_sn = device.sn;
      c.add("enroll_sn", device.sn);
    }
    c.add("update_time", DateTime::now());
    if (settings.debug() > 2) console_line(fmt::format("save_user== {} {}", names_text(c), values_text(c)));
    emp.update_time = DateTime::now();
  }

  std::optional<Employee> changed;
  if (!c.empty()) {
    ColumnDict d;
    // whereid names the row the generated UPDATE targets; the other keys are the columns set.
    d.set("whereid", emp.id);
    for (size_t i = 0; i < c.names.size(); ++i) d.set(c.names[i], c.values[i]);
    auto [sql, params] = getSQL_update_new(Employee::meta().db_table, d);
    customSqlEx(conn, sql, params);
    changed = emp;
    if (settings.debug() > 1) console_line(fmt::format("linetoUser--customSqlEx {} {}", sql, values_text(c)));
    const std::string unit = text(settings.get("UNIT"));
    // These keys are removed so the next lookup by PIN or by id reads the updated row; in the
    // multi-company edition the PIN key also carries the device's company.
    std::string pin_key = unit + "_vantic_emp_PIN_" + std::string(pin);
    if (settings.has("CLOUD_VERSION")) pin_key += "_company_" + cache_company(device);
    m.host.cache().erase(pin_key);
    m.host.cache().erase(unit + "_vantic_emp_" + std::to_string(emp.id));
  }

  std::string shown = emp.display();
  // The employee is looked up again so the result text shows the row as the multi-company host
  // holds it, or "None" when the lookup finds nobody.
  if (flds.contains("StartDatetime") && settings.has("CLOUD_VERSION")) {
    // The multi-company host may have adjusted the employee from the period.
    ObjByPinArgs args{.terminal = &device, .company_id = device.company_id};
    const Employee sent = detail::sent_employee(settings, flds);
    if (kObjByPinTakesUploadName) args.employeeofdevice = &sent;
    auto again = objByPIN(m.host, pin, args);
    shown = again ? again->display() : "None";
  }

  device.upload_time = DateTime::now();
  return {cut_chars("Employee Info_" + shown, 30), changed};
}

}  // namespace users
