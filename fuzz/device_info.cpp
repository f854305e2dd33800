// Device-information text applied to a device: option rows, field rules and
// the record save.
#include "deviceinfo/deviceinfo.h"
#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& f = fuzz::fixture();
  host::Terminal device = fuzz::device();
  try {
    deviceinfo::saveDevInfo(f.m(), device, fuzz::text(data, size), "INFO");
  } catch (const host::Error&) {
    // A refusal of the text is an answer; only a crash is a finding.
  }
  return 0;
}
