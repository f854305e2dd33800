// Memory a server process holds per idle keep-alive connection: reads the
// resident set of the server (by process id, from /proc/<pid>/status),
// opens many connections that each make one request and then stay open
// and idle, waits for the server to settle, and reads the resident set
// again.
//
//   bench_keepalive_memory --port N --pid PID [--connections N] [--path P]
//                          [--serials PREFIX] [--devices N] [--settle SECONDS]
//
// With --serials, connection i asks for `{path}?SN={PREFIX}{i % devices,
// six digits}` (a device poll); without it, for the path alone. The server
// needs descriptors and per-address room for all connections.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_support.h"
#include "support/http_client.h"

namespace {

struct Options {
  unsigned short port = 0;
  int pid = 0;
  int connections = 10000;
  std::string path = "/vantic/getrequest";
  std::string serials;
  int devices = 512;
  int settle = 3;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_keepalive_memory --port N --pid PID [--connections N] [--path P]\n"
               "                              [--serials PREFIX] [--devices N] [--settle SECONDS]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  support::read_options(argc, argv, usage, [&](std::string_view a, const std::string& v) {
    if (a == "--port") o.port = static_cast<unsigned short>(std::atoi(v.c_str()));
    else if (a == "--pid") o.pid = std::atoi(v.c_str());
    else if (a == "--connections") o.connections = std::atoi(v.c_str());
    else if (a == "--path") o.path = v;
    else if (a == "--serials") o.serials = v;
    else if (a == "--devices") o.devices = std::atoi(v.c_str());
    else if (a == "--settle") o.settle = std::atoi(v.c_str());
    else return false;
    return true;
  });
  if (o.port == 0 || o.pid <= 0 || o.connections < 1 || o.devices < 1 || o.settle < 0) usage();
  return o;
}

// "VmRSS" of the process in KiB, or -1.
long resident_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void raise_descriptor_limit(int wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur >= static_cast<rlim_t>(wanted)) return;
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, wanted);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit(o.connections + 256);

  auto query = [&](int i) {
    if (o.serials.empty()) return std::string();
    char sn[32];
    std::snprintf(sn, sizeof sn, "%06d", i % o.devices);
    return "SN=" + o.serials + sn;
  };

  const long before = resident_kib(o.pid);
  if (before < 0) {
    std::fprintf(stderr, "cannot read /proc/%d/status\n", o.pid);
    return 1;
  }
  std::vector<std::unique_ptr<support::HttpClient>> clients;
  clients.reserve(o.connections);
  int failed = 0;
  for (int i = 0; i < o.connections; ++i) {
    auto c = std::make_unique<support::HttpClient>(o.port, "127.0.0.1", std::chrono::seconds(10));
    try {
      auto res = c->get(o.path, query(i));
      if (res.status != 200 || res.closes()) ++failed;
    } catch (const std::exception& e) {
      if (failed++ == 0) std::fprintf(stderr, "connection %d: %s\n", i, e.what());
    }
    clients.push_back(std::move(c));
  }
  std::this_thread::sleep_for(std::chrono::seconds(o.settle));
  const long after = resident_kib(o.pid);
  int open = 0;
  for (auto& c : clients)
    if (c->connected() && !c->peer_closed(std::chrono::milliseconds(0))) ++open;
  const double per = open > 0 ? (after - before) * 1024.0 / open : 0;
  std::printf("connections %d (failed %d), still open after %d s: %d\n", o.connections, failed, o.settle, open);
  std::printf("server resident set: %ld KiB before, %ld KiB after: %.0f bytes per open connection\n", before, after,
              per);
  std::printf("RESULT connections=%d open=%d failed=%d rss_before_kib=%ld rss_after_kib=%ld per_connection_bytes=%.0f\n",
              o.connections, open, failed, before, after, per);
  return open == o.connections ? 0 : 1;
}
