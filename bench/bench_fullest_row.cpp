// What another device waits while a device makes small changes to one
// person's fullest legal template row: the real route table on loopback
// with durable commits, in one process. The row: 32 members (the most a
// multi-template row holds) of the longest template [users]
// max_template_bytes allows, of text the row keeps as \u escapes ("nonascii":
// two-byte characters, three times their size stored; "control": control
// characters, six times). Then one device sends operation-log BIODATA lines
// that change one member to another 100-byte template, one request after
// the other, while the probe device posts a one-line attendance upload every
// --interval-ms on its own kept-alive connection.
//
// Side by side in one run, each on a server and file of its own, in turn:
// "256k" (max_template_bytes = 262144, the earlier default) and "default"
// (the built-in default); both without the bound on a person's template
// text, which would refuse the fullest row.
//
//   bench_fullest_row [--reps 2] [--seconds 10] [--interval-ms 5] [--text nonascii|control|both]
//
// The server's console lines are dropped: the report goes to the standard
// output as it was when the benchmark started.
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/base/constants.h"
#include "host/people/templates.h"
#include "support/bench_support.h"
#include "support/large_bodies.h"
#include "support/server_fixture.h"
#include "users/template_rows.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using host::Value;

struct Options {
  int reps = 2;
  int seconds = 10;
  int interval_ms = 5;
  std::string text = "both";
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_fullest_row [--reps N] [--seconds N] [--interval-ms N] [--text nonascii|control|both]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  support::read_options(argc, argv, usage, [&](std::string_view a, const std::string& v) {
    if (a == "--reps") o.reps = std::atoi(v.c_str());
    else if (a == "--seconds") o.seconds = std::atoi(v.c_str());
    else if (a == "--interval-ms") o.interval_ms = std::atoi(v.c_str());
    else if (a == "--text") o.text = v;
    else return false;
    return true;
  });
  if (o.reps < 1 || o.seconds < 1 || o.interval_ms < 1) usage();
  if (o.text != "nonascii" && o.text != "control" && o.text != "both") usage();
  return o;
}

constexpr std::string_view kChanger = "BENCHCHG01";
constexpr std::string_view kProbe = "BENCHPRB01";
constexpr std::string_view kPin = "1001";

std::string member_line(size_t index, const std::string& tmp) {
  return fmt::format("BIODATA PIN={}\tNo=0\tIndex={}\tValid=1\tDuress=0\tType={}\tMajorVer=5\tMinorVer=0\tTmp={}\n",
                     kPin, index, host::bioHand, tmp);
}

// A template of `bytes` bytes of the kind of text.
std::string template_text(const std::string& text, size_t bytes) {
  if (text == "control") return std::string(bytes, '\x01');
  std::string out;
  out.reserve(bytes);
  while (out.size() + 2 <= bytes) out += "\xc3\xa9";  // é
  return out;
}

using support::summarize;
using Summary = support::Latencies;

struct Run {
  int64_t template_bytes = 0;
  size_t row_bytes = 0;
  double filled_s = 0;
  Summary idle, changes, probe;
  int64_t failures = 0;
};

Run run_once(const Options& o, const std::string& settings, const std::string& text) {
  host::ServerConfig config = support::ServerFixture::loopback_config();
  // The row's bounds alone: the person's bound (a megabyte of text) would
  // refuse the fullest row.
  support::ServerFixture f("[database]\nfull_sync = true\n[comm]\nenable_employee_upload = 1\n"
                           "[users]\nmax_person_template_chars = 1073741824\n" + settings,
                           config);
  {
    host::DbTransaction tx(f.conn());
    host::Employee e;
    e.emp_code = std::string(kPin);
    host::objects<host::Employee>(f.conn()).insert(e);
    host::add_employee_area(f.conn(), e.id, f.ordinary_area());
    tx.commit();
  }
  f.add_device(std::string(kChanger));
  f.add_device(std::string(kProbe));

  Run run;
  run.template_bytes = host::max_template_bytes(f.host().settings);
  const std::string largest = template_text(text, static_cast<size_t>(run.template_bytes));
  support::HttpClient changer(f.port(), "127.0.0.1", 900s);
  const std::string query = fmt::format("SN={}&table=OPERLOG&OpStamp=1", kChanger);
  const auto filling = Clock::now();
  // Eight members a request keeps each body within the body limit.
  for (size_t first = 0; first < users::kMaxTemplateMembers; first += 8) {
    std::string body;
    for (size_t i = first; i < first + 8; ++i) body += member_line(i, largest);
    const auto r = changer.post("/vantic/cdata", query, body);
    if (r.body != "OK:8\n") std::fprintf(stderr, "filling the row: %s\n", r.body.c_str());
  }
  run.filled_s = std::chrono::duration<double>(Clock::now() - filling).count();
  const auto rows = host::objects<host::BioData>(f.conn()).filter({{"bio_type", Value(host::bioHand)}}, "id");
  if (rows.size() == 1) run.row_bytes = rows[0].bio_tmp.size();

  support::large_bodies::Probe probe(f.port(), std::string(kProbe), std::string(kPin),
                                     std::chrono::milliseconds(o.interval_ms));
  const auto idle_until = Clock::now() + 2s;
  run.idle = summarize(probe.run([&] { return Clock::now() < idle_until; }));

  std::atomic<bool> changing{true};
  std::vector<double> change_ms;
  std::thread sender([&] {
    const auto until = Clock::now() + std::chrono::seconds(o.seconds);
    for (int n = 0; Clock::now() < until; ++n) {
      const std::string small(100, n % 2 ? 'a' : 'b');
      const auto started = Clock::now();
      changer.post("/vantic/cdata", query, member_line(5, small));
      change_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    changing = false;
  });
  run.probe = summarize(probe.run([&] { return changing.load(); }));
  sender.join();
  run.changes = summarize(change_ms);
  run.failures = probe.failures();
  return run;
}

std::string figures(const Summary& s) {
  return fmt::format("{:.1f}/{:.1f}/{:.1f} ({})", s.p50, s.p99, s.max, s.samples);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  FILE* report = support::report_aside();
  if (!report) {
    std::perror("bench_fullest_row: cannot set the console aside");
    return 1;
  }
  const std::pair<const char*, std::string> servers[] = {{"256k", "max_template_bytes = 262144\n"},
                                                         {"default", ""}};
  std::vector<std::string> texts;
  if (o.text != "control") texts.push_back("nonascii");
  if (o.text != "nonascii") texts.push_back("control");

  std::fprintf(report,
               "probe: one-line attendance upload every %d ms, one kept-alive connection; changes of one member to "
               "100 bytes, one after another, for %d s; durable commits; %d repetitions\n",
               o.interval_ms, o.seconds, o.reps);
  std::fprintf(report, "%-8s %-9s %3s %9s %10s %8s  %-26s %-28s %-30s %s\n", "server", "text", "rep", "template",
               "row bytes", "filled s", "idle probe p50/p99/max ms", "change p50/p99/max ms (n)",
               "busy probe p50/p99/max ms (n)", "probe not OK");
  std::fflush(report);
  for (int rep = 0; rep < o.reps; ++rep)
    for (const std::string& text : texts)
      for (const auto& [name, settings] : servers) {
        const Run r = run_once(o, settings, text);
        std::fprintf(report, "%-8s %-9s %3d %9lld %10zu %8.2f  %-26s %-28s %-30s %lld\n", name, text.c_str(), rep,
                     static_cast<long long>(r.template_bytes), r.row_bytes, r.filled_s, figures(r.idle).c_str(),
                     figures(r.changes).c_str(), figures(r.probe).c_str(), static_cast<long long>(r.failures));
        std::fflush(report);
      }
  return 0;
}
