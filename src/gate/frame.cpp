// The frame around every device handler.
#include "gate/gate.h"
#include "host/host.h"

namespace gate {

Response device_frame(const Module& m, Request& request, const Work& work, const OnRefused& on_refused) {
  Response response = host::head_response();
  auto device = checkDevice(m, request, response);
  // A refused request skips the work and checkAndSave.
  if (!device) return on_refused ? on_refused(std::move(response)) : response;
  Answer answer = work(*device);
  // A handler answering false, as rtdata does, leaves liveness and the device cache untouched.
  if (answer.save_device) checkAndSave(m, std::move(*device));
  return std::move(responseStr(response, answer.text));
}

}  // namespace gate
