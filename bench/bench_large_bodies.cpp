// Another device's one-line upload while one large body is stored, beside
// the same device's uploads on an idle server: the real route table on
// loopback with durable commits (full_sync), in one process. The bodies:
//
//   facev7-1000   1,000 facev7 records with distinct faceid for one person
//   facev7-2000   the next 2,000 records of that person
//   options-400k  an options report of 400,000 names (querydata type=options)
//   junk-6mb      a 6 MB access "user" table: one valid record, then junk lines
//   attlog-limit  an attendance body at the size limit
//   oper-user     operation-log USER lines at the size limit, each a new person
//   oper-fp, oper-face, oper-fvein, oper-biodata
//                 operation-log template lines of one kind at the size limit,
//                 for the people oper-user made
//
// For each body, in turn: an idle run (the probe device alone for
// --idle seconds), then the body from another device while the probe goes
// on until the body is answered. The probe posts a one-line attendance
// upload every --interval-ms on its own kept-alive connection (the next
// one at once when an answer took longer). Repeated --reps times, bodies
// and idle runs interleaved. Per body it also prints the server process's
// peak resident set while storing it and the resident set after it, before
// and after malloc_trim.
//
//   bench_large_bodies [--reps 3] [--idle 3] [--interval-ms 5] [--workers N] [--only NAME[,NAME...]]
//
// The server's console lines (one per skipped record) are dropped: the
// report goes to the standard output as it was when the benchmark started.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/base/constants.h"
#include "support/bench_support.h"
#include "support/large_bodies.h"
#include "support/process_status.h"
#include "support/server_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using host::Value;

struct Options {
  int reps = 3;
  int idle = 3;
  int interval_ms = 5;
  unsigned workers = 0;
  std::string only;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_large_bodies [--reps N] [--idle SECONDS] [--interval-ms N] [--workers N]"
               " [--only NAME[,NAME...]]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  support::read_options(argc, argv, usage, [&](std::string_view a, const std::string& v) {
    if (a == "--reps") o.reps = std::atoi(v.c_str());
    else if (a == "--idle") o.idle = std::atoi(v.c_str());
    else if (a == "--interval-ms") o.interval_ms = std::atoi(v.c_str());
    else if (a == "--workers") o.workers = static_cast<unsigned>(std::atoi(v.c_str()));
    else if (a == "--only") o.only = v;
    else return false;
    return true;
  });
  if (o.reps < 1 || o.idle < 1 || o.interval_ms < 1) usage();
  return o;
}

constexpr std::string_view kPanel = "BENCHACP01";
constexpr std::string_view kAttendance = "BENCHATT01";
constexpr std::string_view kProbe = "BENCHPRB01";
using support::large_bodies::attendance_body;
using support::large_bodies::kPeople;
using support::large_bodies::pin;
using support::large_bodies::Probe;
using support::large_bodies::template_lines;
using support::large_bodies::user_lines;

// One large body: the request that carries it.
struct Body {
  std::string name;
  std::string path, query, text;
};

std::string face_records(const std::string& who, int first, int count) {
  // A face template of the usual size, as base64 text.
  static const std::string tmp(1600, 'A');
  std::string out;
  for (int i = first; i < first + count; ++i)
    out += fmt::format("facev7 pin={}\tfaceid={}\tvalid=1\tsize={}\tface={}\n", who, i, tmp.size(), tmp);
  return out;
}

std::string options_report(int names) {
  std::string out = "FirmVer=Ver 8.2";
  for (int i = 0; i < names; ++i) out += fmt::format(",BenchOption{}={}", i, i % 10);
  return out;
}

std::string junk_user_table(size_t bytes) {
  std::string out = fmt::format(
      "user uid=1\tcardno=\tpin={}\tpassword=\tgroup=1\tstarttime=0\tendtime=0\tname=Bench\tprivilege=0\tverify=0\n",
      pin(0));
  while (out.size() + 2 <= bytes) out += "a\n";
  return out;
}

// The bodies of repetition `rep`: a person, a device and punch times of its own.
std::vector<Body> bodies(int rep, size_t max_body) {
  const std::string face_pin = pin(kPeople + rep);
  const std::string panel = fmt::format("SN={}&table=tabledata", kPanel);
  // The people of this repetition's operation-log bodies, new to the server.
  const int64_t people = 100000 + int64_t{rep} * 200000;
  int stamp = 0;
  auto oper = [&](std::string name, std::string text) {
    return Body{std::move(name), "/vantic/cdata",
                fmt::format("SN={}&table=OPERLOG&OpStamp={}", kAttendance, 1000 + rep * 10 + ++stamp), std::move(text)};
  };
  return {
      {"facev7-1000", "/vantic/cdata", panel + "&tablename=facev7&count=1000", face_records(face_pin, 0, 1000)},
      {"facev7-2000", "/vantic/cdata", panel + "&tablename=facev7&count=2000", face_records(face_pin, 1000, 2000)},
      {"options-400k", "/vantic/querydata", fmt::format("SN=BENCHOPT{:02}&type=options", rep), options_report(400000)},
      {"junk-6mb", "/vantic/cdata", panel + "&tablename=user&count=1", junk_user_table(6u << 20)},
      {"attlog-limit", "/vantic/cdata", fmt::format("SN={}&table=ATTLOG&Stamp={}", kAttendance, 1000 + rep),
       attendance_body(max_body, host::DateTime::make(2023 - rep, 1, 1))},
      oper("oper-user", user_lines(max_body, people)),
      oper("oper-fp", template_lines(max_body, "FP", people)),
      oper("oper-face", template_lines(max_body, "FACE", people)),
      oper("oper-fvein", template_lines(max_body, "FVEIN", people)),
      oper("oper-biodata", template_lines(max_body, "BIODATA", people)),
  };
}

using support::summarize;
using Summary = support::Latencies;

struct Run {
  Summary idle, busy;
  double seconds = 0;
  std::string answer;
  long peak_rise_mib = 0, kept_mib = 0, kept_after_trim_mib = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  FILE* report = support::report_aside();
  if (!report) {
    std::perror("bench_large_bodies: cannot set the console aside");
    return 1;
  }
  host::ServerConfig config = support::ServerFixture::loopback_config();
  config.threads = o.workers;
  // Operation-log bodies may make the people they name.
  support::ServerFixture f("[database]\nfull_sync = true\n[comm]\nenable_employee_upload = 1\n", config);
  const unsigned workers = o.workers ? o.workers : std::max(1u, std::thread::hardware_concurrency());

  {
    host::DbTransaction tx(f.conn());
    for (int p = 0; p < kPeople + o.reps; ++p) {
      host::Employee e;
      e.emp_code = pin(p);
      host::objects<host::Employee>(f.conn()).insert(e);
      host::add_employee_area(f.conn(), e.id, f.ordinary_area());
    }
    tx.commit();
  }
  f.add_device(std::string(kAttendance));
  f.add_device(std::string(kProbe));
  f.add_device(std::string(kPanel));
  host::objects<host::Terminal>(f.conn()).update({{"sn", Value(std::string(kPanel))}},
                                                {{"product_type", Value(host::CONTROL_PANEL_PUSH)}});
  for (int rep = 0; rep < o.reps; ++rep) f.add_device(fmt::format("BENCHOPT{:02}", rep));

  std::fprintf(report, "probe: one-line attendance upload every %d ms, one kept-alive connection; %u server workers, "
              "durable commits; idle runs of %d s; %d repetitions\n",
              o.interval_ms, workers, o.idle, o.reps);
  std::fprintf(report, "%-13s %3s %9s %8s  %-22s %-30s %-30s %s\n", "body", "rep", "bytes", "stored s", "answer",
              "idle p50/p99/max ms (n)", "busy p50/p99/max ms (n)", "peak +MiB, kept MiB, after trim");
  std::fflush(report);

  std::map<std::string, std::vector<Run>> runs;
  std::vector<std::string> order;
  Probe probe(f.port(), std::string(kProbe), pin(1), std::chrono::milliseconds(o.interval_ms));
  for (int rep = 0; rep < o.reps; ++rep) {
    for (auto& body : bodies(rep, config.max_body_bytes)) {
      if (!o.only.empty() && ("," + o.only + ",").find("," + body.name + ",") == std::string::npos) continue;
      if (runs.find(body.name) == runs.end()) order.push_back(body.name);
      Run run;
      const auto idle_until = Clock::now() + std::chrono::seconds(o.idle);
      run.idle = summarize(probe.run([&] { return Clock::now() < idle_until; }));

      const long before = support::resident_kib();
      support::reset_peak_resident();
      std::atomic<bool> storing{true};
      std::thread sender([&] {
        support::HttpClient client(f.port(), "127.0.0.1", 900s);
        const auto started = Clock::now();
        try {
          auto r = client.post(body.path, body.query, body.text);
          run.answer = fmt::format("{} {}", r.status, r.body.substr(0, 16));
        } catch (const std::exception& e) {
          run.answer = e.what();
        }
        run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        storing = false;
      });
      run.busy = summarize(probe.run([&] { return storing.load(); }));
      sender.join();
      run.peak_rise_mib = (support::peak_resident_kib() - before) / 1024;
      run.kept_mib = (support::status_kib("VmRSS:") - before) / 1024;
      run.kept_after_trim_mib = (support::resident_kib() - before) / 1024;
      while (!run.answer.empty() && (run.answer.back() == '\n' || run.answer.back() == '\r')) run.answer.pop_back();
      for (char& c : run.answer)
        if (c == '\n') c = ' ';

      std::fprintf(report, "%-13s %3d %9zu %8.2f  %-22s %-30s %-30s %ld, %ld, %ld\n", body.name.c_str(), rep, body.text.size(),
                  run.seconds, run.answer.c_str(),
                  fmt::format("{:.1f}/{:.1f}/{:.1f} ({})", run.idle.p50, run.idle.p99, run.idle.max, run.idle.samples)
                      .c_str(),
                  fmt::format("{:.1f}/{:.1f}/{:.1f} ({})", run.busy.p50, run.busy.p99, run.busy.max, run.busy.samples)
                      .c_str(),
                  run.peak_rise_mib, run.kept_mib, run.kept_after_trim_mib);
      std::fflush(report);
      runs[body.name].push_back(std::move(run));
    }
  }

  std::fprintf(report, "\nmedians over the repetitions:\n%-13s %12s %12s %12s %10s %10s %12s\n", "body", "idle p99 ms",
              "busy p99 ms", "busy/idle", "stored s", "peak +MiB", "kept MiB");
  for (auto& name : order) {
    std::vector<double> idle, busy, secs, peak, kept;
    for (auto& r : runs[name]) {
      idle.push_back(r.idle.p99);
      busy.push_back(r.busy.p99);
      secs.push_back(r.seconds);
      peak.push_back(static_cast<double>(r.peak_rise_mib));
      kept.push_back(static_cast<double>(r.kept_mib));
    }
    std::fprintf(report, "%-13s %12.1f %12.1f %12.1f %10.2f %10.0f %12.0f\n", name.c_str(), median(idle), median(busy),
                median(busy) / std::max(median(idle), 0.001), median(secs), median(peak), median(kept));
  }
  std::fprintf(report, "probe uploads not answered OK:1: %lld\n", static_cast<long long>(probe.failures()));
  return 0;
}
