// Attendance-log upload: punches through the storing routine, or through
// the fast store when the operator chose it.
#include <fmt/format.h>

#include "attendance/attendance.h"
#include "attendance/fast_store.h"
#include "gate/gate.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/store/db.h"
#include "upload/upload.h"

namespace upload {

using host::Value;

namespace {

// Lines the server failed to store (the database refused them, or its lock
// never came) are answered with the body's failure count; the operator
// sees why whatever the debug level.
void say_lines_failed(const Request& request, const Terminal& device, int64_t failed, const std::string& failure) {
  if (failure.empty()) return;
  say_upload_failed(request, device.sn, fmt::format("{} lines not stored: {}", failed, failure));
}

Upload fast_route(const gate::Module& m, const Request& request, Terminal& device, const std::string& body) {
  auto [failed, stored, failure, uncommitted] = attendance::save_attlog_to_cache(m, device, body);
  say_lines_failed(request, device, failed, failure);
  Upload up;
  up.answer = failed > 0 ? fmt::format("ERROR:{}\n", failed) : fmt::format("OK:{}\n", stored);
  up.count = stored;
  up.at_risk = failed + uncommitted;
  // As on the normal route, the stamp never moves past punches that failed
  // (the device sends them again from its old stamp). An empty Stamp is
  // none, as on the normal route, not a stamp to refuse at every upload.
  if (auto stamp = request.param("Stamp"); failed == 0 && stamp && !stamp->empty())
    attendance::keep_log_stamp(m.host.conn(), device, *stamp);
  const std::string sn = device.sn;
  gate::checkAndSave(m, std::move(device));
  commit_punches(m, request, sn, up);
  up.finished = true;
  return up;
}

}  // namespace

void punches_not_stored(const Request& request, std::string_view sn, int64_t lines, std::string_view why,
                        std::string& answer) {
  // The answer says the failure: the device's cached record keeps its stamp.
  host::answered_as_failure();
  const std::string failed = fmt::format("ERROR:{}\n", lines);
  // Those lines were told as failed already, and nothing more is lost.
  if (answer == failed) return;
  say_upload_failed(request, sn, fmt::format("{} lines not stored: {}", lines, why));
  // Every line is stored (sent before, or none at all): the count of the
  // lines taken stands, or the device would send them forever.
  if (lines == 0) {
    if (!answer.starts_with("OK:")) answer = "OK:0\n";
    return;
  }
  answer = failed;
}

void commit_punches(const gate::Module& m, const Request& request, std::string_view sn, Upload& up) {
  try {
    m.host.conn().writes_done();
  } catch (const host::DatabaseError& e) {
    punches_not_stored(request, sn, up.at_risk, e.what(), up.answer);
  }
}

Upload attlog(const gate::Module& m, const Request& request, Terminal& device, const std::string& body,
              bool new_record) {
  pack_cmd_handler(m, request, device);
  if (host::truth(m.host.settings.get("ADV_SAVE_PUNCH", Value(0)))) return fast_route(m, request, device, body);

  auto counts = attendance::save_transaction(m, device, body, &request, new_record);
  say_lines_failed(request, device, counts.total_error, counts.failure);
  Upload up;
  up.answer = counts.total_error > 0 ? fmt::format("ERROR:{}\n", counts.total_error) : fmt::format("OK:{}\n", counts.okc);
  if (m.host.settings.debug() > 0) host::console_line("[save_transaction]Resp: " + up.answer);
  up.count = counts.okc;
  up.at_risk = counts.total_error + counts.uncommitted;
  return up;
}

}  // namespace upload
