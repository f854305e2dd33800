// Bookkeeping writers: upload-log rows and the employee punch marker. Both
// drop their own failures: bookkeeping never fails the upload it describes.
#include <fmt/format.h>

#include "attendance/attendance.h"
#include "host/host.h"

namespace attendance {

using namespace host;

std::optional<std::string> saveDevLog(const gate::Module& m, int64_t terminal, int64_t cnt, int64_t ecnt,
                                      std::string_view obj, std::string_view op) {
  TerminalUploadLog row;
  row.terminal_id = terminal;
  row.upload_count = cnt;
  row.error_count = ecnt;
  row.content = std::string(obj);
  row.upload_time = DateTime::now();
  row.event = std::string(op);
  try {
    objects<TerminalUploadLog>(m.host.conn()).insert(row);
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

void marker_emp_trans(const gate::Module& m, int64_t empId, std::string_view sn) {
  try {
    Map mark{{"sn", Value(sn)}, {"time", Value(DateTime::now())}};
    m.host.cache().set(fmt::format("EMP_TRANS_{}", empId), Value(std::move(mark)), 14400);
  } catch (...) {
  }
}

}  // namespace attendance
