#pragma once
// The people and attendance bodies that the large-body test and benchmark
// both send.
#include <fmt/format.h>

#include <cstddef>
#include <string>

#include "host/base/datetime.h"

namespace support::large_bodies {

inline constexpr int kPeople = 200;

inline std::string pin(int person) { return std::to_string(1001 + person); }

// Attendance lines of kPeople employees, one second apart from `first`,
// as many as fit in `bytes`.
inline std::string attendance_body(size_t bytes, const host::DateTime& first) {
  std::string body;
  body.reserve(bytes);
  for (int i = 0;; ++i) {
    std::string line = fmt::format("{}\t{}\t0\t1\t0\t0\n", pin(i % kPeople), host::strftime(first.plus_seconds(i)));
    if (body.size() + line.size() > bytes) return body;
    body += line;
  }
}

}  // namespace support::large_bodies
