// The gate's cost for a known, cached device (checkDevice + checkAndSave),
// next to a trivial handler dispatched through the same URL table.
#include <benchmark/benchmark.h>

#include "host/net/urls.h"
#include "support/gate_fixture.h"

namespace {

// The baseline: an answer with no device check and no database work.
host::Response trivial(host::Request&) {
  auto r = host::head_response();
  r.write("OK");
  return r;
}

void BM_TrivialDispatch(benchmark::State& state) {
  host::UrlTable urls;
  urls.add("getreq", trivial);
  auto r = support::GateFixture::request("SN=BENCH0001");
  // The same path as BM_FramedDispatch, so the two timings differ only by the gate's work.
  r.path = "/vantic/getrequest";
  for (auto _ : state) benchmark::DoNotOptimize(urls.dispatch(r));
}
BENCHMARK(BM_TrivialDispatch);

void BM_GateCachedKnownDevice(benchmark::State& state) {
  support::GateFixture f;
  f.add_device("BENCH0001");
  auto r = support::GateFixture::request("SN=BENCH0001");
  {
    auto warm = host::head_response();
    auto device = gate::checkDevice(f.m(), r, warm);
    gate::checkAndSave(f.m(), std::move(*device));
  }
  auto before = f.conn().statements();
  for (auto _ : state) {
    auto resp = host::head_response();
    auto device = gate::checkDevice(f.m(), r, resp);
    gate::checkAndSave(f.m(), std::move(*device));
    benchmark::DoNotOptimize(device);
  }
  // The statements run during the timed loop divided by its iterations; a value above zero shows
  // the cached path still reaching the database.
  state.counters["db_statements_per_request"] =
      static_cast<double>(f.conn().statements() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GateCachedKnownDevice);

// The same with one device per thread, all at once: what the caches' locks
// cost when workers serve many devices.
void BM_GateCachedDevicesAtOnce(benchmark::State& state) {
  // Static, so every benchmark thread shares the one fixture that thread 0 builds and fills before
  // the timed loop and frees after it.
  static std::unique_ptr<support::GateFixture> f;
  if (state.thread_index() == 0) {
    f = std::make_unique<support::GateFixture>();
    // One device per thread, each warmed once: with 8 threads, BENCH1000 to BENCH1007.
    for (int i = 0; i < state.threads(); ++i) {
      f->add_device("BENCH" + std::to_string(1000 + i));
      auto r = support::GateFixture::request("SN=BENCH" + std::to_string(1000 + i));
      auto warm = host::head_response();
      auto device = gate::checkDevice(f->m(), r, warm);
      gate::checkAndSave(f->m(), std::move(*device));
    }
  }
  // Each thread asks for its own device, so the threads contend only on the caches, not on one
  // device's record.
  auto r = support::GateFixture::request("SN=BENCH" + std::to_string(1000 + state.thread_index()));
  for (auto _ : state) {
    auto resp = host::head_response();
    auto device = gate::checkDevice(f->m(), r, resp);
    gate::checkAndSave(f->m(), std::move(*device));
    benchmark::DoNotOptimize(device);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) f.reset();
}
// Real time, because with 8 threads the CPU time of one thread does not show the wall time all of
// them take.
BENCHMARK(BM_GateCachedDevicesAtOnce)->Threads(1)->Threads(8)->UseRealTime();

// The whole frame with a trivial answer, through the URL table.
void BM_FramedDispatch(benchmark::State& state) {
  support::GateFixture f;
  f.add_device("BENCH0001");
  host::UrlTable urls;
  urls.add("getreq", [&f](host::Request& req) {
    // The handler's answer is wrapped by the device frame, so the device is checked around a
    // trivial "OK".
    return gate::device_frame(f.m(), req, [](host::Terminal&) { return gate::Answer{"OK"}; });
  });
  auto r = support::GateFixture::request("SN=BENCH0001");
  r.path = "/vantic/getrequest";
  for (auto _ : state) benchmark::DoNotOptimize(urls.dispatch(r));
}
BENCHMARK(BM_FramedDispatch);

}  // namespace

BENCHMARK_MAIN();
