// Attendance photos through the upload endpoint ("ATTPHOTO"), and the
// photo stamp both photo paths move.

#include "host/base/codec.h"
#include "host/base/constants.h"
#include "host/base/records.h"
#include "host/devices/stamps.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/people/att_photos.h"
#include "upload/upload.h"

namespace upload {

namespace {

constexpr std::string_view kUploadMarker = "CMD=uploadphoto";
constexpr std::string_view kRealMarker = "CMD=realupload";

// An AI camera's header (the text before its marker; the real-time marker
// wins) must read as UTF-8 device-information text.
bool camera_header_reads(const Request& request) {
  try {
    const std::string_view body = request.body;
    std::string_view marker;
    if (body.find(kUploadMarker) != std::string_view::npos) marker = kUploadMarker;
    if (body.find(kRealMarker) != std::string_view::npos) marker = kRealMarker;
    if (marker.empty()) return true;
    host::setValueDic(host::decode_utf8(body.substr(0, body.find(marker))));
    return true;
  } catch (const std::exception& e) {
    host::console_report(e, "ATTPHOTO header");
    return false;
  }
}

}  // namespace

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
  if (device.product_type == host::AI_CAMERA && !camera_header_reads(request)) return Upload{"ERROR 1\n"};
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
