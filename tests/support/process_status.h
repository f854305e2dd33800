#pragma once
// Figures of this process from /proc/self/status, for tests that bound what
// a client can make the server hold.
#include <malloc.h>

#include <fstream>
#include <string>

namespace support {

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
