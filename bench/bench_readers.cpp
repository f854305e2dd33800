// The readers of device text over inputs of 10k, 100k and 1M lines (items):
// the time per line must stay flat as the input grows. Every key is new, the
// worst case for a reader that looks keys up while it builds its dictionary.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <unordered_map>

#include "commands/commands.h"
#include "host/base/records.h"

namespace {

// "Option123=value123" lines (or items) joined by `sep`.
std::string items(int64_t n, std::string_view sep) {
  std::string out;
  for (int64_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += "Option" + std::to_string(i) + "=value" + std::to_string(i);
  }
  return out;
}

// Seconds per line (shown with an SI prefix: "50n" is 50 ns).
void per_line(benchmark::State& state) {
  state.counters["per_line"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Device-information text: one option per line.
void BM_setValueDic(benchmark::State& state) {
  const std::string text = items(state.range(0), "\n");
  for (auto _ : state) benchmark::DoNotOptimize(host::setValueDic(text));
  per_line(state);
}

// One record line of n TAB-separated items.
void BM_lineToDict(benchmark::State& state) {
  const std::string line = "USER " + items(state.range(0), "\t");
  for (auto _ : state) benchmark::DoNotOptimize(host::lineToDict(line));
  per_line(state);
}

// A command result with one item per line.
void BM_parsePosts(benchmark::State& state) {
  const std::string body = "ID=1\nReturn=0\nCMD=DATA\n" + items(state.range(0), "\n");
  for (auto _ : state) benchmark::DoNotOptimize(commands::parsePosts(body));
  per_line(state);
}

// Not a reader: the same keys into a plain hash map, the floor any
// dictionary of this size pays in memory traffic on this machine.
void BM_HashMapFloor(benchmark::State& state) {
  const std::string text = items(state.range(0), "\n");
  for (auto _ : state) {
    std::unordered_map<std::string, std::string> m;
    for (auto line : host::split(text, '\n')) {
      const size_t eq = line.find('=');
      m.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    benchmark::DoNotOptimize(m);
  }
  per_line(state);
}

BENCHMARK(BM_setValueDic)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lineToDict)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_parsePosts)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashMapFloor)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays in the process: each iteration reuses the pages of the
  // one before, so the figures measure the readers rather than how fast the
  // kernel hands out fresh pages (slow and erratic on a busy virtual machine).
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, -1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
