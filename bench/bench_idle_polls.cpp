// Many kept-alive devices polling at their own pace: each device polls the
// command endpoint every --interval seconds on its own connection, the
// devices' first polls spread over --spread seconds (the interval: evenly,
// as devices on their own timers; 0: all at once, as after a restart of the
// server). The polls come from a client process of its own (this program
// run again); the server runs the real route table with durable commits.
// Prints the latency of a poll and every second in which a poll took longer
// than --limit-ms, and fails (exit status 1) when any did.
//
//   bench_idle_polls [--devices 19000] [--interval 30] [--spread SECONDS] [--duration 120]
//                    [--workers N] [--threads 64] [--limit-ms 50]
//
// Each device is known and has polled before (it has the option a first
// poll stores), so every poll of the run is an idle poll. Descriptors: the
// server and the client each need one per device.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_support.h"
#include "support/server_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int devices = 19000;
  double interval = 30;
  double spread = -1;  // below 0: the interval
  int duration = 120;
  unsigned workers = 0;
  int threads = 64;
  double limit_ms = 50;
  int client_port = 0;  // set: this process is the client of a server on that port
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_idle_polls [--devices N] [--interval SECONDS] [--spread SECONDS] [--duration SECONDS]\n"
               "                        [--workers N] [--threads N] [--limit-ms MS]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  support::read_options(argc, argv, usage, [&](std::string_view a, const std::string& v) {
    if (a == "--devices") o.devices = std::atoi(v.c_str());
    else if (a == "--interval") o.interval = std::atof(v.c_str());
    else if (a == "--spread") o.spread = std::atof(v.c_str());
    else if (a == "--duration") o.duration = std::atoi(v.c_str());
    else if (a == "--workers") o.workers = static_cast<unsigned>(std::atoi(v.c_str()));
    else if (a == "--threads") o.threads = std::atoi(v.c_str());
    else if (a == "--limit-ms") o.limit_ms = std::atof(v.c_str());
    else if (a == "--client") o.client_port = std::atoi(v.c_str());
    else return false;
    return true;
  });
  if (o.devices < 1 || o.interval <= 0 || o.duration < 1 || o.threads < 1 || o.limit_ms <= 0) usage();
  if (o.spread < 0) o.spread = o.interval;
  return o;
}

void raise_descriptor_limit(int needed) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < static_cast<rlim_t>(needed)) {
    std::fprintf(stderr, "bench_idle_polls: %d devices need %d descriptors, the limit is %llu\n", needed - 256,
                 needed, (unsigned long long)r.rlim_cur);
    std::exit(2);
  }
}

std::string serial(int device) {
  char sn[32];
  std::snprintf(sn, sizeof sn, "BENCH%06d", device);
  return sn;
}

struct Poll {
  double at;  // seconds since the start
  double ms;
};

// Device k polls first at spread * k / devices seconds, then every interval;
// each thread serves every threads-th device, in the order of their turns.
int run_client(const Options& o) {
  raise_descriptor_limit(o.devices + 256);
  const auto start = Clock::now() + std::chrono::milliseconds(500);
  const auto end = start + std::chrono::seconds(o.duration);
  std::vector<std::vector<Poll>> polls(o.threads);
  std::vector<double> late_ms(o.threads, 0);
  std::vector<int64_t> failures(o.threads, 0), not_ok(o.threads, 0);
  // Closed only once every thread is done: a thread closing its devices'
  // connections while others still poll would slow the last polls of the
  // run with work no device does.
  std::vector<std::vector<std::unique_ptr<support::HttpClient>>> connections(o.threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t)
    threads.emplace_back([&, t] {
      std::vector<int> mine;
      for (int k = t; k < o.devices; k += o.threads) mine.push_back(k);
      auto& clients = connections[t];
      clients.resize(mine.size());
      for (int round = 0;; ++round)
        for (size_t i = 0; i < mine.size(); ++i) {
          const double offset = o.spread * mine[i] / o.devices + o.interval * round;
          const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset));
          if (due >= end) return;
          std::this_thread::sleep_until(due);
          auto& client = clients[i];
          if (!client)
            client = std::make_unique<support::HttpClient>(static_cast<unsigned short>(o.client_port), "127.0.0.1",
                                                           std::chrono::seconds(10));
          const auto sent = Clock::now();
          late_ms[t] = std::max(late_ms[t], std::chrono::duration<double, std::milli>(sent - due).count());
          try {
            auto res = client->get("/vantic/getrequest", "SN=" + serial(mine[i]));
            if (res.status != 200 || res.body != "OK") ++not_ok[t];
          } catch (const std::exception&) {
            ++failures[t];
            client.reset();
          }
          const auto done = Clock::now();
          polls[t].push_back({std::chrono::duration<double>(sent - start).count(),
                              std::chrono::duration<double, std::milli>(done - sent).count()});
        }
    });
  for (auto& th : threads) th.join();

  std::vector<double> ms;
  std::map<int, std::pair<int, double>> slow;  // second -> count, longest
  int64_t failed = 0, other = 0;
  double late = 0;
  for (int t = 0; t < o.threads; ++t) {
    for (auto& p : polls[t]) {
      ms.push_back(p.ms);
      if (p.ms > o.limit_ms) {
        auto& s = slow[static_cast<int>(p.at)];
        ++s.first;
        s.second = std::max(s.second, p.ms);
      }
    }
    failed += failures[t];
    other += not_ok[t];
    late = std::max(late, late_ms[t]);
  }
  std::sort(ms.begin(), ms.end());
  int64_t over = 0;
  for (auto& [second, s] : slow) {
    std::printf("slow second %d: %d polls over %.0f ms, longest %.1f ms\n", second, s.first, o.limit_ms, s.second);
    over += s.first;
  }
  std::printf("CLIENT polls=%zu p50_ms=%.2f p99_ms=%.2f p999_ms=%.2f max_ms=%.2f over_limit=%lld failures=%lld "
              "not_ok=%lld late_max_ms=%.1f\n",
              ms.size(), support::percentile(ms, 0.5), support::percentile(ms, 0.99), support::percentile(ms, 0.999),
              ms.empty() ? 0.0 : ms.back(), (long long)over, (long long)failed, (long long)other, late);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  if (o.client_port) return run_client(o);

  raise_descriptor_limit(o.devices + 256);
  host::ServerConfig config = support::ServerFixture::loopback_config();
  config.threads = o.workers;
  config.max_connections = static_cast<size_t>(o.devices) + 256;
  config.max_connections_per_address = config.max_connections;
  config.idle_timeout_seconds = static_cast<int>(o.interval * 2 + 30);
  support::ServerFixture f("[database]\nfull_sync = true\n", config);
  const unsigned workers = o.workers ? o.workers : std::max(1u, std::thread::hardware_concurrency());

  const int64_t area = f.ordinary_area();
  host::DbTransaction tx(f.conn());
  f.conn().exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(o.devices - 1) +
          ") INSERT INTO vantic_terminal (sn, alias, area_id, product_type) "
          "SELECT printf('BENCH%06d', i), 'bench ' || i, " + host::placeholder(1) + ", 1 FROM n",
      {area});
  f.conn().exec(
      "INSERT INTO vantic_terminalparameter (terminal_id, param_name, param_value) "
      "SELECT id, 'UserCardCount', '' FROM vantic_terminal WHERE sn LIKE 'BENCH%'");
  tx.commit();

  std::printf("%d devices polling every %.0f s, first polls over %.0f s, %d s, %u server workers, %d client threads\n",
              o.devices, o.interval, o.spread, o.duration, workers, o.threads);
  std::fflush(stdout);
  const std::string out = support::run_self(argc, argv, {"--client", std::to_string(f.port())});
  std::fputs(out.c_str(), stdout);
  const auto at = out.find("over_limit=");
  const bool over = at == std::string::npos || std::atoll(out.c_str() + at + 11) > 0;
  std::printf("RESULT %s\n", over ? "some polls over the limit" : "no poll over the limit");
  return over ? 1 : 0;
}
