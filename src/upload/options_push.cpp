// The option block an access-control push panel loads from the upload
// endpoint: registry lines for a panel that is set up, then the general
// lines every panel gets.
#include <fmt/format.h>

#include <algorithm>

#include "host/base/constants.h"
#include "host/devices/server_options.h"
#include "host/host.h"
#include "upload/upload.h"

namespace upload {


std::string access_panel_options(const gate::Module& m, const Terminal& device, const host::Map& attr) {
  const bool push_panel =
      device.product_type == host::CONTROL_PANEL_PUSH || device.product_type == host::PROFESSIONAL_ACCESS_PUSH;
  std::string out;
  // Only a panel that has reported its log capacity and is not offline
  // registers.
  if (push_panel && device.transaction_capacity > 0 && device.state != host::TERMINAL_OFFLINE) {
    const std::string code = host::registry_code(m.host);
    out += "registry=ok\n";
    out += fmt::format("RegistryCode={}\nregistrycode={}\n", code, code);
    out += "SessionID=" + host::session_id(m.host) + "\n";
    out += device.product_type == 25
               ? "TransTables=AttLog\tOpLog\tEnrollUser\tChgUser\tChgFP\tAttPhoto\tEnrollFP\tFACE\tFVEIN\n"
               : "TransTables=Transaction\n";
    out += "PushOptionsFlag=1\n";
  }
  out += "ServerVersion=3.1.2\nServerName=KORU\nPushVersion=3.0.1\n";
  out += fmt::format("ErrorDelay={}\n", std::max<int64_t>(host::to_int(attr.at("ErrorDelay")), 30));
  out += fmt::format("RequestDelay={}\n", device.heartbeat);
  out += "TransTimes=00:00\t14:00\nTransInterval=1\nTimeoutSec=20\n";
  out += device.product_type == host::PROFESSIONAL_ACCESS_PUSH ? "TransTables=User\tTransaction\n"
                                                                : "TransTables=Transaction\n";
  out += "Realtime=" + host::text(attr.at("Realtime")) + "\n";
  out += "PushOptionsFlag=1\n";
  return out;
}

}  // namespace upload
