// GPS fixes a device posts ("LOCATION_INFO").
#include "attendance/attendance.h"
#include "upload/upload.h"

namespace upload {

Upload location_info(const gate::Module& m, const Request& request, Terminal& device, const std::string& body,
                     const host::ModelMeta& device_model) {
  Upload up{"OK"};
  // A device model without a position column keeps no fixes.
  if (!host::FieldIsExist("gps_location", device_model)) return up;
  if (auto answer = attendance::saveLocationData(m, request, device, body)) up.answer = *answer;
  return up;
}

}  // namespace upload
