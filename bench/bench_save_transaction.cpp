// save_transaction storing an ATTLOG body of 1,000 punches, in punches per
// second: all new punches, then all duplicates (the device resends a body),
// next to the raw limit measured in the same run: the same rows inserted by
// one prepared statement in one transaction.
//
// The raw limit talks to SQLite directly, on purpose: it is the ceiling of
// the database itself, without the host layer. Both sides commit before an
// iteration ends, with the server's durable default (WAL, synchronous FULL:
// every commit reaches the disk), so a punch counted is a punch committed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attendance/attendance.h"
#include "gate/module.h"
#include "host/constants.h"
#include "host/host.h"
#include "host/models.h"
#include "support/ratio_report.h"
#include "support/raw_insert.h"
#include "support/test_host.h"

namespace {

constexpr int kPunches = 1000;

// One host, one device, the employees and a body of their punches.
struct World {
  // The test host turns full sync off unless the text names it.
  support::TestHost t{"[database]\nbusy_timeout_ms = 5000\nfull_sync = true\n"};
  gate::Module m = gate::load_module(t.host());
  host::Terminal device;
  std::string body;
  std::vector<host::ColumnDict> rows;  // what lineToLog makes of the body

  explicit World(int employees) {
    auto& conn = t.host().conn();
    host::Area area;
    area.area_code = "office";
    area.area_name = "Office";
    host::objects<host::Area>(conn).insert(area);
    device.sn = "BENCH0001";
    device.alias = "bench";
    device.area_id = area.id;
    device.product_type = host::ATTENDANCE_TERMINAL;
    host::objects<host::Terminal>(conn).insert(device);
    for (int i = 1; i <= employees; ++i) {
      host::Employee e;
      e.emp_code = std::to_string(i);
      host::objects<host::Employee>(conn).insert(e);
    }
    const auto start = host::DateTime::make(2024, 3, 5, 7, 0, 0);
    for (int i = 0; i < kPunches; ++i) {
      std::string line = fmt::format("{}\t{}\t0\t1\t0\t0\t0", 1 + i % employees, host::strftime(start.plus_seconds(i)));
      rows.push_back(*attendance::lineToLog(m, device, line, true));
      body += line + "\r\n";
    }
  }

  // synchronous = FULL (2): what the server runs with unless told otherwise.
  bool durable() { return host::to_int(t.host().conn().query_one("PRAGMA synchronous")->at("synchronous")) == 2; }
  void clear_punches() { t.host().conn().exec("DELETE FROM vantic_transaction"); }
  int64_t stored() { return host::objects<host::Transaction>(t.host().conn()).count(); }
};

// By number of employees: the body's punches are spread over them.
World& world(int employees) {
  static std::map<int, std::unique_ptr<World>> worlds;
  auto& w = worlds[employees];
  if (!w) w = std::make_unique<World>(employees);
  return *w;
}

void BM_RawLimit(benchmark::State& state) {
  auto& w = world(static_cast<int>(state.range(0)));
  support::RawInsert raw(w.t.host().db.config().path, "vantic_transaction", w.rows.front());
  for (auto _ : state) {
    state.PauseTiming();
    w.clear_punches();
    state.ResumeTiming();
    raw.run(w.rows);
  }
  if (w.stored() != kPunches) state.SkipWithError("raw insert stored the wrong number of rows");
  state.counters["punches/s"] = benchmark::Counter(kPunches, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SaveTransactionNew(benchmark::State& state) {
  auto& w = world(static_cast<int>(state.range(0)));
  if (!w.durable()) return state.SkipWithError("the host does not commit durably");
  for (auto _ : state) {
    state.PauseTiming();
    w.clear_punches();
    state.ResumeTiming();
    auto counts = attendance::save_transaction(w.m, w.device, w.body);
    if (counts.okc != kPunches || counts.total_error != 0) state.SkipWithError("punches failed");
  }
  if (w.stored() != kPunches) state.SkipWithError("save_transaction stored the wrong number of rows");
  state.counters["punches/s"] = benchmark::Counter(kPunches, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SaveTransactionDuplicates(benchmark::State& state) {
  auto& w = world(static_cast<int>(state.range(0)));
  if (!w.durable()) return state.SkipWithError("the host does not commit durably");
  w.clear_punches();
  attendance::save_transaction(w.m, w.device, w.body);
  for (auto _ : state) {
    auto counts = attendance::save_transaction(w.m, w.device, w.body);
    if (counts.okc != kPunches || counts.total_error != 0) state.SkipWithError("punches failed");
  }
  if (w.stored() != kPunches) state.SkipWithError("duplicates changed the stored rows");
  state.counters["punches/s"] = benchmark::Counter(kPunches, benchmark::Counter::kIsIterationInvariantRate);
}

// The argument is the number of employees: 200 (five punches each, a day of
// a busy site) and 1,000 (every punch another person).
BENCHMARK(BM_RawLimit)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveTransactionNew)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveTransactionDuplicates)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  support::RatioReporter reporter("punches/s");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios("BM_RawLimit/200/real_time", "punches/s");
  benchmark::Shutdown();
  return 0;
}
