// Device error reports ("ERRORLOG" or "errorlog"): every line to the
// error-report store.
#include "attendance/attendance.h"
#include "host/records.h"
#include "upload/upload.h"

namespace upload {

Upload errorlog(const gate::Module& m, const Terminal& device, const std::string& body) {
  for (auto line : host::split(body, '\n')) {
    // Line breaks between reports carry nothing to store.
    if (line.empty() || line == "\r") continue;
    attendance::line2error_log(m, device, line);
  }
  return Upload{"OK:0\n"};
}

}  // namespace upload
