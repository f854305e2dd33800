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

#include "access/access.h"
#include "host/base/constants.h"
#include "support/punch_world.h"
#include "support/ratio_report.h"

namespace {

constexpr int kEvents = support::PunchWorld::kPunches;

// The punch world of the attendance benchmark, its punches as the access
// events of a panel.
struct World {
  support::PunchWorld& punches;
  gate::Module& m = punches.m;
  host::Terminal& device = punches.device;
  host::Request request;
  std::string body;

  explicit World(int employees) : punches(support::punch_world(employees, host::CONTROL_PANEL_PUSH)) {
    for (auto& [pin, time] : punches.punches)
      body += fmt::format("transaction pin={}\tcardno=0\teventaddr=1\tevent=0\tinoutstatus=0\tverifytype=1\ttime={}\r\n",
                          pin, time);
  }
  bool durable() { return punches.durable(); }
  void clear_punches() { punches.clear_punches(); }
  int64_t stored() { return punches.stored(); }
};

World& world(int employees) {
  static std::map<int, std::unique_ptr<World>> worlds;
  auto& w = worlds[employees];
  if (!w) w = std::make_unique<World>(employees);
  return *w;
}

void BM_RawLimit(benchmark::State& state) {
  support::raw_limit(state, world(static_cast<int>(state.range(0))).punches, "events/s");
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

int main(int argc, char** argv) { return support::run_against_raw_limit(argc, argv, "events/s"); }
