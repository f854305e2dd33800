// "OPLOG" lines: the operations done on a device, one TerminalLog row each.
#include <fmt/format.h>

#include <vector>

#include "attendance/attendance.h"
#include "host/base/records.h"
#include "host/host.h"
#include "host/net/console.h"
#include "users/detail.h"
#include "users/users.h"

namespace users {

using namespace host;

namespace {

// Operation code 3 is not kept.
constexpr std::string_view kDroppedCode = "3";

}  // namespace

std::string lineToOpLog(const gate::Module& m, const Terminal& device, std::string_view flds) {
  TerminalLog row;
  try {
    const auto f = split(flds, '\t');
    const DateTime action_time = attendance::read_punch_time(f.size() > 2 ? f[2] : std::string_view{});
    if (f[0] == kDroppedCode) return "Operation Log";
    if (f.size() < 7) throw ValueError("operation record with fewer than seven fields");
    row.terminal_id = device.id;
    row.terminal_tz = device.terminal_tz;
    row.admin = std::string(f[1]);
    row.action_name = std::string(f[0]);
    row.action_time = action_time;
    row.object = std::string(f[3]);
    row.param1 = std::string(f[4]);
    row.param2 = std::string(f[5]);
    row.param3 = std::string(f[6]);
    row.upload_time = DateTime::now();
  } catch (const ValueError& e) {
    // A record that cannot be read is skipped; the upload goes on.
    if (detail::debug_on(m.host.settings))
      skipped_record_line(mask_secrets(fmt::format("[*]OPLOG record of {} skipped: {}", device.sn, e.what())));
    return "Operation Log";
  }
  // A record sent again is the row stored before. A database failure
  // reaches the upload, which the device sends again.
  objects<TerminalLog>(m.host.conn()).insert_or_ignore(row);
  return "Operation Log";
}

}  // namespace users
