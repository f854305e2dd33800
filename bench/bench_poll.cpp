// The command poll under load: many simulated devices polling over loopback
// through the real server and route table, next to a trivial handler on the
// same server and the same client load.
//
//   bench_poll [--devices N] [--clients N] [--duration SECONDS] [--workers N]
//
// Three runs, each for the duration:
//   trivial   GET /vantic/ping answered "OK" by a handler that does nothing
//   idle      GET /vantic/getrequest?SN=... of devices without commands
//   deliver   the same polls, each finding one new command (queued for every
//             device between rounds, untimed; the previous round's commands
//             are answered first so they leave the pending set)
// Each client thread keeps one connection and polls its share of the
// devices in turn.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/routes.h"
#include "host/devices/commands.h"
#include "host/net/server.h"
#include "host/net/urls.h"
#include "support/bench_support.h"
#include "support/gate_fixture.h"
#include "support/http_client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int devices = 512;
  int clients = 32;
  int duration = 5;
  unsigned workers = 0;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_poll [--devices N] [--clients N] [--duration SECONDS] [--workers N]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  support::read_options(argc, argv, usage, [&](std::string_view a, const std::string& v) {
    const int n = std::atoi(v.c_str());
    if (a == "--devices") o.devices = n;
    else if (a == "--clients") o.clients = n;
    else if (a == "--duration") o.duration = n;
    else if (a == "--workers") o.workers = static_cast<unsigned>(n);
    else return false;
    return true;
  });
  if (o.devices < 1 || o.clients < 1 || o.duration < 1 || o.clients > o.devices) usage();
  return o;
}

struct Result {
  size_t requests = 0;
  long errors = 0;
  double seconds = 0;
  std::vector<double> latencies;  // microseconds
};

void print(const char* name, Result& r) {
  if (r.latencies.empty()) {
    std::printf("%-8s no request completed\n", name);
    return;
  }
  std::sort(r.latencies.begin(), r.latencies.end());
  auto pct = [&](double p) { return support::percentile(r.latencies, p); };
  std::printf("%-8s %9.0f req/s  (%zu in %.2f s, errors %ld)  latency us p50 %.0f p90 %.0f p99 %.0f\n", name,
              r.requests / r.seconds, r.requests, r.seconds, r.errors, pct(0.5), pct(0.9), pct(0.99));
  std::fflush(stdout);
}

// Every client polls its devices in turn until the time is up.
Result run_continuous(const Options& o, unsigned short port, const std::vector<std::string>& paths,
                      const std::vector<std::string>& queries, const std::string& expect) {
  std::atomic<bool> go{true};
  std::vector<Result> per(o.clients);
  std::vector<std::thread> threads;
  auto began = Clock::now();
  for (int c = 0; c < o.clients; ++c)
    threads.emplace_back([&, c] {
      support::HttpClient client(port);
      auto& r = per[c];
      for (size_t i = c; go.load(std::memory_order_relaxed); i += o.clients) {
        if (i >= queries.size()) i = c;
        auto t0 = Clock::now();
        try {
          auto res = client.get(paths[i], queries[i]);
          if (res.status != 200 || res.body != expect) ++r.errors;
        } catch (const std::exception&) {
          ++r.errors;
          client.close();
        }
        r.latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(o.duration));
  go = false;
  for (auto& t : threads) t.join();
  Result all;
  all.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (auto& r : per) {
    all.latencies.insert(all.latencies.end(), r.latencies.begin(), r.latencies.end());
    all.errors += r.errors;
  }
  all.requests = all.latencies.size();
  return all;
}

// Rounds: one command queued per device (untimed), then every device polls
// once and must receive it (timed).
Result run_delivering(const Options& o, unsigned short port, support::GateFixture& f,
                      const std::vector<host::Terminal>& devices) {
  Result all;
  std::vector<Result> per(o.clients);
  std::atomic<bool> more{true};
  std::barrier start(o.clients + 1), done(o.clients + 1);
  std::vector<std::thread> threads;
  for (int c = 0; c < o.clients; ++c)
    threads.emplace_back([&, c] {
      support::HttpClient client(port);
      auto& r = per[c];
      for (;;) {
        start.arrive_and_wait();
        if (!more) return;
        for (size_t i = c; i < devices.size(); i += o.clients) {
          auto t0 = Clock::now();
          try {
            auto res = client.get("/vantic/getrequest", "SN=" + devices[i].sn);
            if (res.status != 200 || res.body.rfind("C:", 0) != 0) ++r.errors;
          } catch (const std::exception&) {
            ++r.errors;
            client.close();
          }
          r.latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        done.arrive_and_wait();
      }
    });
  auto& conn = f.conn();
  while (all.seconds < o.duration) {
    {
      host::DbTransaction tx(conn);
      conn.exec("UPDATE vantic_terminalcommand SET return_value = 0 WHERE return_value IS NULL");
      for (auto& d : devices) host::saveCmd(conn, d.id, "DATA QUERY USERINFO PIN=1");
      tx.commit();
    }
    auto t0 = Clock::now();
    start.arrive_and_wait();
    done.arrive_and_wait();
    all.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  more = false;
  start.arrive_and_wait();
  for (auto& t : threads) t.join();
  for (auto& r : per) {
    all.latencies.insert(all.latencies.end(), r.latencies.begin(), r.latencies.end());
    all.errors += r.errors;
  }
  all.requests = all.latencies.size();
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);

  support::GateFixture f("[database]\nfull_sync = true\n");  // durable commits, as a default server
  std::vector<host::Terminal> devices;
  for (int i = 0; i < o.devices; ++i) {
    char sn[32];
    std::snprintf(sn, sizeof sn, "BENCH%06d", i);
    devices.push_back(f.add_device(sn));
  }

  host::UrlTable urls;
  app::add_routes(urls, f.m());
  support::add_trivial_ping(urls);
  host::ServerConfig config;
  config.address = "127.0.0.1";
  config.threads = o.workers;
  host::Server server(config, app::request_handler(urls));
  server.start();
  unsigned workers = o.workers ? o.workers : std::max(1u, std::thread::hardware_concurrency());
  std::printf("%d devices, %d keep-alive clients, %u server workers, %d s per run\n", o.devices, o.clients, workers,
              o.duration);

  std::vector<std::string> poll_paths(devices.size(), "/vantic/getrequest"), poll_queries;
  for (auto& d : devices) poll_queries.push_back("SN=" + d.sn);
  {
    // First contact: every device's rows settled and its record cached.
    support::HttpClient warm(server.port());
    for (auto& q : poll_queries) warm.get("/vantic/getrequest", q);
  }

  std::vector<std::string> ping_paths(devices.size(), "/vantic/ping"), ping_queries(devices.size());
  Result trivial = run_continuous(o, server.port(), ping_paths, ping_queries, "OK");
  print("trivial", trivial);
  Result idle = run_continuous(o, server.port(), poll_paths, poll_queries, "OK");
  print("idle", idle);
  Result deliver = run_delivering(o, server.port(), f, devices);
  print("deliver", deliver);
  std::printf("idle / trivial = %.2f, deliver / trivial = %.2f\n",
              (idle.requests / idle.seconds) / (trivial.requests / trivial.seconds),
              (deliver.requests / deliver.seconds) / (trivial.requests / trivial.seconds));
  server.stop();
  return 0;
}
