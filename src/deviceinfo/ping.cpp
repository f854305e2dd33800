// Ping: whoever reaches the endpoint is told the server is there.
#include "deviceinfo/deviceinfo.h"
#include "gate/gate.h"

namespace deviceinfo {

host::Response getping(host::Request& /*request*/) {
  host::Response response = host::head_response();
  return std::move(gate::responseStr(response, "OK"));
}

}  // namespace deviceinfo
