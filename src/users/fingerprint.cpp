// "FP" lines: one fingerprint template per finger and algorithm version,
// kept as a plain template row.
#include <cmath>

#include "host/base/constants.h"
#include "host/host.h"
#include "host/people/templates.h"
#include "users/detail.h"
#include "users/template_rows.h"

namespace users::detail {

using namespace host;

namespace {

// The device's fingerprint algorithm version as a whole number; devices
// that never reported one use version 10.
int64_t fp_major_version(const Terminal& device) {
  const std::string_view ver = device.fp_alg_ver.empty() ? std::string_view("10") : device.fp_alg_ver;
  const auto number = parse_decimal(ver);
  const auto whole = number ? whole_part(*number) : std::nullopt;
  if (!whole) throw ValueError("fingerprint algorithm version '" + std::string(ver) + "' is not a number");
  return *whole;
}

}  // namespace

LineResult fingerprint_line(const gate::Module& m, Terminal& device, const TextDict& flds, const Employee& emp) {
  device.fp_func_on = 1;
  const std::string tmp = trimTemp(field(flds, "TMP"));
  const int64_t version = fp_major_version(device);

  std::optional<Employee> changed;
  if (!tmp.empty()) {
    const int64_t finger = template_integer(field(flds, "FID"), "FID");
    const TemplateRowKey key{emp.id, bioFinger, finger, Value(version), std::nullopt};
    if (store_template(m.host, device.sn, key, tmp, NewTemplateRow{}, std::to_string(finger)) !=
        TemplateWrite::unchanged)
      changed = emp;
  }
  device.upload_time = DateTime::now();
  return {result_text("Fingerprint_", emp), changed};
}

}  // namespace users::detail
