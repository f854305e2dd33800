// The push option block a known device asks for: session, server, protocol,
// delays and the transfer schedule.
#include <fmt/format.h>

#include <algorithm>

#include "deviceinfo/deviceinfo.h"
#include "gate/gate.h"
#include "host/base/text.h"
#include "host/base/value.h"
#include "host/devices/server_options.h"
#include "host/host.h"

namespace deviceinfo {

using namespace host;

namespace {

std::string push_block(const gate::Module& m, const Terminal& device) {
  const Map attr = getoptionsAttParam(m.host, &device);
  // The version comes from the device; it must not add a line of its own.
  std::string version = strip_control_chars(device.push_protocol);
  if (version.empty()) version = "3.0.1";
  std::string out = "SessionID=" + session_id(m.host) + "\n";
  out += "ServerVersion=3.1.2\nServerName=KORU\n";
  out += fmt::format("PushVersion={}\n", version);
  out += fmt::format("ErrorDelay={}\n", std::max<int64_t>(to_int(attr.at("ErrorDelay")), 30));
  out += fmt::format("RequestDelay={}\n", to_int(attr.at("Delay")));
  out += "TransTimes=00:00\t14:00\nTransInterval=1\nTimeoutSec=10\nTransTables=User\tTransaction\n";
  out += fmt::format("Realtime={}\n", text(attr.at("Realtime")));
  return out;
}

}  // namespace

Response push(const gate::Module& m, Request& request) {
  return gate::device_frame(m, request, [&](Terminal& device) { return gate::Answer{push_block(m, device)}; });
}

}  // namespace deviceinfo
