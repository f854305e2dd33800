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

#include "attendance/attendance.h"
#include "host/base/constants.h"
#include "support/punch_world.h"
#include "support/ratio_report.h"

namespace {

constexpr int kPunches = support::PunchWorld::kPunches;

support::PunchWorld& world(int employees) { return support::punch_world(employees, host::ATTENDANCE_TERMINAL); }

void BM_RawLimit(benchmark::State& state) {
  support::raw_limit(state, world(static_cast<int>(state.range(0))), "punches/s");
}

void BM_SaveTransactionNew(benchmark::State& state) {
  auto& w = world(static_cast<int>(state.range(0)));
  if (!w.durable()) return state.SkipWithError("the host does not commit durably");
  for (auto _ : state) {
    state.PauseTiming();
    w.clear_punches();
    state.ResumeTiming();
    auto counts = attendance::save_transaction(w.m, w.device, w.attlog);
    if (counts.okc != kPunches || counts.total_error != 0) state.SkipWithError("punches failed");
  }
  if (w.stored() != kPunches) state.SkipWithError("save_transaction stored the wrong number of rows");
  state.counters["punches/s"] = benchmark::Counter(kPunches, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SaveTransactionDuplicates(benchmark::State& state) {
  auto& w = world(static_cast<int>(state.range(0)));
  if (!w.durable()) return state.SkipWithError("the host does not commit durably");
  w.clear_punches();
  attendance::save_transaction(w.m, w.device, w.attlog);
  for (auto _ : state) {
    auto counts = attendance::save_transaction(w.m, w.device, w.attlog);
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

int main(int argc, char** argv) { return support::run_against_raw_limit(argc, argv, "punches/s"); }
