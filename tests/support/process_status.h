#pragma once
// Figures of this process (or another, by its id) from /proc/<pid>/status,
// for tests and benchmarks that bound what a client can make the server hold.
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

// A figure of /proc/<process>/status in KiB ("VmRSS:", "VmHWM:"), -1
// without it; `process` is a process id or "self".
inline long status_kib(std::string_view key, const std::string& process = "self") {
  std::ifstream in("/proc/" + process + "/status");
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
inline bool reset_peak_resident(const std::string& process = "self") {
  std::ofstream out("/proc/" + process + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The peak resident set in KiB since the process started or the last
// reset_peak_resident().
inline long peak_resident_kib(const std::string& process = "self") { return status_kib("VmHWM:", process); }

}  // namespace support
