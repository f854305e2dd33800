// User and template upload: every line through the user-line parser, the
// failures logged, the areas of the touched employees refreshed, the
// operation stamp moved.
#include <fmt/format.h>

#include <regex>

#include "attendance/attendance.h"
#include "gate/gate.h"
#include "host/records.h"
#include "host/console.h"
#include "host/devices.h"
#include "host/host.h"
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

void log_line_result(const gate::Module& m, const Terminal& device, const std::string& message) {
  try {
    auto pieces = host::split(message, '_');
    if (host::truth(m.host.settings.get("SAVE_ALL_UPLOAD_LOG", Value(0))))
      attendance::saveDevLog(m, device.id, 1, 0, pieces.size() > 1 ? pieces[1] : "", pieces[0]);
  } catch (const std::exception&) {
    // Bookkeeping of a stored line never turns it into a failed one.
  }
}

void log_line_failure(const gate::Module& m, const Terminal& device, const std::exception& e) {
  std::string error = e.what();
  if (m.host.settings.debug()) host::console_line("lineToUser===Exception " + host::mask_secrets(error));
  attendance::saveDevLog(m, device.id, 1, 1, error, "upload user");
  if (error.find("not found") != std::string::npos)
    m.host.files.tempFile(users::emp_invalid_file(device), failed_pin(error));
}

// Moves the operation stamp from OpStamp (or Stamp); one column written.
void move_op_stamp(const gate::Module& m, const Request& request, Terminal& device) {
  std::optional<std::string> stamp;
  if (auto op = request.param("OpStamp")) {
    if (*op == device.op_log_stamp) return;
    stamp = *op;
    // A date-like stamp is not a counter the device can resume from.
    if (stamp->find('-') != std::string::npos) stamp = std::to_string(host::OldEncodeTime(host::DateTime::now()));
  } else if (auto st = request.param("Stamp")) {
    if (*st == device.op_log_stamp) return;
    stamp = *st;
  }
  // A stamp that is no number is not kept: the option block hands it back as one.
  if (!stamp || !host::parse_int(*stamp)) return;
  device.op_log_stamp = *stamp;
  host::objects<Terminal>(m.host.conn()).update({{"id", Value(device.id)}}, {{"op_log_stamp", Value(*stamp)}});
}

}  // namespace

Upload operlog(const gate::Module& m, const Request& request, Terminal& device, const std::string& body,
               bool new_record) {
  Upload up;
  try {
    auto company = comm_company(m, device);
    bool upload_card = host::truth(host::get_comm_setting(m.host, "enable_card_upload", Value(1), company));
    bool upload_name = host::truth(host::get_comm_setting(m.host, "enable_name_upload", Value(1), company));
    std::vector<int64_t> employees;
    for (auto& line : host::split(body, '\n')) {
      if (line.empty()) continue;
      try {
        ++up.count;
        auto [message, employee] = users::lineToUser(m, device, line, new_record, upload_card, upload_name);
        if (employee) employees.push_back(employee->id);
        if (message && !message->empty()) log_line_result(m, device, *message);
      } catch (const std::exception& e) {
        log_line_failure(m, device, e);
      }
    }
    if (!employees.empty()) gate::clear_area_device_cache(m, nullptr, &employees);
    move_op_stamp(m, request, device);
    up.answer = fmt::format("OK:{}\n", up.count);
  } catch (const std::exception& e) {
    if (m.host.settings.debug()) host::console_line(std::string("OPERLOG== ") + e.what());
    up.answer = "ERROR: \n";
  }
  return up;
}

}  // namespace upload
