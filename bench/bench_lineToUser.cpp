// An OPERLOG body of 1,000 lines (a USER and an FP line for each of 500
// people) through lineToUser, as the upload endpoint hands them over: once
// into an empty installation, and again when nothing changed, which must
// cost no database write.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "host/base/codec.h"
#include "users/fixture.h"

namespace {

constexpr int kPeople = 500;

std::vector<std::string> operlog_body() {
  // A template of the size devices send (about 1.2 KB of Base64).
  std::string raw;
  for (int i = 0; i < 900; ++i) raw.push_back(static_cast<char>(i * 37 % 251));
  const std::string tmp = host::b64encode(raw);
  std::vector<std::string> lines;
  for (int p = 1; p <= kPeople; ++p) {
    lines.push_back(fmt::format("USER PIN={}\tName=Person {}\tPri=0\tPasswd=\tCard={}\tGrp=1\tTZ=0000000000000000\tVerify=0",
                                p, p, 100000 + p));
    lines.push_back(fmt::format("FP PIN={}\tFID=6\tSize={}\tValid=1\tTMP={}", p, tmp.size(), tmp));
  }
  return lines;
}

void upload(users_test::UsersFixture& f, const std::vector<std::string>& lines) {
  for (auto& line : lines) benchmark::DoNotOptimize(users::lineToUser(f.m(), f.dev, line, true));
}

void BM_OperlogFirstUpload(benchmark::State& state) {
  const auto lines = operlog_body();
  uint64_t writes = 0, statements = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto f = std::make_unique<users_test::UsersFixture>();
    const uint64_t w = f->conn().writes(), s = f->conn().statements();
    state.ResumeTiming();
    upload(*f, lines);
    state.PauseTiming();
    writes += f->conn().writes() - w;
    statements += f->conn().statements() - s;
    f.reset();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations() * lines.size());
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["db_writes_per_line"] = static_cast<double>(writes) / n;
  state.counters["db_statements_per_line"] = static_cast<double>(statements) / n;
}
BENCHMARK(BM_OperlogFirstUpload)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OperlogUnchanged(benchmark::State& state) {
  const auto lines = operlog_body();
  users_test::UsersFixture f;
  upload(f, lines);
  const uint64_t w = f.conn().writes(), s = f.conn().statements();
  for (auto _ : state) upload(f, lines);
  const uint64_t writes = f.conn().writes() - w;
  const double n = static_cast<double>(state.iterations() * lines.size());
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["db_writes"] = static_cast<double>(writes);
  state.counters["db_statements_per_line"] = static_cast<double>(f.conn().statements() - s) / n;
  if (writes != 0) state.SkipWithError("an unchanged upload wrote to the database");
}
BENCHMARK(BM_OperlogUnchanged)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
