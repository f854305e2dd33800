// The time-zone offset text devices are sent with the server time.
#include <fmt/format.h>

#include "deviceinfo/deviceinfo.h"
#include "host/base/errors.h"

namespace deviceinfo {

std::string makeTZAdj(int64_t tz) {
  // Devices keep whole hours in -12..12 and minutes beyond; zero goes out
  // with a minus sign, as devices have always been sent it.
  const char sign = tz > 0 ? '+' : '-';
  const uint64_t magnitude = tz < 0 ? 0 - static_cast<uint64_t>(tz) : static_cast<uint64_t>(tz);
  if (tz > 12 || tz < -12) return fmt::format("{}{:02d}{:02d}", sign, magnitude / 60, magnitude % 60);
  return fmt::format("{}{:02d}00", sign, magnitude);
}

std::string makeTZAdj(const std::optional<int64_t>& tz) {
  if (!tz) throw host::ValueError("the device has no time zone");
  return makeTZAdj(*tz);
}

}  // namespace deviceinfo
