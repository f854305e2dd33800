#include "host/devices/stamps.h"

#include <fmt/format.h>

#include "host/base/text.h"
#include "host/base/value.h"
#include "host/net/console.h"

namespace host {

namespace {

// The three stamp columns share one width.
size_t stamp_width() {
  static const size_t width = width_of(Terminal::meta(), "log_stamp");
  return width;
}

}  // namespace

std::optional<int64_t> stamp_number(std::string_view stamp) {
  // Leading zeros count against the width: the text is what the row keeps.
  if (stamp.size() > stamp_width() || !all_digits(stamp)) return std::nullopt;
  return parse_int(stamp);
}

bool stamp_to_keep(const Terminal& device, std::string_view name, std::string_view stamp) {
  if (stamp_number(stamp)) return true;
  console_line(fmt::format("[*]{} '{}' of {} is no stamp (digits, at most {} bytes): the stored one stays", name,
                           strip_control_chars(cut_line(stamp, 80)), device.sn, stamp_width()));
  return false;
}

}  // namespace host
