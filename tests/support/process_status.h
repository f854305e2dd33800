#pragma once
// Figures of this process from /proc/self/status, for tests that bound what
// a client can make the server hold.
#include <malloc.h>

#include <fstream>
#include <string>
#include <string_view>

#include "support/checked_build.h"

namespace support {

// Under a sanitizer the resident set holds its own memory (freed blocks in
// the address sanitizer's quarantine, the thread sanitizer's shadow), so it
// says nothing about what the server still holds: memory bounds are checked
// in the plain builds only.
inline constexpr bool kResidentSetCounts = !kSanitized;

// A figure of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 without it.
inline long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// The resident set in KiB ("VmRSS"), after handing freed heap back to the
// system so that only memory still held counts.
inline long resident_kib() {
  malloc_trim(0);
  return status_kib("VmRSS:");
}

// Starts the peak resident set ("VmHWM") anew from the current one; false
// where the kernel does not allow it.
inline bool reset_peak_resident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The peak resident set in KiB since the process started or the last
// reset_peak_resident().
inline long peak_resident_kib() { return status_kib("VmHWM:"); }

}  // namespace support
