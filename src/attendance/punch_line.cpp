// One attendance line: PIN, time[,longitude,latitude], state, verify type,
// work code, reserved, reserved, mask flag, temperature, ..., check value.
#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "attendance/attendance.h"
#include "attendance/detail.h"
#include "host/base/constants.h"
#include "host/base/errors.h"
#include "host/base/records.h"
#include "host/devices/devview.h"
#include "host/host.h"
#include "host/net/console.h"

namespace attendance {

using namespace host;

namespace detail {

// Tracing of skipped records is on only when the DEBUG setting is truthy; an unset DEBUG counts as
// 0.
bool debug_on(const Settings& settings) { return truth(settings.get("DEBUG", Value(0))); }

// Writes a timestamped trace for the test PIN to a temp file named after the device's serial. The
// stage tag ("000 ", "111 ", "222 " and so on) shows how far the line got.
void test_pin_trace(const gate::Module& m, const Terminal& device, std::string_view stage,
                    std::string_view subject) {
  m.host.files.tempFile(fmt::format("abc_{}.txt", device.sn),
                        fmt::format("{} {}{}", strftime(DateTime::now()), stage, subject));
}

}  // namespace detail

namespace {

using detail::debug_on;

// Text a device sends for "no position".
constexpr std::string_view kNoPosition = "-2.00000";

// Cuts a fixed-width field out of the punch time. A position past the end gives an empty piece. A
// piece that does not parse as an integer within 32-bit range throws ValueError naming the field.
int time_piece(std::string_view text, size_t pos, size_t len, const char* name) {
  std::string_view piece = pos < text.size() ? text.substr(pos, len) : std::string_view{};
  auto v = parse_int(piece);
  if (!v || *v < INT32_MIN || *v > INT32_MAX)
    throw ValueError(fmt::format("punch time {} '{}' is not a number", name, piece));
  return static_cast<int>(*v);
}

// Devices write "no position" as the number -2 in various forms ("-2",
// "-2.00000", "-02.00 "); a real longitude near it (-2.001) is a position.
bool is_no_position(std::string_view longitude) {
  // Compares the parsed number exactly, so "-2", "-2.00000" and "-02.00 " all mean no position,
  // while "-2.001" or unparsable text does not.
  const auto number = parse_decimal(longitude);
  return number && *number == -2.0;
}

// IGNORE_LOG, a number of days, in seconds; 0 when unset.
int64_t ignore_log_seconds(const Settings& settings) {
  // A fractional value is rounded to whole seconds, so 0.5 days gives 43200. A whole value is
  // multiplied, so 2 gives 172800.
  const Value days = settings.get("IGNORE_LOG", Value(0));
  if (days.is_double()) return std::llround(days.as_double() * 86400);
  return to_int(days) * 86400;
}

// Uses the area name cached in the memo when present and fills it on first use. With no area it
// throws, and line_to_log does not catch this, so the line fails.
std::string area_name_of(const Terminal& device, Connection& conn, detail::UploadMemo* memo) {
  if (memo && memo->area_name) return *memo->area_name;
  if (!device.area_id) throw ObjectDoesNotExist("device " + device.sn + " has no area");
  std::string name = objects<Area>(conn).get({{"id", *device.area_id}}).area_name;
  if (memo) memo->area_name = name;
  return name;
}

// An upload-log row of a punch's lookup: kept in the memo for the upload to
// write, else written at once.
void lookup_log(const gate::Module& m, const Terminal& device, std::string content, detail::UploadMemo* memo) {
  // With a memo, the row waits for store_lines to write it after the piece is read. Without one,
  // it is written at once.
  if (memo)
    memo->lookup_logs.push_back(std::move(content));
  else
    saveDevLog(m, device.id, 1, 1, content, "Transaction");
}

std::optional<Employee> find_employee(const gate::Module& m, const Terminal& device, std::string_view pin,
                                      detail::UploadMemo* memo) {
  // Misses are cached too: a PIN that is not found is emplaced as nullopt, so each PIN hits the
  // database at most once per memo.
  if (memo)
    if (auto it = memo->employees.find(std::string(pin)); it != memo->employees.end()) return it->second;
  // No device: a punch never creates an employee.
  std::optional<Employee> emp = m.host.settings.has("CLOUD_VERSION") ? getEmployee(m, pin, nullptr, device.company_id)
                                                                     : getEmployee(m, pin);
  if (memo) memo->employees.emplace(pin, emp);
  return emp;
}

// The person of a punch, as far as the lookup got.
struct Person {
  // Starts as the PIN as sent; after a lookup it becomes the employee's code.
  std::string emp_code;
  // Stays empty when the lookup fails or the employee has status 100; line_to_log stores it as the
  // punch's emp_id.
  std::optional<int64_t> emp_id;
  std::optional<Employee> emp;
};

void look_up(const gate::Module& m, const Terminal& device, std::string_view pin, const DateTime& punch_time,
             bool test_pin, detail::UploadMemo* memo, Person& person) {
  // Throws ObjectDoesNotExist after logging a missing PIN. The caller catches it and keeps the
  // punch under the raw PIN.
  person.emp = find_employee(m, device, pin, memo);
  if (!person.emp) {
    if (debug_on(m.host.settings)) skipped_record_line(fmt::format("PIN {} is not in DB", mask_secrets(pin)));
    std::string content = fmt::format("Pin={} not found in db,punch time={}", pin, strftime(punch_time));
    if (test_pin) detail::test_pin_trace(m, device, "222 ", content);
    lookup_log(m, device, std::move(content), memo);
    throw ObjectDoesNotExist(fmt::format("Pin={} not found", pin));
  }
  if (test_pin) detail::test_pin_trace(m, device, "333 ", std::to_string(person.emp->id));
  person.emp_code = person.emp->emp_code;
  person.emp_id = person.emp->id;
  // Status 100 (the host's own meaning): the punch keeps the PIN as sent and
  // names no employee row.
  if (person.emp->status == 100 && pin != person.emp->emp_code) {
    person.emp_id.reset();
    person.emp_code = std::string(pin);
  }
}

}  // namespace

// Empty when the device has no company. Otherwise the id's digits with any '-' removed, so -5
// gives "5".
std::string company_text(const Terminal& device) {
  if (!device.company_id) return "";
  std::string out = std::to_string(*device.company_id);
  std::erase(out, '-');
  return out;
}

DateTime read_punch_time(std::string_view text) {
  // Reads the "YYYY-MM-DD hh:mm:ss" layout by fixed offsets 0, 5, 8, 11, 14 and 17. The separator
  // characters are never checked.
  return DateTime::make(time_piece(text, 0, 4, "year"), time_piece(text, 5, 2, "month"),
                        time_piece(text, 8, 2, "day"), time_piece(text, 11, 2, "hour"),
                        time_piece(text, 14, 2, "minute"), time_piece(text, 17, 2, "second"));
}

Value normalState(Value state) { return state; }

// Takes an int, a bool (1 or 0) or numeric text. Anything unreadable or at least 201 becomes 1, so
// "15" gives 15 and "250" or "abc" gives 1.
int64_t normalVerify(const Value& state) {
  std::optional<int64_t> v;
  if (state.is_int()) v = state.as_int();
  else if (state.is_bool()) v = state.as_bool() ? 1 : 0;
  else if (state.is_text()) v = parse_int(state.as_text());
  if (!v || *v >= 201) return 1;
  return *v;
}

std::optional<ColumnDict> lineToLog(const gate::Module& m, const Terminal& device, std::string_view line,
                                    bool /*new_record*/) {
  // Passes no memo, so every lookup goes to the database and lookup logs are written immediately.
  return detail::line_to_log(m, device, line, nullptr);
}

std::optional<ColumnDict> detail::line_to_log(const gate::Module& m, const Terminal& device, std::string_view line,
                                              UploadMemo* memo) {
  auto& host = m.host;
  const auto fields = split(line, '\t');
  const std::string_view pin = fields[0];
  // A PIN with a NUL byte names nobody: stored, it would pose as another
  // person's in every text that cuts at the NUL.
  if (pin.find('\0') != std::string_view::npos) throw ValueError("attendance line with a NUL byte in its PIN");
  const bool test_pin = pin == m.g_test_code;
  if (test_pin) detail::test_pin_trace(m, device, "000 ", line);

  // A record the device marks invalid: reserved 255, verify 3, the PIN repeated as work code.
  if (fields.size() > 5 && fields[5] == "255" && fields[3] == "3" && fields[0] == fields[4]) {
    if (debug_on(host.settings))
      skipped_record_line(fmt::format("lineToLog invalid log {}", mask_secrets(line)));
    return std::nullopt;
  }

  if (fields.size() < 2) throw ValueError("attendance line without punch time");
  std::string_view time_text = fields[1];
  const Value work_code = fields.size() > 4 ? Value(fields[4]) : Value(0);
  std::string_view longitude = kNoPosition, latitude = kNoPosition;
  // A time field "time,longitude,latitude" splits into its parts. With only one comma, the time is
  // taken and the position stays "no position".
  if (time_text.find(',') != std::string_view::npos) {
    const auto parts = split(time_text, ',');
    time_text = parts[0];
    if (parts.size() >= 3) {
      longitude = parts[1];
      latitude = parts[2];
    }
  }
  const DateTime punch_time = read_punch_time(time_text);
  // A check value is read only from lines with more than 9 fields, taken as the last field.
  const std::string_view crc = fields.size() > 9 ? fields.back() : std::string_view{};

  if (test_pin) detail::test_pin_trace(m, device, "111 ", line);
  const DateTime upload_time = DateTime::now();
  // With IGNORE_LOG at 2 days, a punch older than now minus 172800 seconds is dropped without any
  // lookup or log.
  if (const int64_t age = ignore_log_seconds(host.settings); age != 0) {
    if (punch_time < upload_time.plus_seconds(-age)) return std::nullopt;
  }

  Person person{std::string(pin), std::nullopt, std::nullopt};
  try {
    // An empty or "0" PIN skips the lookup. Any lookup failure is logged and swallowed, so the
    // punch is still built with the raw PIN and no emp_id.
    if (!pin.empty() && pin != "0") look_up(m, device, pin, punch_time, test_pin, memo, person);
  } catch (const std::exception& e) {
    if (debug_on(host.settings)) skipped_record_line(fmt::format("linetoLog={} {}", device.sn, mask_secrets(e.what())));
    if (host.settings.debug() > 1) console_report(e, "lineToLog employee lookup");
    std::string content = fmt::format("{},punch time={}", e.what(), strftime(punch_time));
    if (test_pin) detail::test_pin_trace(m, device, "444 ", content);
    lookup_log(m, device, std::move(content), memo);
  }

  const Value purpose = device.product_type == INS_TERMINAL ? Value(0) : Value(device.product_type);
  // Checked only after the lookup, so a short line can leave a lookup log before it throws.
  if (fields.size() < 4) throw ValueError("attendance line without state and verify type");
  ColumnDict d;
  d.set("emp_code", person.emp_code);
  d.set("punch_time", punch_time);
  d.set("punch_state", normalState(Value(fields[2])));
  d.set("verify_type", normalVerify(Value(fields[3])));
  d.set("terminal_sn", device.sn);
  d.set("terminal_alias", device.alias);
  // Outside the lookup's try, so a device without an area fails the whole line.
  d.set("area_alias", area_name_of(device, host.conn(), memo));
  d.set("work_code", work_code);
  d.set("crc", crc);
  d.set("upload_time", upload_time);
  d.set("purpose", purpose);
  d.set("emp_id", Value(person.emp_id));
  d.set("terminal_id", device.id);
  d.set("source", 1);

  // Probes whether the column exists, so hosts without it never get the key and the insert does
  // not name it.
  if (FieldIsExist<Transaction>("company_id")) d.set("company_id", company_text(device));
  // Every device record has the company field here; the probe stays for hosts without it.
  if (fields.size() >= 8 && FieldIsExist<Terminal>("company_id") && device.has_option("MaskDetectionFunOn") &&
      FieldIsExist<Transaction>("temperature")) {
    // The value 255 and empty text both mean "not measured" and are left out.
    if (device.option("MaskDetectionFunOn", "0") == "1" && fields[7] != "" && fields[7] != "255")
      d.set("mask_flag", fields[7]);
    if (device.option("IRTempDetectionFunOn", "0") == "1" && fields.size() >= 9 && fields[8] != "" &&
        fields[8] != "255") {
      // A temperature must parse and be below 100; otherwise the column is not set.
      if (auto t = parse_decimal(fields[8]); t && *t < 100) d.set("temperature", fields[8]);
    }
  }

  try {
    // A position is stored only when the longitude is real and the table has the column. Latitude
    // is never tested on its own.
    if (!is_no_position(longitude) && FieldIsExist<Transaction>("longitude")) {
      d.set("longitude", longitude);
      d.set("latitude", latitude);
    }
    const Employee* emp = person.emp ? &*person.emp : nullptr;
    // The host hook can veto the punch by returning false or by emptying the dictionary; either
    // drops the line.
    if (!line_to_log_ex(host, d, line, emp, device) || d.empty()) return std::nullopt;
  } catch (const std::exception&) {
    // The host hook's failure leaves the punch as built.
  }
  return d;
}

}  // namespace attendance
