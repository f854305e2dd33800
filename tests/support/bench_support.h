#pragma once
// Shared pieces of the load benchmarks: the trivial baseline handler, a
// latency summary, the options and the client process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/net/http.h"
#include "host/net/urls.h"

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

// Latency samples in milliseconds: how many, the median, the 99th
// percentile and the largest.
struct Latencies {
  size_t samples = 0;
  double p50 = 0, p99 = 0, max = 0;
};
inline Latencies summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.size(), percentile(ms, 0.5), percentile(ms, 0.99), ms.empty() ? 0 : ms.back()};
}

// Sends what the standard output gets from now on (the server's console
// lines) to /dev/null and returns a stream on the output as it was, for the
// benchmark's report; none when it cannot.
inline FILE* report_aside() {
  std::fflush(stdout);
  FILE* report = ::fdopen(::dup(STDOUT_FILENO), "w");
  const int null = ::open("/dev/null", O_WRONLY);
  if (!report || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) return nullptr;
  return report;
}

// The machine's load averages over 1, 5 and 15 minutes, for a benchmark's
// report: figures of a loaded machine read differently.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Reads the "--name value" pairs of a benchmark's command line: `take(name,
// value)` says whether it knows the name. An unknown name, or one without
// its value, ends the program through `usage`.
template <class Take>
void read_options(int argc, char** argv, void (*usage)(), Take&& take) {
  for (int i = 1; i < argc; i += 2)
    if (i + 1 >= argc || !take(std::string_view(argv[i]), std::string(argv[i + 1]))) usage();
}

// Runs this program again with its own arguments and `more` after them, and
// returns what it printed: a benchmark's client load from a process of its
// own, outside the server's.
inline std::string run_self(int argc, char** argv, const std::vector<std::string>& more) {
  std::vector<std::string> args(argv, argv + argc);
  args.insert(args.end(), more.begin(), more.end());
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start the client process");
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

}  // namespace support
