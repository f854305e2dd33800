#pragma once
// Shared pieces of the load benchmarks: the trivial baseline handler and a
// latency summary.
#include <algorithm>
#include <string>
#include <string_view>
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

// Reads the "--name value" pairs of a benchmark's command line: `take(name,
// value)` says whether it knows the name. An unknown name, or one without
// its value, ends the program through `usage`.
template <class Take>
void read_options(int argc, char** argv, void (*usage)(), Take&& take) {
  for (int i = 1; i < argc; i += 2)
    if (i + 1 >= argc || !take(std::string_view(argv[i]), std::string(argv[i + 1]))) usage();
}

}  // namespace support
