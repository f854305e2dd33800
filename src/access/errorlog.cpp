// The "errorlog" table (any letter case): the panel's error reports.
#include "access/detail.h"
#include "attendance/attendance.h"

namespace access_control::detail {

void errorlog_table(TableUpload& u) {
  u.answer = "OK";
  // Each report line whole, kind word included. A database failure ends
  // the upload: the panel sends the table again, and reports stored before
  // are not doubled.
  for_each_record(u, [&](std::string_view record) { attendance::line2error_log(u.m, u.device, record); });
}

}  // namespace access_control::detail
