#pragma once
// Shared pieces of the load benchmarks: the trivial baseline handler and a
// latency summary.
#include <algorithm>
#include <vector>

#include "host/http.h"
#include "host/urls.h"

namespace support {

// The baseline handler: answers "OK" and does nothing else. Served at the
// ping path, which devices never use for state.
inline void add_trivial_ping(host::UrlTable& urls) {
  urls.add("ping", "getping",
           [](host::Request&) {
             host::Response res = host::head_response();
             res.write("OK");
             return res;
           },
           false);
}

// The value at fraction p (0..1) of sorted samples, nearest rank.
inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

}  // namespace support
