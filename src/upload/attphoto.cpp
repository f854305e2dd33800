// Attendance photos through the upload endpoint ("ATTPHOTO"), and the
// photo stamp both photo paths move.

#include "host/base/constants.h"
#include "host/devices/stamps.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/people/att_photos.h"
#include "upload/upload.h"

namespace upload {

void move_photo_stamp(Terminal& device, const host::DateTime& capture_time) {
  const int64_t stamp = host::OldEncodeTime(capture_time);
  if (device.capture_stamp.empty()) {
    device.capture_stamp = std::to_string(stamp);
    return;
  }
  auto held = host::stamp_number(device.capture_stamp);
  if (!held) throw host::ValueError("photo stamp is no integer: '" + device.capture_stamp + "'");
  if (*held < stamp) device.capture_stamp = std::to_string(stamp);
}

Upload attphoto(const gate::Module& m, const Request& request, Terminal& device) {
  pack_cmd_handler(m, request, device);
  try {
    move_photo_stamp(device, host::saveAttPhoto(m.host, request, device));
  } catch (const host::ValueError& e) {
    // Refused for what it holds: acknowledged, or the device sends it forever.
    host::console_line(std::string("ATTPHOTO ") + e.what());
  } catch (const std::exception& e) {
    // Not kept because of the server: the device must send it again.
    host::console_line(std::string("ATTPHOTO ") + e.what());
    return Upload{"ERROR 1\n"};
  }
  return Upload{"OK\n"};
}

}  // namespace upload
