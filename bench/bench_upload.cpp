// Attendance uploads over HTTP from many concurrent simulated devices:
// each device posts bodies of 100 new punches to the upload endpoint on its
// own kept-alive connection. Prints punches per second and the latency of
// one upload, for comparison with bench_http_baseline (trivial handler) and
// bench_save_transaction (the raw insert limit).
//
//   bench_upload [--devices N] [--duration SECONDS] [--punches N]
// Durable commits (full_sync) as a default server runs them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_support.h"
#include "support/server_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int devices = 32;
  int duration = 10;
  int punches = 100;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--devices") o.devices = v;
    else if (a == "--duration") o.duration = v;
    else if (a == "--punches") o.punches = v;
  }
  return o;
}

// Body number `n` of a device: punches of 50 people at distinct seconds.
std::string body(int device, int n, int punches) {
  std::string out;
  for (int i = 0; i < punches; ++i) {
    int64_t second = static_cast<int64_t>(n) * punches + i;
    auto t = host::DateTime::make(2024, 1, 1).plus_seconds(second);
    out += std::to_string(10000 + device * 50 + i % 50) + "\t" + host::strftime(t) + "\t0\t1\t0\t0\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  support::ServerFixture f("[database]\nfull_sync = true\n");
  for (int d = 0; d < o.devices; ++d) f.add_device("BENCH" + std::to_string(100000 + d));
  std::printf("devices %d, %d punches per upload, %d s, server on port %u\n", o.devices, o.punches, o.duration,
              f.port());

  std::atomic<int64_t> stored{0}, uploads{0}, errors{0};
  std::vector<std::vector<double>> latencies(o.devices);
  auto stop_at = Clock::now() + std::chrono::seconds(o.duration);
  std::vector<std::thread> threads;
  for (int d = 0; d < o.devices; ++d)
    threads.emplace_back([&, d] {
      support::HttpClient client(f.port());
      std::string query = "SN=BENCH" + std::to_string(100000 + d) + "&table=ATTLOG&Stamp=";
      for (int n = 0; Clock::now() < stop_at; ++n) {
        auto b = body(d, n, o.punches);
        auto start = Clock::now();
        auto r = client.post("/vantic/cdata", query + std::to_string(n), b);
        latencies[d].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        ++uploads;
        if (r.body == "OK:" + std::to_string(o.punches) + "\n")
          stored += o.punches;
        else
          ++errors;
      }
    });
  for (auto& t : threads) t.join();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return support::percentile(all, p); };
  double secs = o.duration;
  std::printf("uploads %lld (%lld not OK), punches stored %lld\n", (long long)uploads.load(), (long long)errors.load(),
              (long long)stored.load());
  std::printf("punches/s %.0f, uploads/s %.1f\n", stored.load() / secs, uploads.load() / secs);
  std::printf("upload latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", pct(0.50) / 1000, pct(0.90) / 1000,
              pct(0.99) / 1000, all.empty() ? 0.0 : all.back() / 1000);
  std::printf("rows in the punch table: %lld\n", (long long)host::objects<host::Transaction>(f.conn()).count());
  return errors.load() == 0 ? 0 : 1;
}
