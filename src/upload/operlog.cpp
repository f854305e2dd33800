// User and template upload: every line through the user-line parser, the
// failures logged, the areas of the touched employees refreshed, the
// operation stamp moved.
#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "attendance/attendance.h"
#include "gate/gate.h"
#include "host/base/records.h"
#include "host/base/text.h"
#include "host/devices/devices.h"
#include "host/devices/stamps.h"
#include "host/host.h"
#include "host/net/console.h"
#include "upload/upload.h"
#include "users/users.h"

namespace upload {

using host::Value;

namespace {

// The PIN a "not found" failure names, for the invalid-employee file.
std::string failed_pin(const std::string& error) {
  static const std::regex pin(R"(Pin=(\S+))");
  std::smatch match;
  if (std::regex_search(error, match, pin)) return match[1].str();
  return error;
}

// The upload-log rows of a line: the row of its result (when every result
// is logged) or of its failure. A row that cannot be stored is a failure of
// the server, returned: the body ends there rather than wait for a held
// lock once per line.
std::optional<std::string> log_line_result(const gate::Module& m, const Terminal& device,
                                           const std::string& message) {
  if (!host::truth(m.host.settings.get("SAVE_ALL_UPLOAD_LOG", Value(0)))) return std::nullopt;
  auto pieces = host::split(message, '_');
  return attendance::saveDevLog(m, device.id, 1, 0, pieces.size() > 1 ? pieces[1] : "", pieces[0]);
}

std::optional<std::string> log_line_failure(const gate::Module& m, const Terminal& device, const std::exception& e) {
  std::string error = e.what();
  if (m.host.settings.debug()) host::skipped_record_line("lineToUser===Exception " + host::mask_secrets(error));
  if (auto failed = attendance::saveDevLog(m, device.id, 1, 1, error, "upload user")) return failed;
  if (error.find("not found") != std::string::npos)
    m.host.files.tempFile(users::emp_invalid_file(device), failed_pin(error));
  return std::nullopt;
}

// Lines a bound refused (a width, a template bound). Each gets a console line (through the
// request's cap) whatever DEBUG says; the upload log gets one row for the
// request, not one per line: a device sends such lines again and again.
struct Refusals {
  int64_t lines = 0;
  std::string first;
};

void note_refused(const Terminal& device, std::string_view line, int64_t number, const std::exception& e,
                  Refusals& refused) {
  const std::string kind = host::strip_control_chars(line.substr(0, std::min<size_t>(line.find(' '), 16)));
  host::skipped_record_line(fmt::format("[*]{} line {} of {} refused: {}", kind, number, device.sn, e.what()));
  if (refused.lines++ == 0) refused.first = e.what();
}

std::optional<std::string> log_refusals(const gate::Module& m, const Terminal& device, const Refusals& refused) {
  if (refused.lines == 0) return std::nullopt;
  return attendance::saveDevLog(m, device.id, refused.lines, refused.lines,
                                fmt::format("{} lines refused: {}", refused.lines, refused.first),
                                "upload user");
}

// The stamp forms a device sends: digits, or a date-like text with "-"
// that stands for now. Anything else (blanks, line breaks) would be handed
// back in the option block as it came and break the block's lines.
bool is_dated(std::string_view s) {
  return s.find('-') != std::string_view::npos &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == ':' || c == ' '; });
}

// Moves the operation stamp from OpStamp (or Stamp); one column written.
void move_op_stamp(const gate::Module& m, const Request& request, Terminal& device) {
  std::optional<std::string> stamp;
  if (auto op = request.param("OpStamp")) {
    if (*op == device.op_log_stamp) return;
    stamp = *op;
    // A date-like stamp is not a counter the device can resume from.
    if (is_dated(*stamp)) stamp = std::to_string(host::OldEncodeTime(host::DateTime::now()));
  } else if (auto st = request.param("Stamp")) {
    if (*st == device.op_log_stamp) return;
    stamp = *st;
  }
  if (!stamp || !host::stamp_to_keep(device, request.has("OpStamp") ? "OpStamp" : "Stamp", *stamp)) return;
  host::objects<Terminal>(m.host.conn()).update({{"id", Value(device.id)}}, {{"op_log_stamp", Value(*stamp)}});
  device.op_log_stamp = *stamp;
}

// Every line of the body through the user-line parser. A line refused for
// its content is logged and the next one follows; a failure of the server
// (the database, a file store) ends the body, and its text is returned: the
// lines after it would only meet it again (a held lock once per line).
// What the lines wrote is committed every few hundred lines or 20 ms, so a
// long body never keeps the writer from other devices for long.
std::optional<std::string> store_lines(const gate::Module& m, Terminal& device, const std::string& body,
                                       bool new_record, Upload& up, std::vector<int64_t>& employees) {
  auto company = comm_company(m, device);
  bool upload_card = host::truth(host::get_comm_setting(m.host, "enable_card_upload", Value(1), company));
  bool upload_name = host::truth(host::get_comm_setting(m.host, "enable_name_upload", Value(1), company));
  Refusals refused;
  host::WriterPacing pacing(m.host.conn());
  for (const std::string_view line : host::body_lines(body)) {
    if (line.empty()) continue;
    try {
      pacing.before_write();
    } catch (const host::DatabaseError& e) {
      return e.what();
    }
    ++up.count;
    std::optional<std::string> failed;
    try {
      // A line refused or failed takes its writes with it (the person it created among them).
      auto [message, employee] = host::as_one_record(m.host.conn(), [&] {
        return users::lineToUser(m, device, line, new_record, upload_card, upload_name);
      });
      if (employee) employees.push_back(employee->id);
      if (message && !message->empty()) failed = log_line_result(m, device, *message);
    } catch (const host::DatabaseError& e) {
      return e.what();
    } catch (const host::FileError& e) {
      return e.what();
    } catch (const host::PastBound& e) {
      note_refused(device, line, up.count, e, refused);
    } catch (const std::exception& e) {
      failed = log_line_failure(m, device, e);
    }
    if (failed) return failed;
  }
  return log_refusals(m, device, refused);
}

// A failure of the server ends the upload with the batch's failure answer.
Upload ended(const Request& request, const Terminal& device, std::string_view reason, Upload up) {
  say_upload_failed(request, device.sn, reason);
  up.answer = "ERROR: \n";
  return up;
}

}  // namespace

Upload operlog(const gate::Module& m, const Request& request, Terminal& device, const std::string& body,
               bool new_record) {
  Upload up;
  try {
    std::vector<int64_t> employees;
    const auto failure = store_lines(m, device, body, new_record, up, employees);
    // The lines before a failure stay stored: their areas are refreshed too
    // (the lookup asks each employee once, however many lines named them).
    if (!employees.empty()) gate::clear_area_device_cache(m, nullptr, &employees);
    // The device keeps its stamp and sends the body again.
    if (failure) return ended(request, device, *failure, up);
    move_op_stamp(m, request, device);
    up.answer = fmt::format("OK:{}\n", up.count);
  } catch (const host::DatabaseError& e) {
    return ended(request, device, e.what(), up);
  } catch (const host::FileError& e) {
    return ended(request, device, e.what(), up);
  } catch (const std::exception& e) {
    if (m.host.settings.debug()) host::console_line(std::string("OPERLOG== ") + e.what());
    up.answer = "ERROR: \n";
  }
  return up;
}

}  // namespace upload
