// save_rtlog storing a "transaction" body of 1,000 access events, in events
// per second: all new, then all stored before (the panel resends the table),
// next to the raw insert limit of the attendance benchmark measured in the
// same run (the same number of punch rows by one prepared statement in one
// transaction). Both sides commit durably before an iteration ends.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/access.h"
#include "attendance/attendance.h"
#include "gate/module.h"
#include "host/constants.h"
#include "host/host.h"
#include "host/models.h"
#include "support/ratio_report.h"
#include "support/raw_insert.h"
#include "support/test_host.h"

namespace {

constexpr int kEvents = 1000;

// One host, one panel, the employees, a body of their access events and the
// attendance rows of the same punches for the raw limit.
struct World {
  support::TestHost t{"[database]\nbusy_timeout_ms = 5000\nfull_sync = true\n"};
  gate::Module m = gate::load_module(t.host());
  host::Terminal device;
  host::Request request;
  std::string body;
  std::vector<host::ColumnDict> rows;

  explicit World(int employees) {
    auto& conn = t.host().conn();
    host::Area area;
    area.area_code = "office";
    area.area_name = "Office";
    host::objects<host::Area>(conn).insert(area);
    device.sn = "PANEL0001";
    device.alias = "bench";
    device.area_id = area.id;
    device.product_type = host::CONTROL_PANEL_PUSH;
    host::objects<host::Terminal>(conn).insert(device);
    for (int i = 1; i <= employees; ++i) {
      host::Employee e;
      e.emp_code = std::to_string(i);
      host::objects<host::Employee>(conn).insert(e);
    }
    const auto start = host::DateTime::make(2024, 3, 5, 7, 0, 0);
    for (int i = 0; i < kEvents; ++i) {
      const std::string pin = std::to_string(1 + i % employees);
      const std::string time = host::strftime(start.plus_seconds(i));
      body += fmt::format("transaction pin={}\tcardno=0\teventaddr=1\tevent=0\tinoutstatus=0\tverifytype=1\ttime={}\r\n",
                          pin, time);
      rows.push_back(*attendance::lineToLog(m, device, fmt::format("{}\t{}\t0\t1\t0\t0\t0", pin, time), true));
    }
  }

  bool durable() { return host::to_int(t.host().conn().query_one("PRAGMA synchronous")->at("synchronous")) == 2; }
  void clear_punches() { t.host().conn().exec("DELETE FROM vantic_transaction"); }
  int64_t stored() { return host::objects<host::Transaction>(t.host().conn()).count(); }
};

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
  if (w.stored() != kEvents) state.SkipWithError("raw insert stored the wrong number of rows");
  state.counters["events/s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SaveRtlogNew(benchmark::State& state) {
  auto& w = world(static_cast<int>(state.range(0)));
  if (!w.durable()) return state.SkipWithError("the host does not commit durably");
  for (auto _ : state) {
    state.PauseTiming();
    w.clear_punches();
    state.ResumeTiming();
    access_control::save_rtlog(w.m, w.request, w.device, w.body, false);
  }
  if (w.stored() != kEvents) state.SkipWithError("save_rtlog stored the wrong number of rows");
  state.counters["events/s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SaveRtlogResent(benchmark::State& state) {
  auto& w = world(static_cast<int>(state.range(0)));
  if (!w.durable()) return state.SkipWithError("the host does not commit durably");
  w.clear_punches();
  access_control::save_rtlog(w.m, w.request, w.device, w.body, false);
  for (auto _ : state) access_control::save_rtlog(w.m, w.request, w.device, w.body, false);
  if (w.stored() != kEvents) state.SkipWithError("a resent body changed the stored rows");
  state.counters["events/s"] = benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
}

// The argument is the number of employees the events are spread over.
BENCHMARK(BM_RawLimit)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveRtlogNew)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveRtlogResent)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  support::RatioReporter reporter("events/s");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios("BM_RawLimit/200/real_time", "events/s");
  benchmark::Shutdown();
  return 0;
}
