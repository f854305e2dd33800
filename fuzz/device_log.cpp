// Device logs: error-report lines and GPS bodies, stored for the device.
#include "attendance/attendance.h"
#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& f = fuzz::fixture();
  host::Terminal device = fuzz::device();
  const std::string_view in = fuzz::text(data + 1, size - 1);
  // The first byte picks the kind: error-report line or GPS body.
  if (data[0] & 1) {
    attendance::line2error_log(f.m(), device, in);
    return 0;
  }
  try {
    attendance::saveLocationData(f.m(), host::Request{}, device, in);
  } catch (const host::Error&) {
    // A line without its position reaches the caller; only a crash is a finding.
  }
  return 0;
}
