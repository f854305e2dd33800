// Baseline of the HTTP layer: requests per second of a trivial handler
// ("OK") through the whole server stack (accept, parse, URL table, worker,
// write) under concurrent keep-alive load over loopback.
//
// By default it starts the server on 127.0.0.1 with a free port and runs
// `wrk -t4 -c64 -d10s --latency <url>` against it; without wrk (or with
// --no-wrk) an in-process load of 16 keep-alive clients runs instead.
// See bench/README.md.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/net/server.h"
#include "host/net/urls.h"
#include "support/bench_support.h"
#include "support/http_client.h"

// Handed to posix_spawn, so wrk runs with this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int serve_only = 0;   // seconds; 0: run the load
  int duration = 10;    // seconds of load
  int connections = 64;  // wrk connections
  int wrk_threads = 4;
  int clients = 16;     // in-process fallback client threads
  unsigned workers = 0;  // server worker threads; 0: one per core
  bool no_wrk = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_http_baseline [--serve-only SECONDS] [--duration SECONDS]\n"
               "                           [--connections N] [--wrk-threads N] [--clients N]\n"
               "                           [--workers N] [--no-wrk]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto number = [&]() {
      if (i + 1 >= argc) usage();
      return std::atoi(argv[++i]);
    };
    if (a == "--serve-only") o.serve_only = number();
    else if (a == "--duration") o.duration = number();
    else if (a == "--connections") o.connections = number();
    else if (a == "--wrk-threads") o.wrk_threads = number();
    else if (a == "--clients") o.clients = number();
    else if (a == "--workers") o.workers = static_cast<unsigned>(number());
    else if (a == "--no-wrk") o.no_wrk = true;
    else usage();
  }
  if (o.duration < 1 || o.connections < 1 || o.wrk_threads < 1 || o.clients < 1) usage();
  return o;
}

std::string find_wrk() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // Splits PATH at its colons; an empty entry stands for the current directory. "/usr/bin::/bin"
  // tries /usr/bin/wrk, ./wrk, then /bin/wrk, and a trailing colon gives an empty last entry
  // because start may equal the size.
  for (size_t start = 0; start <= dirs.size();) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/wrk";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // No executable wrk anywhere on the path: the caller falls back to the in-process load.
  return "";
}

// Runs wrk as a child with its output on ours; kills it if it overruns its
// own duration by far.
int run_wrk(const std::string& wrk, const Options& o, const std::string& url) {
  std::vector<std::string> args = {wrk,
                                   "-t" + std::to_string(o.wrk_threads),
                                   "-c" + std::to_string(o.connections),
                                   "-d" + std::to_string(o.duration) + "s",
                                   "--latency",
                                   url};
  std::vector<char*> argv;
  // The pointers point into `args`, which stays alive until the spawn has taken them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::printf("running:");
  for (auto& a : args) std::printf(" %s", a.c_str());
  std::printf("\n");
  std::fflush(stdout);
  pid_t pid;
  // posix_spawn returns its error number instead of setting errno, hence strerror(err).
  if (int err = posix_spawn(&pid, wrk.c_str(), nullptr, nullptr, argv.data(), environ)) {
    std::fprintf(stderr, "cannot start wrk: %s\n", std::strerror(err));
    return -1;
  }
  // Grace of 30 s past wrk's own run: a 10 s load is killed after 40 s.
  auto deadline = Clock::now() + std::chrono::seconds(o.duration + 30);
  int status = 0;
  for (;;) {
    // Polled every 50 ms: 0 means still running, and a negative value (waitpid failing) gives up
    // without a kill.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "wrk overran its duration; killing it\n");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Only a normal exit's status counts; a wrk ended by a signal gives -1, which main reports as a
  // failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fallback load: `clients` threads, each on one kept-alive connection,
// as fast as the server answers.
void run_clients(const Options& o, unsigned short port, const std::string& path) {
  std::printf("in-process load: %d keep-alive clients for %d s\n", o.clients, o.duration);
  std::fflush(stdout);
  // Relaxed is enough: the flag only tells the threads to stop, and their results are read after
  // join.
  std::atomic<bool> go{true};
  // One vector and one counter per thread, so the clients write without locks.
  std::vector<std::vector<double>> latencies(o.clients);  // microseconds
  std::vector<long> errors(o.clients, 0);
  std::vector<std::thread> threads;
  auto began = Clock::now();
  for (int i = 0; i < o.clients; ++i)
    threads.emplace_back([&, i] {
      support::HttpClient client(port);
      auto& lat = latencies[i];
      // Room for about a million samples, so growing the vector rarely interrupts the timed loop.
      lat.reserve(1 << 20);
      while (go.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        try {
          auto res = client.get(path);
          if (res.status != 200 || res.body != "OK") ++errors[i];
        } catch (const std::exception&) {
          ++errors[i];
          client.close();
        }
        // A failed request's time is recorded too, so it counts toward both the request total and
        // the percentiles.
        lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(o.duration));
  go = false;
  for (auto& t : threads) t.join();
  // Measured from before the threads started until after they joined, so start-up and the last
  // requests in flight are included: 500000 requests in 10.02 s print about 49900 requests/s.
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::vector<double> all;
  long failed = 0;
  for (int i = 0; i < o.clients; ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    failed += errors[i];
  }
  if (all.empty()) {
    std::printf("no request completed\n");
    return;
  }
  // Sorted, so all.back() is the slowest request and the percentiles come from the ordered
  // samples.
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return support::percentile(all, p); };
  double mean = 0;
  for (double v : all) mean += v;
  mean /= all.size();
  std::printf("requests: %zu in %.2f s, errors: %ld\n", all.size(), seconds, failed);
  std::printf("requests/s: %.0f\n", all.size() / seconds);
  std::printf("latency us: mean %.1f  p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", mean, pct(0.50), pct(0.90),
              pct(0.99), all.back());
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);

  host::UrlTable table("/vantic");
  support::add_trivial_ping(table);
  host::ServerConfig config;
  config.address = "127.0.0.1";
  // Port 0 lets the system choose a free port; server.port() then reports the one chosen.
  config.port = 0;
  config.threads = o.workers;
  host::Server server(config, [&table](host::Request& r) { return table.dispatch(r); });
  server.start();
  const std::string path = "/vantic/ping";
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
  // hardware_concurrency may return 0, so the printed count is at least 1.
  unsigned workers = o.workers ? o.workers : std::max(1u, std::thread::hardware_concurrency());
  std::printf("serving %s with %u worker threads\n", url.c_str(), workers);
  std::fflush(stdout);

  int rc = 0;
  // With --serve-only the server just runs for that many seconds, for a load started from outside.
  if (o.serve_only > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(o.serve_only));
  } else {
    std::string wrk = o.no_wrk ? "" : find_wrk();
    if (wrk.empty()) {
      // The message only when wrk was wanted but not found.
      if (!o.no_wrk) std::printf("wrk not found on PATH (Debian package wrk); using the in-process load\n");
      run_clients(o, server.port(), path);
    } else if (run_wrk(wrk, o, url) != 0) {
      rc = 1;
    }
  }
  server.stop();
  return rc;
}
