// What devices downloading one person's templates at once make the server
// hold: the real termgate binary, each run a process of its own on a copy of
// one file, and --downloads (4) devices asking for the same person's user
// and templates at once (GET cdata with PIN), each on its own connection.
// Per run: the rise of the server's peak resident set (VmHWM of
// /proc/<pid>/status, started anew just before the downloads) over its
// resident set before them, what stays afterwards, the longest download and
// what each answer held.
//
// The people, face rows of 32 templates each:
// - "stored-before": 32 rows of 32 templates of 16 KiB (the longest
//   [users] max_template_bytes allows) of control characters, which a row
//   keeps as \u escapes: 3.1 MB a row, 100 MB in all, as a server without a
//   bound on a person's templates stored them;
// - "largest-now": rows of 16-KiB templates of letters up to [users]
//   max_person_template_chars (the default), the most a person stores now.
//
// Side by side in one run, each on the same file: --old (a termgate built
// from an earlier commit; left out when not given) and --new (this build's).
//
//   bench_download_memory [--old PATH] [--new PATH] [--reps 2] [--downloads 4]
//   bench_download_memory --prepare DIR      (the folder alone, to profile a server on)
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/base/constants.h"
#include "host/base/json.h"
#include "host/config/settings.h"
#include "host/people/templates.h"
#include "host/store/db.h"
#include "host/store/models.h"
#include "support/bench_support.h"
#include "support/http_client.h"
#include "support/process_status.h"
#include "support/termgate_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string old_binary;
  std::string new_binary = TERMGATE_BINARY;
  int reps = 2;
  int downloads = 4;
  std::string prepare;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_download_memory [--old PATH] [--new PATH] [--reps N] [--downloads N]\n"
               "       bench_download_memory --prepare DIR\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  support::read_options(argc, argv, usage, [&](std::string_view a, const std::string& v) {
    if (a == "--old") o.old_binary = v;
    else if (a == "--new") o.new_binary = v;
    else if (a == "--reps") o.reps = std::atoi(v.c_str());
    else if (a == "--downloads") o.downloads = std::atoi(v.c_str());
    else if (a == "--prepare") o.prepare = v;
    else return false;
    return true;
  });
  if (o.reps < 1 || o.downloads < 1) usage();
  // The server starts in a folder of its own.
  if (!o.old_binary.empty()) o.old_binary = fs::absolute(o.old_binary).string();
  o.new_binary = fs::absolute(o.new_binary).string();
  return o;
}

constexpr std::string_view kDevice = "BENCHDL001";
const size_t kTemplateBytes = static_cast<size_t>(host::max_template_bytes(host::Settings()));
constexpr size_t kMembers = 32;

struct Person {
  const char* name;
  std::string pin;
  size_t stored_bytes = 0;
};

// One face row of `members` templates of `tmp`, as the server writes it.
std::string face_row(size_t members, const std::string& tmp) {
  host::Map m;
  for (size_t i = 0; i < members; ++i) m.set(std::to_string(i), host::Value(tmp));
  return host::json_dump(host::Value(std::move(m)));
}

size_t add_person(host::Connection& conn, const std::string& pin, const std::vector<std::string>& rows) {
  host::Employee e;
  e.emp_code = pin;
  e.first_name = "Bench " + pin;
  host::objects<host::Employee>(conn).insert(e);
  size_t bytes = 0;
  for (size_t no = 0; no < rows.size(); ++no) {
    host::BioData b;
    b.employee_id = e.id;
    b.bio_type = host::bioFace;
    b.bio_no = static_cast<int64_t>(no);
    b.major_ver = "5";
    b.bio_tmp = rows[no];
    b.sn = std::string(kDevice);
    host::objects<host::BioData>(conn).insert(b);
    bytes += rows[no].size();
  }
  return bytes;
}

// The server's folder: its settings and a file holding the device and the
// people.
std::vector<Person> prepare(const fs::path& dir) {
  fs::create_directories(dir / "data");
  std::ofstream(dir / "termgate.toml") << "[server]\nhost = \"127.0.0.1\"\nport = 0\n"
                                          "[database]\npath = \"./data/termgate.db\"\n";
  host::DatabaseConfig config;
  config.path = (dir / "data" / "termgate.db").string();
  host::Database db(config);
  db.migrate();
  auto& conn = db.conn();
  host::DbTransaction tx(conn);
  host::Area area;
  area.area_code = "2";
  area.area_name = "Head office";
  host::objects<host::Area>(conn).insert(area);
  host::Terminal d;
  d.sn = std::string(kDevice);
  d.alias = "front door";
  d.area_id = area.id;
  d.product_type = host::ATTENDANCE_TERMINAL;
  d.face_func_on = 1;
  host::objects<host::Terminal>(conn).insert(d);

  std::vector<Person> people{{"stored-before", "1001"}, {"largest-now", "1002"}, {"none", "1003"}};
  const std::string full = face_row(kMembers, std::string(kTemplateBytes, '\x01'));
  people[0].stored_bytes = add_person(conn, people[0].pin, std::vector<std::string>(kMembers, full));

  // Rows of letters while the person stays within the bound.
  const std::string letters(kTemplateBytes, 'A');
  const auto bound = static_cast<size_t>(host::max_person_template_chars(host::Settings()));
  std::vector<std::string> rows;
  size_t total = 0, members = 0;
  for (;;) {
    if (members < kMembers && total + face_row(members + 1, letters).size() <= bound) {
      ++members;
      continue;
    }
    if (members == 0) break;
    rows.push_back(face_row(members, letters));
    total += rows.back().size();
    if (members < kMembers) break;
    members = 0;
  }
  people[1].stored_bytes = add_person(conn, people[1].pin, rows);
  add_person(conn, people[2].pin, {});
  tx.commit();
  db.close_all();
  return people;
}

struct Download {
  double seconds = 0;
  size_t bytes = 0;
  size_t face_lines = 0;
  int status = 0;
};

struct Run {
  long before_kib = 0, peak_kib = 0, after_kib = 0;
  double seconds = 0;
  std::vector<Download> downloads;
  bool peak_known = false;
  std::string console;
};

std::vector<Download> download_at_once(unsigned short port, const std::string& pin, int n) {
  std::vector<Download> out(static_cast<size_t>(n));
  std::vector<std::thread> devices;
  for (int i = 0; i < n; ++i)
    devices.emplace_back([&, i] {
      support::HttpClient client(port, "127.0.0.1", 900s);
      const auto started = Clock::now();
      const auto r = client.get("/vantic/cdata", fmt::format("SN={}&PIN={}", kDevice, pin));
      Download& d = out[static_cast<size_t>(i)];
      d.seconds = std::chrono::duration<double>(Clock::now() - started).count();
      d.status = r.status;
      d.bytes = r.body.size();
      for (size_t at = r.body.find("DATA UPDATE FACE"); at != std::string::npos;
           at = r.body.find("DATA UPDATE FACE", at + 1))
        ++d.face_lines;
    });
  for (auto& t : devices) t.join();
  return out;
}

Run run_once(const Options& o, const std::string& binary, const fs::path& prepared, const Person& person,
             const Person& none) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("termgate-dl-{}-{}", ::getpid(), person.pin);
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy(prepared, dir, fs::copy_options::recursive);
  Run run;
  {
    support::Termgate server(dir, {"--config", "termgate.toml"}, binary);
    const std::string port_text = server.wait_for(support::kListening, 60s);
    if (port_text.empty()) {
      std::fprintf(stderr, "%s did not start: %s\n", binary.c_str(), server.err().c_str());
      std::exit(1);
    }
    const auto port = static_cast<unsigned short>(std::stoi(port_text));
    const std::string pid = std::to_string(server.pid());
    // Every loop has served a download (of a person without templates).
    download_at_once(port, none.pin, o.downloads);
    std::this_thread::sleep_for(500ms);
    run.before_kib = support::status_kib("VmRSS:", pid);
    run.peak_known = support::reset_peak_resident(pid);
    const auto started = Clock::now();
    run.downloads = download_at_once(port, person.pin, o.downloads);
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.peak_kib = support::peak_resident_kib(pid);
    run.after_kib = support::status_kib("VmRSS:", pid);
    server.signal(SIGTERM);
    server.wait_exit(60s);
    run.console = server.out();
  }
  fs::remove_all(dir);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  if (!o.prepare.empty()) {
    for (const Person& p : prepare(o.prepare))
      std::printf("%s: PIN %s, %zu bytes of face rows\n", p.name, p.pin.c_str(), p.stored_bytes);
    std::printf("device %s; start a server with --config %s/termgate.toml from that folder\n", kDevice.data(),
                o.prepare.c_str());
    return 0;
  }

  const fs::path prepared = fs::temp_directory_path() / fmt::format("termgate-dl-prepared-{}", ::getpid());
  fs::remove_all(prepared);
  const std::vector<Person> people = prepare(prepared);
  std::vector<std::pair<std::string, std::string>> servers;
  if (!o.old_binary.empty()) servers.emplace_back("old", o.old_binary);
  servers.emplace_back("new", o.new_binary);

  std::printf("load average before: %s\n", support::load_average().c_str());
  std::printf("%d downloads at once of one person's face rows, each on its own connection; %d repetitions\n",
              o.downloads, o.reps);
  for (const auto& [name, path] : servers) std::printf("%s: %s\n", name.c_str(), path.c_str());
  std::printf("%-4s %-14s %3s %10s %8s %12s %10s %14s %12s %s\n", "srv", "person", "rep", "stored MB", "longest s",
              "answer bytes", "face lines", "peak rise MiB", "kept MiB", "cut lines");
  std::fflush(stdout);
  for (int rep = 0; rep < o.reps; ++rep)
    for (size_t p = 0; p < 2; ++p)
      for (const auto& [name, path] : servers) {
        const Run r = run_once(o, path, prepared, people[p], people[2]);
        double longest = 0;
        size_t bytes = 0, lines = 0;
        for (const Download& d : r.downloads) {
          longest = std::max(longest, d.seconds);
          bytes = std::max(bytes, d.bytes);
          lines = std::max(lines, d.face_lines);
          if (d.status != 200) std::printf("  a download answered %d\n", d.status);
        }
        size_t cuts = 0;
        for (size_t at = r.console.find(" cut at template row "); at != std::string::npos;
             at = r.console.find(" cut at template row ", at + 1))
          ++cuts;
        std::printf("%-4s %-14s %3d %10.1f %8.2f %12zu %10zu %14s %12.1f %zu\n", name.c_str(), people[p].name, rep,
                    static_cast<double>(people[p].stored_bytes) / 1e6, longest, bytes, lines,
                    r.peak_known ? fmt::format("{:.1f}", static_cast<double>(r.peak_kib - r.before_kib) / 1024).c_str()
                                 : "unknown",
                    static_cast<double>(r.after_kib - r.before_kib) / 1024, cuts);
        std::fflush(stdout);
      }
  std::printf("load average after: %s\n", support::load_average().c_str());
  fs::remove_all(prepared);
  return 0;
}
