// One command-result post of many result lines for one GetFile command, its
// file at the end, against the real termgate binary: the server's CPU time
// and the post's time at two sizes, and their ratio. Given several
// binaries (another build's beside this one), each runs on a database and
// settings of its own, the rounds interleaved, so their figures compare.
//
//   bench_result_post [--binary PATH]... [--small 8000] [--large 32000] [--reps 3]
//
// Without --binary it runs this build's termgate. Each post answers a
// GetFile command queued for it: its first line is the result recorded
// with the file, the others are the same result sent again.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/devices/commands.h"
#include "host/store/db.h"
#include "host/store/models.h"
#include "support/bench_support.h"
#include "support/http_client.h"
#include "support/termgate_process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::vector<std::string> binaries;
  size_t small = 8000;
  size_t large = 32000;
  int reps = 3;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_result_post [--binary PATH]... [--small N] [--large N] [--reps N]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  support::read_options(argc, argv, usage, [&](std::string_view a, const std::string& v) {
    // The server starts in a folder of its own.
    if (a == "--binary") o.binaries.push_back(std::filesystem::absolute(v).string());
    else if (a == "--small") o.small = std::strtoul(v.c_str(), nullptr, 10);
    else if (a == "--large") o.large = std::strtoul(v.c_str(), nullptr, 10);
    else if (a == "--reps") o.reps = std::atoi(v.c_str());
    else return false;
    return true;
  });
  if (o.binaries.empty()) o.binaries.push_back(TERMGATE_BINARY);
  if (o.small == 0 || o.large == 0 || o.reps < 1) usage();
  return o;
}

constexpr std::string_view kSn = "BENCH0001";

// The server's CPU time so far (user and system), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold blanks: utime and
  // stime are the 14th and 15th of the line.
  const size_t after_name = stat.rfind(')');
  if (after_name == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : stat.substr(after_name + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) / ::sysconf(_SC_CLK_TCK);
}

// One binary's server: its folder, its device, its queued GetFile commands
// (one per post), the process and a client.
class Site {
 public:
  Site(const std::string& binary, size_t posts) : binary_(binary) {
    folder_.add_device(std::string(kSn));
    host::DatabaseConfig config;
    config.path = (folder_.dir / "data" / "termgate.db").string();
    {
      host::Database db(config);
      auto& conn = db.conn();
      const auto device = host::objects<host::Terminal>(conn).get({{"sn", host::Value(std::string(kSn))}});
      conn.begin();
      for (size_t i = 0; i < posts; ++i) commands_.push_back(host::saveCmd(conn, device.id, "GetFile /mnt/bench.log"));
      conn.commit();
    }
    server_ = std::make_unique<support::Termgate>(folder_.dir, std::vector<std::string>{"--config", "termgate.toml"},
                                                  binary);
    const std::string port = server_->wait_for(support::kListening);
    if (port.empty()) throw std::runtime_error("the server did not start: " + binary + "\n" + server_->err());
    client_ = std::make_unique<support::HttpClient>(static_cast<unsigned short>(std::stoi(port)), "127.0.0.1",
                                                    std::chrono::seconds(600));
  }

  const std::string& binary() const { return binary_; }

  struct Figures {
    double cpu = 0, wall = 0;
  };
  // Posts `lines` results for the next command; the server's CPU time and
  // the post's time.
  Figures post(size_t lines) {
    const std::string id = std::to_string(commands_.at(next_++));
    std::string body;
    const std::string line = "ID=" + id + "&Return=4&CMD=GetFile&SN=" + std::string(kSn) + "&FILENAME=bench.log";
    for (size_t i = 0; i + 1 < lines; ++i) body += line + "\n";
    body += line + "&Content=tail";
    const double cpu = cpu_seconds(server_->pid());
    const auto start = Clock::now();
    const auto answer = client_->post("/vantic/devicecmd", "SN=" + std::string(kSn), body);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (answer.body != "OK") throw std::runtime_error("answered " + std::to_string(answer.status) + " " + answer.body);
    return {cpu_seconds(server_->pid()) - cpu, wall};
  }

 private:
  std::string binary_;
  support::OperatorFolder folder_;
  std::vector<int64_t> commands_;
  size_t next_ = 0;
  std::unique_ptr<support::Termgate> server_;
  std::unique_ptr<support::HttpClient> client_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::printf("load average at the start: %s\n", support::load_average().c_str());
  std::vector<std::unique_ptr<Site>> sites;
  for (auto& binary : o.binaries) sites.push_back(std::make_unique<Site>(binary, 2 * static_cast<size_t>(o.reps) + 1));
  // Warmed: a first small post each.
  for (auto& site : sites) site->post(o.small);

  std::vector<Site::Figures> small(sites.size(), {1e9, 1e9}), large(sites.size(), {1e9, 1e9});
  auto best = [](Site::Figures& into, Site::Figures got) {
    into.cpu = std::min(into.cpu, got.cpu);
    into.wall = std::min(into.wall, got.wall);
  };
  for (int rep = 0; rep < o.reps; ++rep) {
    for (size_t i = 0; i < sites.size(); ++i) {
      best(large[i], sites[i]->post(o.large));
      best(small[i], sites[i]->post(o.small));
    }
  }
  std::printf("load average at the end: %s\n", support::load_average().c_str());
  std::printf("best of %d, %zu and %zu result lines of one GetFile command, the file at the end:\n", o.reps, o.small,
              o.large);
  std::printf("%-60s %12s %12s %12s %12s %10s %10s\n", "binary", "small CPU s", "large CPU s", "small s", "large s",
              "CPU ratio", "ratio");
  for (size_t i = 0; i < sites.size(); ++i)
    std::printf("%-60s %12.3f %12.3f %12.3f %12.3f %10.2f %10.2f\n", sites[i]->binary().c_str(), small[i].cpu,
                large[i].cpu, small[i].wall, large[i].wall, large[i].cpu / std::max(small[i].cpu, 1e-3),
                large[i].wall / small[i].wall);
  return 0;
}
