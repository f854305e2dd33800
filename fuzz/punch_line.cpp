// Attendance lines: the punch-time reader and the line parser with its
// employee lookup.
#include "attendance/attendance.h"
#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& f = fuzz::fixture();
  const host::Terminal device = fuzz::device();
  const std::string_view line = fuzz::text(data, size);
  try {
    attendance::read_punch_time(line);
  } catch (const host::Error&) {
  }
  try {
    attendance::lineToLog(f.m(), device, line, false);
  } catch (const host::Error&) {
    // The line counts as failed; only a crash is a finding.
  }
  return 0;
}
