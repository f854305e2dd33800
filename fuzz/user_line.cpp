// Lines of the user table: the user-table reader, the user merge and the
// template readers (fingerprint, face, finger vein, multi-biometric, photos).
#include "fuzz_host.h"
#include "users/users.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& f = fuzz::fixture();
  host::Terminal device = fuzz::device();
  const uint8_t flags = data[0];
  try {
    users::lineToUser(f.m(), device, fuzz::text(data + 1, size - 1), flags & 1, flags & 2, flags & 4);
  } catch (const host::Error&) {
    // The line counts as failed; only a crash is a finding.
  }
  return 0;
}
