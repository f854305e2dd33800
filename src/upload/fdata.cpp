// The photo endpoint: an attendance photo posted on its own.
#include "gate/gate.h"
#include "host/host.h"
#include "host/net/console.h"
#include "host/people/att_photos.h"
#include "upload/upload.h"

namespace upload {

Response postPhoto(const gate::Module& m, Request& request) {
  Response response = host::head_response();
  try {
    auto device = gate::checkDevice(m, request, response);
    if (!device) return response;
    try {
      move_photo_stamp(*device, host::saveAttPhoto(m.host, request, *device));
      gate::checkAndSave(m, std::move(*device));
    } catch (const host::ValueError& e) {
      // Refused for what it holds: acknowledged, or the device sends it forever.
      host::console_line(std::string("postPhoto=== ") + e.what());
    }
  } catch (const std::exception& e) {
    // Not kept because of the server: the device must send it again.
    host::console_line(std::string("postPhoto=== ") + e.what());
    Response failed = host::head_response();
    failed.status = 500;
    return std::move(gate::responseStr(failed, "ERROR\n"));
  }
  return std::move(gate::responseStr(response, "OK\n"));
}

}  // namespace upload
