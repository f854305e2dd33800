// Another device's idle polls while one device posts a command-result body
// at the size limit, on the real termgate binary with one worker: the poster
// sends one post of some 290,000 results (ids of no command of the device,
// each looked up and passed over), and a probe device polls the command
// endpoint on its own kept-alive connection, one poll every --interval-ms
// (the next at once when an answer took longer), first --idle seconds alone,
// then until the post is answered. Given several binaries (another build's
// beside this one), each runs on a database and settings of its own, the
// runs interleaved, --reps times.
//
//   bench_result_worker [--binary PATH]... [--reps 3] [--idle 2] [--interval-ms 5]
//
// Without --binary it runs this build's termgate. Prints per run the post's
// time and the probe's latencies idle and while the post was handled, and
// the load average before and after.
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_support.h"
#include "support/http_client.h"
#include "support/termgate_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::vector<std::string> binaries;
  int reps = 3;
  int idle = 2;
  int interval_ms = 5;
};

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_result_worker [--binary PATH]... [--reps N] [--idle SECONDS] [--interval-ms N]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  support::read_options(argc, argv, usage, [&](std::string_view a, const std::string& v) {
    // The server starts in a folder of its own.
    if (a == "--binary") o.binaries.push_back(std::filesystem::absolute(v).string());
    else if (a == "--reps") o.reps = std::atoi(v.c_str());
    else if (a == "--idle") o.idle = std::atoi(v.c_str());
    else if (a == "--interval-ms") o.interval_ms = std::atoi(v.c_str());
    else return false;
    return true;
  });
  if (o.binaries.empty()) o.binaries.push_back(TERMGATE_BINARY);
  if (o.reps < 1 || o.idle < 1 || o.interval_ms < 1) usage();
  return o;
}

constexpr const char* kPoster = "BENCHRES01";
constexpr const char* kProbe = "BENCHPRB01";
// The server's default body limit.
constexpr size_t kMaxBody = size_t{8} << 20;

// Results for ids of no command of the device, up to the size limit.
std::string result_body(size_t& results) {
  std::string body;
  results = 0;
  for (int64_t id = 10000000;; ++id) {
    const std::string line = fmt::format("ID={}&Return=0&CMD=DATA\n", id);
    if (body.size() + line.size() > kMaxBody) return body;
    body += line;
    ++results;
  }
}

// One binary on a database of its own with one worker: the example
// settings, the two devices approved.
class Server {
 public:
  Server(std::string name, const std::string& binary)
      : name_(std::move(name)), folder_("\nworkers = 0\n", "\nworkers = 1\n") {
    folder_.add_devices({kPoster, kProbe});
    process_ = std::make_unique<support::Termgate>(folder_.dir, std::vector<std::string>{"--config", "termgate.toml"},
                                                   binary);
    const std::string port = process_->wait_for(support::kListening);
    if (port.empty()) throw std::runtime_error(name_ + ": the server did not start: " + process_->err());
    port_ = static_cast<unsigned short>(std::stoi(port));
    // Each device's first contact writes what the server notes of it; every
    // poll after it is an idle poll.
    support::HttpClient client(port_);
    for (const char* sn : {kPoster, kProbe})
      for (int i = 0; i < 2; ++i) client.get("/vantic/getrequest", std::string("SN=") + sn);
  }

  const std::string& name() const { return name_; }
  unsigned short port() const { return port_; }

 private:
  std::string name_;
  support::OperatorFolder folder_;
  std::unique_ptr<support::Termgate> process_;  // ends before its folder goes
  unsigned short port_ = 0;
};

// Latencies in milliseconds of the probe's polls made while `busy()` held.
std::vector<double> probe(unsigned short port, std::chrono::milliseconds interval, int64_t& failures,
                          const std::function<bool()>& busy) {
  support::HttpClient client(port, "127.0.0.1", 60s);
  std::vector<double> ms;
  auto next = Clock::now();
  while (busy()) {
    const auto started = Clock::now();
    const auto r = client.get("/vantic/getrequest", std::string("SN=") + kProbe);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    if (r.status != 200 || r.body != "OK") ++failures;
    next = std::max(next + interval, Clock::now());
    std::this_thread::sleep_until(next);
  }
  return ms;
}

void run(Server& server, const std::string& body, const Options& o) {
  const std::chrono::milliseconds interval(o.interval_ms);
  int64_t failures = 0;
  const auto idle_until = Clock::now() + std::chrono::seconds(o.idle);
  const auto idle = support::summarize(probe(server.port(), interval, failures, [&] { return Clock::now() < idle_until; }));

  std::atomic<bool> posting{true};
  double post_seconds = 0;
  std::string answer;
  std::thread poster([&] {
    try {
      support::HttpClient client(server.port(), "127.0.0.1", 600s);
      const auto started = Clock::now();
      const auto r = client.post("/vantic/devicecmd", std::string("SN=") + kPoster, body);
      post_seconds = std::chrono::duration<double>(Clock::now() - started).count();
      answer = fmt::format("{} {}", r.status, r.body);
    } catch (const std::exception& e) {
      answer = e.what();
    }
    posting = false;
  });
  const auto busy = support::summarize(probe(server.port(), interval, failures, [&] { return posting.load(); }));
  poster.join();
  std::printf("%-4s post %6.2f s (%s)  probe idle p99 %6.1f ms | during the post: %5zu polls, p50 %6.1f, p99 %7.1f, "
              "max %7.1f ms%s\n",
              server.name().c_str(), post_seconds, answer.c_str(), idle.p99, busy.samples, busy.p50, busy.p99, busy.max,
              failures ? fmt::format("  ({} polls not answered OK)", failures).c_str() : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  size_t results = 0;
  const std::string body = result_body(results);
  std::printf("a post of %zu results, %zu bytes; one worker; load average %s\n", results, body.size(),
              support::load_average().c_str());
  std::vector<std::unique_ptr<Server>> servers;
  for (const auto& binary : o.binaries) {
    servers.push_back(std::make_unique<Server>(fmt::format("#{}", servers.size() + 1), binary));
    std::printf("%s: %s\n", servers.back()->name().c_str(), binary.c_str());
  }
  for (int rep = 0; rep < o.reps; ++rep)
    for (auto& server : servers) run(*server, body, o);
  std::printf("load average %s\n", support::load_average().c_str());
  return 0;
}
