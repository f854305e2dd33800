// The device time and date readers: date-time texts, punch times, the
// device's integer time form and time-zone numbers.
#include <cstring>

#include "attendance/attendance.h"
#include "deviceinfo/deviceinfo.h"
#include "fuzz_host.h"
#include "host/base/datetime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);
  try {
    const host::DateTime t = host::strptime(in);
    // A time read from text prints back as the same time.
    if (host::strptime(host::strftime(t)) != t) __builtin_trap();
  } catch (const host::Error&) {
  }
  try {
    host::OldEncodeTime(in);
  } catch (const host::Error&) {
  }
  try {
    attendance::read_punch_time(in);
  } catch (const host::Error&) {
  }
  if (size >= sizeof(int64_t)) {
    int64_t n;
    std::memcpy(&n, data, sizeof n);
    try {
      host::OldDecodeTime(n);
    } catch (const host::Error&) {
    }
    try {
      deviceinfo::makeTZAdj(n);
    } catch (const host::Error&) {
    }
  }
  return 0;
}
