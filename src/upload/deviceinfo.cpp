// What a device posts about itself: the "deviceinfo" notice and its option
// list ("options").
#include <fmt/format.h>

#include <algorithm>

#include "deviceinfo/deviceinfo.h"
#include "host/base/errors.h"
#include "host/host.h"
#include "host/net/console.h"
#include "upload/upload.h"

namespace upload {

Upload deviceinfo_notice(const gate::Module& m, const std::string& body) {
  if (m.host.settings.debug()) host::console_line("deviceinfo== " + host::mask_secrets(body));
  return Upload{};
}

Upload options_upload(const gate::Module& m, Terminal& device, const std::string& body) {
  // The device separates its options by commas; the intake reads lines.
  std::string lines = body;
  std::replace(lines.begin(), lines.end(), ',', '\n');
  try {
    deviceinfo::saveDevInfo(m, device, lines);
  } catch (const host::DatabaseError& e) {
    // The device only hears "ERROR"; the operator must see why, DEBUG or not.
    host::console_line(fmt::format("[*]Options of {} not stored: {}", device.sn, e.what()));
    throw;
  }
  return Upload{"OK\n"};
}

}  // namespace upload
