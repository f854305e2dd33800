#pragma once
// What the punch benchmarks share: a durable host with one device in an
// area, numbered employees, 1,000 punches spread over them (one a second)
// with their punch rows, and the raw insert limit measured on those rows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "attendance/attendance.h"
#include "gate/module.h"
#include "host/host.h"
#include "host/store/models.h"
#include "support/raw_insert.h"
#include "support/test_host.h"

namespace support {

struct PunchWorld {
  static constexpr int kPunches = 1000;

  // The test host turns full sync off unless the text names it.
  TestHost t{"[database]\nbusy_timeout_ms = 5000\nfull_sync = true\n"};
  gate::Module m = gate::load_module(t.host());
  host::Terminal device;
  // The PIN and the time text of each punch.
  std::vector<std::pair<std::string, std::string>> punches;
  // The attendance line of each punch, and what lineToLog makes of it.
  std::string attlog;
  std::vector<host::ColumnDict> rows;

  PunchWorld(int employees, int64_t product_type) {
    auto& conn = t.host().conn();
    host::Area area;
    area.area_code = "office";
    area.area_name = "Office";
    host::objects<host::Area>(conn).insert(area);
    device.sn = "BENCH0001";
    device.alias = "bench";
    device.area_id = area.id;
    device.product_type = product_type;
    host::objects<host::Terminal>(conn).insert(device);
    for (int i = 1; i <= employees; ++i) {
      host::Employee e;
      e.emp_code = std::to_string(i);
      host::objects<host::Employee>(conn).insert(e);
    }
    const auto start = host::DateTime::make(2024, 3, 5, 7, 0, 0);
    for (int i = 0; i < kPunches; ++i) {
      punches.emplace_back(std::to_string(1 + i % employees), host::strftime(start.plus_seconds(i)));
      std::string line = fmt::format("{}\t{}\t0\t1\t0\t0\t0", punches.back().first, punches.back().second);
      rows.push_back(*attendance::lineToLog(m, device, line, true));
      attlog += line + "\r\n";
    }
  }

  // Commits reach the disk before a request is told (the writer syncs the
  // log for each group): what the server runs with unless told otherwise.
  bool durable() { return t.host().db.config().full_sync; }
  void clear_punches() { t.host().conn().exec("DELETE FROM vantic_transaction"); }
  int64_t stored() { return host::objects<host::Transaction>(t.host().conn()).count(); }
};

// One world per number of employees, made on first use.
inline PunchWorld& punch_world(int employees, int64_t product_type) {
  static std::map<int, std::unique_ptr<PunchWorld>> worlds;
  auto& w = worlds[employees];
  if (!w) w = std::make_unique<PunchWorld>(employees, product_type);
  return *w;
}

// The world's rows inserted by one prepared statement in one transaction,
// each iteration on an empty punch table; the rate under `counter`.
inline void raw_limit(benchmark::State& state, PunchWorld& w, const char* counter) {
  RawInsert raw(w.t.host().db.config().path, "vantic_transaction", w.rows.front());
  for (auto _ : state) {
    state.PauseTiming();
    w.clear_punches();
    state.ResumeTiming();
    raw.run(w.rows);
  }
  if (w.stored() != PunchWorld::kPunches) state.SkipWithError("raw insert stored the wrong number of rows");
  state.counters[counter] = benchmark::Counter(PunchWorld::kPunches, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace support
