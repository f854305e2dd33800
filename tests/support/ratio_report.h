#pragma once
// Benchmarks that compare each case with a ceiling measured in the same run:
// a reporter that keeps every case's rate, and the table of ratios printed
// after the runs (the medians when run with --benchmark_repetitions).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace support {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::string counter) : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (auto& run : runs)
      if (auto it = run.counters.find(counter_); it != run.counters.end() && !run.error_occurred)
        rates_[run.benchmark_name()] = it->second;
    ConsoleReporter::ReportRuns(runs);
  }

  // Every other case as a fraction of the case named `ceiling`
  // ("BM_RawLimit/200/real_time").
  void print_ratios(const std::string& ceiling, const char* unit) const {
    std::string suffix;
    for (auto& [name, rate] : rates_)
      if (name.ends_with("_median")) suffix = "_median";
    const auto raw = rates_.find(ceiling + suffix);
    if (raw == rates_.end() || raw->second <= 0) return;
    std::printf("\nagainst the raw limit (%.0f %s):\n", raw->second, unit);
    for (auto& [name, rate] : rates_) {
      const bool aggregate = name.find("_mean") != std::string::npos || name.find("_median") != std::string::npos ||
                             name.find("_stddev") != std::string::npos || name.find("_cv") != std::string::npos;
      if (name == raw->first || !name.ends_with(suffix) || (suffix.empty() && aggregate)) continue;
      std::printf("  %-48s %8.0f %s  %.2f of the raw limit\n", name.c_str(), rate, unit, rate / raw->second);
    }
  }

 private:
  std::string counter_;
  std::map<std::string, double> rates_;
};

// The main() of a benchmark measured against its raw limit: runs the
// benchmarks asked for, then prints each one's `unit` as a share of the
// limit's (`BM_RawLimit/200`).
inline int run_against_raw_limit(int argc, char** argv, const char* unit) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(unit);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios("BM_RawLimit/200/real_time", unit);
  benchmark::Shutdown();
  return 0;
}

}  // namespace support
