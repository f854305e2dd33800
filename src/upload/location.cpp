// GPS fixes a device posts ("LOCATION_INFO").
#include "attendance/attendance.h"
#include "upload/upload.h"

namespace upload {

Upload location_info(const gate::Module& m, const Request& request, Terminal& device, const std::string& body,
                     const host::ModelMeta& device_model) {
  Upload up{"OK"};
  // A device model without a position column keeps no fixes.
  if (!host::FieldIsExist("gps_location", device_model)) return up;
  try {
    if (auto answer = attendance::saveLocationData(m, request, device, body)) up.answer = *answer;
  } catch (const host::DatabaseError& e) {
    // The frame answers the failure; the device sends the fixes again.
    say_upload_failed(request, device.sn, e.what());
    throw;
  }
  return up;
}

}  // namespace upload
