#pragma once
// Figures of this process from /proc/self/status, for tests that bound what
// a client can make the server hold.
#include <malloc.h>

#include <fstream>
#include <string>

namespace support {

// Under AddressSanitizer freed memory waits in its quarantine, so the
// resident set says nothing about what the server still holds: memory
// bounds are checked in the plain builds only.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSetCounts = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kResidentSetCounts = false;
#else
inline constexpr bool kResidentSetCounts = true;
#endif
#else
inline constexpr bool kResidentSetCounts = true;
#endif

// The resident set in KiB ("VmRSS"), after handing freed heap back to the
// system so that only memory still held counts.
inline long resident_kib() {
  malloc_trim(0);
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace support
