/*
 * Compares dotted version texts numerically and reads one position of a ":"-separated support
 * list.
 */
#include "host/devices/device_support.h"

#include <optional>
#include <vector>

#include "host/base/records.h"
#include "host/base/value.h"

namespace host {

namespace {

// The numeric components of a version, or none when one is not a number.
std::optional<std::vector<int64_t>> components(std::string_view version) {
  if (version.empty()) return std::nullopt;
  std::vector<int64_t> out;
  for (auto part : split(version, '.')) {
    // Any non-digit, such as a sign or letter ("1.-2", "1.2a"), or an empty part ("1..2") makes
    // the whole version unreadable.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    auto n = parse_int(part);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

}  // namespace

bool DevIdentity_ex(std::string_view version, std::string_view minimum) {
  auto have = components(version);
  auto need = components(minimum);
  if (!have || !need) return false;
  size_t n = std::max(have->size(), need->size());
  // Pads with zeros, so "2.1" against "2.1.0" compares [2,1,0] with [2,1,0] and passes.
  have->resize(n, 0);
  need->resize(n, 0);
  return *have >= *need;
}

bool getTypeSupport(std::string_view support, long type) {
  // A negative type would wrap to a huge index when cast to size_t.
  if (type < 0) return false;
  auto entries = split(support, ':');
  return static_cast<size_t>(type) < entries.size() && entries[type] == "1";
}

}  // namespace host
