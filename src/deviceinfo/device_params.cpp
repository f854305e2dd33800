// The push option block from the server's options alone: anyone may ask,
// no device is looked up.
#include <fmt/format.h>

#include <algorithm>

#include "deviceinfo/deviceinfo.h"
#include "gate/gate.h"
#include "host/base/value.h"
#include "host/devices/server_options.h"
#include "host/host.h"

namespace deviceinfo {

using namespace host;

Response query_device_params(const gate::Module& m, Request& /*request*/) {
  Response response = head_response();
  const Map attr = getoptionsAttParam(m.host);
  std::string out = "SessionID=" + session_id(m.host) + "\n";
  out += "ServerVersion=3.1.2\nServerName=KORU\nTimeoutSec=10\nPushVersion=3.1.2\n";
  out += fmt::format("ErrorDelay={}\n", std::max<int64_t>(to_int(attr.at("ErrorDelay")), 60));
  out += fmt::format("RequestDelay={}\n", to_int(attr.at("Delay")));
  out += "TransTimes=00:00\t14:00\n";
  out += fmt::format("TransInterval={}\n", to_int(attr.at("TransInterval")));
  out += "TransTables=User\tTransaction\n";
  out += fmt::format("Realtime={}\n", text(attr.at("Realtime")));
  return std::move(gate::responseStr(response, out));
}

}  // namespace deviceinfo
