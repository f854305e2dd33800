// Device error reports ("ERRORLOG" or "errorlog"): every line to the
// error-report store.
#include "attendance/attendance.h"
#include "host/base/records.h"
#include "upload/upload.h"

namespace upload {

Upload errorlog(const gate::Module& m, const Request& request, const Terminal& device, const std::string& body) {
  try {
    for (const std::string_view line : host::body_lines(body)) {
      // Line breaks between reports carry nothing to store.
      if (line.empty()) continue;
      attendance::line2error_log(m, device, line);
    }
  } catch (const host::DatabaseError& e) {
    // The frame answers the failure; the device sends the reports again,
    // and those stored before are not doubled.
    say_upload_failed(request, device.sn, e.what());
    throw;
  }
  return Upload{"OK:0\n"};
}

}  // namespace upload
