// Attendance uploads over HTTP from many concurrent simulated devices: each
// device posts bodies of new punches to the upload endpoint on its own
// kept-alive connection, from a client process of its own (this program run
// again), so the server's threads have the machine's cores to themselves as
// a real deployment's would. Prints punches per second and the latency of
// one upload, next to the raw insert limit: one prepared statement
// inserting 100,000 punch rows of the same load in one transaction, durable
// (synchronous FULL), on a copy of the same database file taken just before
// the uploads. Checks that every acknowledged punch is in the punch tables.
//
//   bench_upload [--devices N] [--duration SECONDS] [--punches N] [--workers N] [--timeout SECONDS]
//                [--people N | --shared N] [--unknown SHARE] [--populate ROWS]
//                [--raw-rows N] [--raw-reps N]
//
// The load's shape: --people N (50), each device's own people; --shared N,
// instead, N employees shared by all devices (at least as many as devices:
// two devices never punch one person in one second); --unknown SHARE (0),
// the share of punches whose PIN names no employee (each such PIN is the
// device's own); --populate ROWS (0), punches already in the table before
// the run, of the same people over the time before the uploads.
// Durable commits (full_sync) as a default server runs them.
#include <signal.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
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
  int people = 50;       // each device's own
  int shared = 0;        // employees shared by all devices, instead
  double unknown = 0;    // share of punches naming no employee
  int64_t populate = 0;  // punches in the table before the run
  int raw_rows = 100000;
  int raw_reps = 3;
  int client_port = 0;  // set: this process is the client of a server on that port
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_upload [--devices N] [--duration SECONDS] [--punches N] [--workers N]"
               " [--timeout SECONDS] [--people N | --shared N] [--unknown SHARE] [--populate ROWS]"
               " [--raw-rows N] [--raw-reps N]\n");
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
    else if (a == "--people") o.people = n;
    else if (a == "--shared") o.shared = n;
    else if (a == "--unknown") o.unknown = std::atof(v.c_str());
    else if (a == "--populate") o.populate = std::atoll(v.c_str());
    else if (a == "--raw-rows") o.raw_rows = n;
    else if (a == "--raw-reps") o.raw_reps = n;
    else if (a == "--client") o.client_port = n;
    else return false;
    return true;
  });
  if (o.devices < 1 || o.duration < 1 || o.punches < 1 || o.timeout < 1 || o.people < 1 || o.shared < 0 ||
      o.unknown < 0 || o.unknown > 1 || o.populate < 0 || o.raw_rows < 1 || o.raw_reps < 1)
    usage();
  if (o.shared > 0 && o.shared < o.devices) {
    std::fprintf(stderr, "bench_upload: --shared needs at least as many employees as devices\n");
    std::exit(2);
  }
  return o;
}

// --- the load's shape --------------------------------------------------------

const host::DateTime kUploadsFrom = host::DateTime::make(2024, 1, 1);

// The employees, in the order they are made.
int employees(const Options& o) { return o.shared ? o.shared : o.devices * o.people; }
std::string known_pin(int k) { return std::to_string(10000 + k); }

// Punch i of a device's body n: at second n * punches + i of the uploads,
// so one device never punches twice in a second. Of the shared employees,
// the devices punching in one second name different people.
bool is_unknown(const Options& o, int i) {
  return std::floor((i + 1) * o.unknown + 1e-9) > std::floor(i * o.unknown + 1e-9);
}
std::string punch_pin(const Options& o, int device, int n, int i) {
  if (is_unknown(o, i)) return std::to_string(90000000 + device * 1000 + i % 100);
  if (o.shared) return known_pin((device + 7 * n + i) % o.shared);
  return known_pin(device * o.people + i % o.people);
}
int64_t punch_second(const Options& o, int n, int i) { return static_cast<int64_t>(n) * o.punches + i; }

std::string punch_line(const std::string& pin, host::DateTime t) {
  return pin + "\t" + host::strftime(t) + "\t0\t1\t0\t0";
}

std::string body(const Options& o, int device, int n) {
  std::string out;
  for (int i = 0; i < o.punches; ++i)
    out += punch_line(punch_pin(o, device, n, i), kUploadsFrom.plus_seconds(punch_second(o, n, i))) + "\n";
  return out;
}

std::string serial(int device) { return "BENCH" + std::to_string(100000 + device); }

// --- the client process ------------------------------------------------------

// Runs the devices against the server on `o.client_port` and prints one
// line of counts and latencies for the server's process.
int run_client(const Options& o) {
  struct DeviceResult {
    int64_t uploads = 0, acknowledged = 0, refused = 0, timeouts = 0, failures = 0;
    std::vector<double> latencies;  // microseconds
  };
  std::vector<DeviceResult> results(o.devices);
  const std::string ok = "OK:" + std::to_string(o.punches);
  const auto began = Clock::now();
  const auto stop_at = began + std::chrono::seconds(o.duration);
  std::vector<std::thread> threads;
  for (int d = 0; d < o.devices; ++d)
    threads.emplace_back([&, d] {
      support::HttpClient client(static_cast<unsigned short>(o.client_port), "127.0.0.1",
                                 std::chrono::seconds(o.timeout));
      auto& r = results[d];
      const std::string query = "SN=" + serial(d) + "&table=ATTLOG&Stamp=";
      for (int n = 0; Clock::now() < stop_at; ++n) {
        auto b = body(o, d, n);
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
          // The upload may still be committed: the row count allows it.
          if (std::string(e.what()).find("timed out") != std::string::npos) ++r.timeouts;
          else ++r.failures;
          client.close();
        }
        r.latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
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
  std::printf("CLIENT secs=%.3f uploads=%lld acknowledged=%lld refused=%lld timeouts=%lld failures=%lld p50_ms=%.2f "
              "p90_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
              secs, (long long)all.uploads, (long long)all.acknowledged, (long long)all.refused,
              (long long)all.timeouts, (long long)all.failures, pct(0.50), pct(0.90), pct(0.99),
              all.latencies.empty() ? 0.0 : all.latencies.back() / 1000);
  return 0;
}

struct ClientResult {
  double secs = 0, p50 = 0, p90 = 0, p99 = 0, max = 0;
  long long uploads = 0, acknowledged = 0, refused = 0, timeouts = 0, failures = 0;
};

// This program again, as the client of the server on `port`; its result line.
ClientResult spawn_client(int argc, char** argv, unsigned short port) {
  const std::string text = support::run_self(argc, argv, {"--client", std::to_string(port)});
  ClientResult r;
  const auto at = text.find("CLIENT ");
  if (at == std::string::npos ||
      std::sscanf(text.c_str() + at,
                  "CLIENT secs=%lf uploads=%lld acknowledged=%lld refused=%lld timeouts=%lld failures=%lld "
                  "p50_ms=%lf p90_ms=%lf p99_ms=%lf max_ms=%lf",
                  &r.secs, &r.uploads, &r.acknowledged, &r.refused, &r.timeouts, &r.failures, &r.p50, &r.p90,
                  &r.p99, &r.max) != 10)
    throw std::runtime_error("the client process gave no result: " + text);
  return r;
}

// --- the database before the run and the raw insert --------------------------

int64_t punch_rows(host::Connection& conn) {
  return host::objects<host::Transaction>(conn).count() + host::objects<host::Unregister>(conn).count();
}

// Rows as the server stores them, made from one it made itself, for the
// set-up's millions: punch rows of known people with their employee ids.
class PunchRows {
 public:
  PunchRows(support::ServerFixture& f, const std::vector<host::Terminal>& devices) : devices_(devices) {
    for (auto& row : f.conn().query("SELECT id, emp_code FROM personnel_employee"))
      ids_[host::text(row.at("emp_code"))] = row.at("id");
    shape_ = *attendance::lineToLog(f.m(), devices.front(), punch_line(ids_.begin()->first, kUploadsFrom), true);
  }
  host::ColumnDict make(int device, const std::string& pin, host::DateTime t) const {
    host::ColumnDict d = shape_;
    const auto& dev = devices_[static_cast<size_t>(device)];
    d.set("emp_code", pin);
    d.set("emp_id", ids_.at(pin));
    d.set("punch_time", t);
    d.set("terminal_sn", dev.sn);
    d.set("terminal_alias", dev.alias);
    d.set("terminal_id", dev.id);
    return d;
  }

 private:
  const std::vector<host::Terminal>& devices_;
  std::map<std::string, host::Value> ids_;
  host::ColumnDict shape_;
};

// `rows` punches of the shape's people (round robin, on the devices in
// turn), one every ten seconds up to the first upload, inserted in time
// order as the devices sent them over the years; the log is then copied
// into the file, so the run does not copy the set-up's rows.
void populate(support::ServerFixture& f, const Options& o, const PunchRows& make, int64_t rows) {
  constexpr int64_t kBatch = 100000;
  const std::string path = f.host().db.config().path;
  for (int64_t first = 0; first < rows; first += kBatch) {
    std::vector<host::ColumnDict> batch;
    for (int64_t j = first; j < std::min(rows, first + kBatch); ++j)
      batch.push_back(make.make(static_cast<int>(j % o.devices), known_pin(static_cast<int>(j % employees(o))),
                                kUploadsFrom.plus_seconds(-10 * (rows - j))));
    support::RawInsert(path, "vantic_transaction", batch.front()).run(batch);
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  const int rc = sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot copy the set-up's log into the file");
}

// A page-for-page copy of the server's file as it is now.
void copy_database(const std::string& from, const std::string& to) {
  sqlite3 *src = nullptr, *dst = nullptr;
  sqlite3_open(from.c_str(), &src);
  sqlite3_open(to.c_str(), &dst);
  sqlite3_busy_timeout(src, 5000);
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  const int rc = b ? sqlite3_backup_step(b, -1) : SQLITE_ERROR;
  if (b) sqlite3_backup_finish(b);
  sqlite3_close(src);
  sqlite3_close(dst);
  if (rc != SQLITE_DONE) throw std::runtime_error("cannot copy the database for the raw insert");
}

void remove_database(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix);
}

// Punches per second of each run of the raw insert: the first raw_rows
// punches of known people the devices would send, in the order they would
// send them, each run on a fresh copy of the server's file.
std::vector<double> raw_rates(support::ServerFixture& f, const Options& o, const PunchRows& make) {
  std::vector<host::ColumnDict> rows;
  rows.reserve(static_cast<size_t>(o.raw_rows));
  for (int n = 0; static_cast<int>(rows.size()) < o.raw_rows; ++n)
    for (int d = 0; d < o.devices && static_cast<int>(rows.size()) < o.raw_rows; ++d)
      for (int i = 0; i < o.punches && static_cast<int>(rows.size()) < o.raw_rows; ++i)
        if (!is_unknown(o, i))
          rows.push_back(make.make(d, punch_pin(o, d, n, i), kUploadsFrom.plus_seconds(punch_second(o, n, i))));
  const std::string copy = f.host().db.config().path + ".raw-copy";
  std::vector<double> rates;
  for (int r = 0; r < o.raw_reps; ++r) {
    remove_database(copy);
    copy_database(f.host().db.config().path, copy);
    {
      support::RawInsert raw(copy, "vantic_transaction", rows.front());
      const auto start = Clock::now();
      raw.run(rows);
      rates.push_back(static_cast<double>(rows.size()) / std::chrono::duration<double>(Clock::now() - start).count());
    }
    remove_database(copy);
  }
  return rates;
}

// CPU seconds of this process's threads by name (the server's writer,
// commit and checkpoint threads name themselves), from /proc.
std::map<std::string, double> thread_cpu() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm"), stat(task.path() / "stat");
    std::string name, text;
    std::getline(comm, name);
    std::getline(stat, text);
    // Fields after the name's closing parenthesis: state is the 3rd field,
    // utime and stime the 14th and 15th.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) ticks += std::atof(field.c_str());
    out[name] += ticks / tick;
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  if (o.client_port) return run_client(o);

  host::ServerConfig config = support::ServerFixture::loopback_config();
  config.threads = o.workers;
  config.max_connections = std::max<size_t>(config.max_connections, o.devices + 64);
  config.max_connections_per_address = std::max<size_t>(config.max_connections_per_address, o.devices + 64);
  support::ServerFixture f("[database]\nfull_sync = true\n", config);
  const unsigned workers = o.workers ? o.workers : std::max(1u, std::thread::hardware_concurrency());

  {
    host::DbTransaction tx(f.conn());
    for (int k = 0; k < employees(o); ++k) {
      host::Employee e;
      e.emp_code = known_pin(k);
      host::objects<host::Employee>(f.conn()).insert(e);
    }
    tx.commit();
  }
  std::vector<host::Terminal> devices;
  for (int d = 0; d < o.devices; ++d) devices.push_back(f.add_device(serial(d)));
  const PunchRows make(f, devices);
  if (o.populate) populate(f, o, make, o.populate);
  const int64_t rows_before = punch_rows(f.conn());

  std::printf("devices %d, %d punches per upload, %s, %.0f%% unknown PINs, %lld punches before the run, %d s, "
              "%u server workers, client time-out %d s, port %u\n",
              o.devices, o.punches,
              (o.shared ? std::to_string(o.shared) + " employees shared by all devices"
                        : std::to_string(o.people) + " people of each device's own")
                  .c_str(),
              o.unknown * 100, (long long)rows_before, o.duration, workers, o.timeout, f.port());
  std::fflush(stdout);
  const auto raw = raw_rates(f, o, make);

  const auto cpu_before = thread_cpu();
  const ClientResult c = spawn_client(argc, argv, f.port());
  auto cpu = thread_cpu();
  for (auto& [name, secs] : cpu_before) cpu[name] -= secs;
  // Uploads given up on by their client may still be running on the server:
  // the count is read once it stays put.
  int64_t rows = punch_rows(f.conn());
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t again = punch_rows(f.conn());
    if (again == rows) break;
    rows = again;
  }
  rows -= rows_before;

  const double raw_rate = median(raw);
  const double rate = c.acknowledged / c.secs;
  std::printf("uploads %lld in %.2f s: acknowledged %lld, refused %lld, timed out %lld, failed %lld\n", c.uploads,
              c.secs, c.acknowledged / o.punches, c.refused, c.timeouts, c.failures);
  std::printf("punches acknowledged %lld, new rows in the punch tables %lld (%+lld)\n", c.acknowledged,
              (long long)rows, (long long)(rows - c.acknowledged));
  std::printf("punches/s %.0f, uploads/s %.1f\n", rate, c.uploads / c.secs);
  std::printf("raw insert (%d rows in one transaction, synchronous FULL, on a copy of the file) punches/s: median %.0f"
              " (runs:",
              o.raw_rows, raw_rate);
  for (double r : raw) std::printf(" %.0f", r);
  std::printf(")\nof the raw insert rate: %.3f\n", rate / raw_rate);
  std::printf("upload latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", c.p50, c.p90, c.p99, c.max);
  std::printf("CPU seconds during the uploads: writer %.2f, commit %.2f, checkpoint %.2f\n", cpu["tg-writer"],
              cpu["tg-commit"], cpu["tg-checkpoint"]);
  const bool lost = rows < c.acknowledged;
  if (lost) std::printf("LOST: %lld acknowledged punches are not in the table\n", (long long)(c.acknowledged - rows));
  // One line for scripts.
  std::printf(
      "RESULT devices=%d punches_per_s=%.0f raw_per_s=%.0f ratio=%.4f p50_ms=%.2f p99_ms=%.2f acknowledged=%lld "
      "rows=%lld timeouts=%lld refused=%lld failures=%lld writer_cpu_s=%.2f checkpoint_cpu_s=%.2f\n",
      o.devices, rate, raw_rate, rate / raw_rate, c.p50, c.p99, c.acknowledged, (long long)rows, c.timeouts,
      c.refused, c.failures, cpu["tg-writer"], cpu["tg-checkpoint"]);
  return lost ? 1 : 0;
}
