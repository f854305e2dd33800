// Attendance uploads over HTTP from many concurrent simulated devices:
// each device posts bodies of new punches of its own employees to the
// upload endpoint on its own kept-alive connection. Prints punches per
// second and the latency of one upload, next to the raw insert limit
// measured on the same database file in the same run (one prepared
// statement, one transaction of 1,000 rows), and checks that every
// acknowledged punch is in the punch table.
//
//   bench_upload [--devices N] [--duration SECONDS] [--punches N]
//                [--workers N] [--timeout SECONDS]
// Durable commits (full_sync) as a default server runs them.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "attendance/attendance.h"
#include "support/bench_support.h"
#include "support/raw_insert.h"
#include "support/server_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int devices = 32;
  int duration = 10;
  int punches = 100;
  unsigned workers = 0;  // 0: one per core, the server's default
  int timeout = 5;       // seconds a device waits for its answer
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_upload [--devices N] [--duration SECONDS] [--punches N] [--workers N]"
               " [--timeout SECONDS]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  support::read_options(argc, argv, usage, [&](std::string_view a, const std::string& v) {
    const int n = std::atoi(v.c_str());
    if (a == "--devices") o.devices = n;
    else if (a == "--duration") o.duration = n;
    else if (a == "--punches") o.punches = n;
    else if (a == "--workers") o.workers = static_cast<unsigned>(n);
    else if (a == "--timeout") o.timeout = n;
    else return false;
    return true;
  });
  if (o.devices < 1 || o.duration < 1 || o.punches < 1 || o.timeout < 1) usage();
  return o;
}

constexpr int kPeoplePerDevice = 50;
constexpr int kRawRows = 1000;
constexpr int kRawRepetitions = 7;

std::string pin(int device, int person) { return std::to_string(10000 + device * kPeoplePerDevice + person); }

std::string punch_line(const std::string& pin, int64_t second) {
  auto t = host::DateTime::make(2024, 1, 1).plus_seconds(second);
  return pin + "\t" + host::strftime(t) + "\t0\t1\t0\t0";
}

// Body number `n` of a device: punches of its people at distinct seconds.
std::string body(int device, int n, int punches) {
  std::string out;
  for (int i = 0; i < punches; ++i)
    out += punch_line(pin(device, i % kPeoplePerDevice), static_cast<int64_t>(n) * punches + i) + "\n";
  return out;
}

int64_t punch_rows(host::Connection& conn) { return host::objects<host::Transaction>(conn).count(); }

// Punches per second of each run of the raw insert on the server's own
// file: rows of a device that does not upload, a year before the uploads'
// punches, removed again after each run.
std::vector<double> raw_rates(support::ServerFixture& f, const host::Terminal& device) {
  std::vector<host::ColumnDict> rows;
  for (int i = 0; i < kRawRows; ++i)
    rows.push_back(*attendance::lineToLog(f.m(), device, punch_line(pin(0, i % kPeoplePerDevice), -100000 - i), true));
  support::RawInsert raw(f.host().db.config().path, "vantic_transaction", rows.front());
  std::vector<double> rates;
  for (int r = 0; r < kRawRepetitions; ++r) {
    auto start = Clock::now();
    raw.run(rows);
    rates.push_back(kRawRows / std::chrono::duration<double>(Clock::now() - start).count());
    f.conn().exec("DELETE FROM vantic_transaction WHERE terminal_sn = '" + device.sn + "'");
  }
  return rates;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct DeviceResult {
  int64_t uploads = 0, acknowledged = 0, refused = 0, timeouts = 0, failures = 0;
  std::vector<double> latencies;  // microseconds
};

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  host::ServerConfig config = support::ServerFixture::loopback_config();
  config.threads = o.workers;
  config.max_connections = std::max<size_t>(config.max_connections, o.devices + 64);
  config.max_connections_per_address = std::max<size_t>(config.max_connections_per_address, o.devices + 64);
  support::ServerFixture f("[database]\nfull_sync = true\n", config);
  const unsigned workers = o.workers ? o.workers : std::max(1u, std::thread::hardware_concurrency());

  // The employees the punches name: a punch of a stranger writes log rows
  // besides the punch, which no real upload does for every line.
  {
    host::DbTransaction tx(f.conn());
    for (int d = 0; d < o.devices; ++d)
      for (int p = 0; p < kPeoplePerDevice; ++p) {
        host::Employee e;
        e.emp_code = pin(d, p);
        host::objects<host::Employee>(f.conn()).insert(e);
      }
    tx.commit();
  }
  for (int d = 0; d < o.devices; ++d) f.add_device("BENCH" + std::to_string(100000 + d));
  const host::Terminal raw_device = f.add_device("BENCHRAW");

  std::printf("devices %d, %d punches per upload, %d s, %u server workers, client time-out %d s, port %u\n",
              o.devices, o.punches, o.duration, workers, o.timeout, f.port());
  std::fflush(stdout);
  const auto raw_before = raw_rates(f, raw_device);

  std::vector<DeviceResult> results(o.devices);
  const std::string ok = "OK:" + std::to_string(o.punches);
  auto began = Clock::now();
  auto stop_at = began + std::chrono::seconds(o.duration);
  std::vector<std::thread> threads;
  for (int d = 0; d < o.devices; ++d)
    threads.emplace_back([&, d] {
      support::HttpClient client(f.port(), "127.0.0.1", std::chrono::seconds(o.timeout));
      auto& r = results[d];
      std::string query = "SN=BENCH" + std::to_string(100000 + d) + "&table=ATTLOG&Stamp=";
      for (int n = 0; Clock::now() < stop_at; ++n) {
        auto b = body(d, n, o.punches);
        auto start = Clock::now();
        ++r.uploads;
        try {
          auto res = client.post("/vantic/cdata", query + std::to_string(n), b);
          if (res.status == 200 && res.body.rfind(ok, 0) == 0 &&
              res.body.find_first_not_of("\r\n", ok.size()) == std::string::npos)
            r.acknowledged += o.punches;
          else
            ++r.refused;
        } catch (const std::exception& e) {
          // The upload may still be committed: the row count below allows it.
          if (std::string(e.what()).find("timed out") != std::string::npos) ++r.timeouts;
          else ++r.failures;
          client.close();
        }
        r.latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  // Uploads given up on by their client may still be running on the server:
  // the count is read once it stays put.
  int64_t rows = punch_rows(f.conn());
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t again = punch_rows(f.conn());
    if (again == rows) break;
    rows = again;
  }

  DeviceResult all;
  for (auto& r : results) {
    all.uploads += r.uploads;
    all.acknowledged += r.acknowledged;
    all.refused += r.refused;
    all.timeouts += r.timeouts;
    all.failures += r.failures;
    all.latencies.insert(all.latencies.end(), r.latencies.begin(), r.latencies.end());
  }
  std::sort(all.latencies.begin(), all.latencies.end());
  auto pct = [&](double p) { return support::percentile(all.latencies, p) / 1000; };
  // Before on an empty table, after on the full one; single commits of a
  // busy machine vary widely, so the ceiling is the median of all runs.
  const auto raw_after = raw_rates(f, raw_device);
  auto raw_all = raw_before;
  raw_all.insert(raw_all.end(), raw_after.begin(), raw_after.end());
  const double raw = median(raw_all);
  const double rate = all.acknowledged / secs;

  std::printf("uploads %lld in %.2f s: acknowledged %lld, refused %lld, timed out %lld, failed %lld\n",
              (long long)all.uploads, secs, (long long)(all.acknowledged / o.punches), (long long)all.refused,
              (long long)all.timeouts, (long long)all.failures);
  std::printf("punches acknowledged %lld, rows in the punch table %lld (%+lld)\n", (long long)all.acknowledged,
              (long long)rows, (long long)(rows - all.acknowledged));
  std::printf("punches/s %.0f, uploads/s %.1f\n", rate, all.uploads / secs);
  std::printf("raw insert (one transaction of %d rows, same file) punches/s: median %.0f (%.0f before, %.0f after)\n",
              kRawRows, raw, median(raw_before), median(raw_after));
  std::printf("of the raw insert rate: %.3f\n", rate / raw);
  std::printf("upload latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", pct(0.50), pct(0.90), pct(0.99),
              all.latencies.empty() ? 0.0 : all.latencies.back() / 1000);
  const bool lost = rows < all.acknowledged;
  if (lost) std::printf("LOST: %lld acknowledged punches are not in the table\n", (long long)(all.acknowledged - rows));
  // One line for scripts.
  std::printf(
      "RESULT devices=%d punches_per_s=%.0f raw_per_s=%.0f ratio=%.4f p50_ms=%.2f p99_ms=%.2f acknowledged=%lld "
      "rows=%lld timeouts=%lld refused=%lld failures=%lld\n",
      o.devices, rate, raw, rate / raw, pct(0.50), pct(0.99), (long long)all.acknowledged, (long long)rows,
      (long long)all.timeouts, (long long)all.refused, (long long)all.failures);
  return lost ? 1 : 0;
}
