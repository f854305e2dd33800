// Real-time data: a device asks for the server's time (and acknowledges its
// other real-time requests).
#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "deviceinfo/deviceinfo.h"
#include "gate/gate.h"
#include "host/host.h"
#include "host/net/console.h"

namespace deviceinfo {

using namespace host;

namespace {

constexpr double kZoneNoticeSeconds = 3600;

// The server's own UTC offset in the units a device record keeps: whole
// hours from -12 to 12, minutes otherwise.
int64_t server_tz() {
  // The two clock reads may straddle a second: round to the minute.
  const int64_t seconds = DateTime::now().epoch_seconds() - DateTime::utcnow().epoch_seconds();
  const int64_t minutes = std::llround(static_cast<double>(seconds) / 60);
  if (minutes % 60 == 0 && std::llabs(minutes / 60) <= 12) return minutes / 60;
  return std::llabs(minutes) > 12 ? minutes : 0;
}

// A device without a time zone is sent the server's, which keeps its clock
// right when it lives in the server's zone; said once an hour per device.
int64_t device_tz(const gate::Module& m, const Terminal& device) {
  if (device.terminal_tz) return *device.terminal_tz;
  const std::string key = "rtdata_no_tz_" + device.sn;
  if (!m.host.cache().get(key)) {
    m.host.cache().set(key, Value(1), kZoneNoticeSeconds);
    console_line(fmt::format("rtdata: device {} has no time zone; sent the server's", device.sn));
  }
  return server_tz();
}

std::string answer(const gate::Module& m, const Request& request, const Terminal& device) {
  if (request.get("type") != "time") return "OK";
  const int64_t now = OldEncodeTime(strftime(DateTime::utcnow()));
  return fmt::format("DateTime={},ServerTZ={}", now, makeTZAdj(device_tz(m, device)));
}

}  // namespace

Response rtdata(const gate::Module& m, Request& request) {
  return gate::device_frame(m, request, [&](Terminal& device) {
    // The gate has recorded the contact; the device is not cached again.
    return gate::Answer{answer(m, request, device), false};
  });
}

}  // namespace deviceinfo
