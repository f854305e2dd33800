// "OPLOG" lines: the operations done on a device, one TerminalLog row each.
#include <vector>

#include "attendance/attendance.h"
#include "host/records.h"
#include "host/host.h"
#include "users/users.h"

namespace users {

using namespace host;

namespace {

// Operation code 3 is not kept.
constexpr std::string_view kDroppedCode = "3";

}  // namespace

std::string lineToOpLog(const gate::Module& m, const Terminal& device, std::string_view flds) {
  // An operation record is bookkeeping: whatever goes wrong, the upload goes on.
  try {
    const auto f = split(flds, '\t');
    const DateTime action_time = attendance::read_punch_time(f.size() > 2 ? f[2] : std::string_view{});
    if (f[0] != kDroppedCode) {
      if (f.size() < 7) throw ValueError("operation record with fewer than seven fields");
      TerminalLog row;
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
      objects<TerminalLog>(m.host.conn()).insert(row);
    }
  } catch (const std::exception&) {
  }
  return "Operation Log";
}

}  // namespace users
