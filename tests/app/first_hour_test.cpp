// An operator's first hour: the shipped example settings are the built-in
// defaults and serve a modern device, bad attendance options stop the start
// with the key named, and a second server on the same database refuses to
// start. The real binary runs where the start-up itself is under test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "host/base/errors.h"
#include "host/config/settings.h"
#include "host/devices/server_options.h"
#include "host/net/instance_lock.h"
#include "host/store/models.h"
#include "support/http_client.h"
#include "support/server_fixture.h"
#include "support/temp_db.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::Value;

const std::string kExample = std::string(TERMGATE_SOURCE_DIR) + "/config/termgate.example.toml";

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The termgate binary, started in `dir` with `args`, its output in pipes.
class Termgate {
 public:
  Termgate(const fs::path& dir, std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv{const_cast<char*>(TERMGATE_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(TERMGATE_BINARY, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Termgate() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads stdout until `pattern` matches a line; the first group, or "".
  std::string wait_for(const std::regex& pattern, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      if (std::regex_search(stdout_, m, pattern)) return m.size() > 1 ? m[1].str() : m[0].str();
      if (read_some(out_, stdout_, 100) < 0) break;  // the server ended
    }
    return "";
  }
  // Waits for the exit; its status, or -1 when it did not end in time.
  int wait_exit(std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      read_some(err_, stderr_, 0);
      read_some(out_, stdout_, 0);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (read_some(err_, stderr_, 0) > 0) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  const std::string& err() const { return stderr_; }
  const std::string& out() const { return stdout_; }

 private:
  // 1: read some, 0: nothing yet, -1: end of output.
  static int read_some(int fd, std::string& into, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return 0;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return -1;
    into.append(buf, static_cast<size_t>(n));
    return 1;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string stdout_, stderr_;
};

// A folder holding a copy of the example settings, as an operator makes one.
// Only the port changes (another server may use 8081 on this machine).
struct OperatorFolder {
  fs::path dir;

  explicit OperatorFolder(const std::string& replace = "", const std::string& with = "") {
    std::string pattern = (fs::temp_directory_path() / "termgate-site-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    dir = pattern;
    std::string text = read_text(kExample);
    text = std::regex_replace(text, std::regex("\nport = 8081\n"), "\nport = 0\n");
    if (!replace.empty()) text = std::regex_replace(text, std::regex(replace), with);
    std::ofstream(dir / "termgate.toml") << text;
  }
  ~OperatorFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const std::regex kListening(R"(listening on http://[^:]+:(\d+)/)");

}  // namespace

TEST(FirstHour, ExampleSettingsAreExactlyTheDefaults) {
  EXPECT_EQ(host::Settings::file_entries(kExample), host::Settings().all());
  EXPECT_NO_THROW(host::check_att_params(host::Settings::from_file(kExample)));
}

TEST(FirstHour, AttendanceOptionsAreCheckedWithTheKeyNamed) {
  struct Case {
    std::string toml, key;  // key "": accepted
  } cases[] = {
      {"TransType = \"111111111111\"", ""},
      {"TransType = \"1111000000\"", ""},
      {"TransType = 111111111111", ""},  // a number whose digits are the flags
      {"TransType = 1", "TransType"},
      {"TransType = \"111\"", "TransType"},
      {"TransType = \"11112\"", "TransType"},
      {"ErrorDelay = \"45\"", ""},
      {"ErrorDelay = \"soon\"", "ErrorDelay"},
      {"Delay = 1.5", "Delay"},
      {"TransInterval = \"\"", "TransInterval"},
      {"TransTimes = \"08:00;12:30;23:59\"", ""},
      {"TransTimes = \"8:00\"", ""},
      {"TransTimes = 14", "TransTimes"},
      {"TransTimes = \"25:00\"", "TransTimes"},
      {"TransTimes = \"00:00;\"", "TransTimes"},
      {"TransTimes = \"00:00,14:05\"", "TransTimes"},
      {"Realtime = \"anything\"", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto settings = host::Settings::from_toml("[att_params]\n" + c.toml + "\n");
    if (c.key.empty()) {
      EXPECT_NO_THROW(host::check_att_params(settings));
      continue;
    }
    try {
      host::check_att_params(settings);
      ADD_FAILURE() << "accepted";
    } catch (const host::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("[att_params] " + c.key + " = "), std::string::npos) << e.what();
    }
  }
}

// A failed option block is answered "ERROR" as before, and the console says
// why even at DEBUG 0.
TEST(FirstHour, AFailedOptionBlockIsPrintedWithoutDebug) {
  support::ServerFixture f("DEBUG = 0\n[att_params]\nTransType = \"111\"\n");
  f.add_device("OPTS0001");
  testing::internal::CaptureStdout();
  auto r = f.get("cdata", "SN=OPTS0001&options=all&pushver=2.4.1");
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.body, "ERROR\n");
  EXPECT_NE(console.find("[*]Option block for OPTS0001 failed: TransType"), std::string::npos) << console;
}

TEST(FirstHour, OneServerPerDatabaseFile) {
  support::TempDb tmp;
  {
    host::InstanceLock first(tmp.path());
    EXPECT_EQ(first.path(), fs::weakly_canonical(tmp.path()).string() + ".lock");
    // Another spelling of the path, or a link to the file, is the same file.
    const fs::path link = fs::path(tmp.dir()) / "link.db";
    fs::create_symlink(tmp.path(), link);
    for (const std::string& path : {tmp.path(), tmp.dir() + "/./termgate.db", link.string()}) {
      try {
        host::InstanceLock second(path);
        ADD_FAILURE() << "a second lock on " << path;
      } catch (const host::Error& e) {
        EXPECT_NE(std::string(e.what()).find(first.path()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("process " + std::to_string(::getpid())), std::string::npos);
      }
    }
  }
  // Released with its holder.
  EXPECT_NO_THROW(host::InstanceLock again(tmp.path()));
}

// The example copied as it is (on a free port) serves a device of protocol
// 2.4.1 its option block; a second server on the same folder refuses to
// start and names the lock file; the first stops cleanly on SIGTERM.
TEST(FirstHour, ExampleSettingsServeAModernDeviceAndASecondServerIsRefused) {
  OperatorFolder site;
  {
    // The device an operator has moved into an ordinary area.
    host::DatabaseConfig config;
    config.path = (site.dir / "data" / "termgate.db").string();
    fs::create_directories(site.dir / "data");
    host::Database db(config);
    db.migrate();
    host::Area area;
    area.area_code = "2";
    area.area_name = "Head office";
    host::objects<host::Area>(db.conn()).insert(area);
    host::Terminal d;
    d.sn = "TGX0000000001";
    d.alias = "front door";
    d.area_id = area.id;
    d.product_type = host::ATTENDANCE_TERMINAL;
    host::objects<host::Terminal>(db.conn()).insert(d);
  }

  Termgate first(site.dir, {"--config", "termgate.toml"});
  const std::string port = first.wait_for(kListening);
  ASSERT_FALSE(port.empty()) << first.out() << first.err();

  support::HttpClient client(static_cast<unsigned short>(std::stoi(port)));
  auto r = client.get("/vantic/cdata", "SN=TGX0000000001&options=all&pushver=2.4.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("GET OPTION FROM: TGX0000000001\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("TransFlag=TransData AttLog\tOpLog\tAttPhoto\tEnrollFP\tEnrollUser\tFPImag\tChgUser\tChgFP\tFACE\t"
                        "UserPic\tFVEIN\tBioPhoto\n"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("TransTimes=00:00;14:05\n"), std::string::npos);

  Termgate second(site.dir, {"--config", "termgate.toml"});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.err().find("data/termgate.db.lock is held"), std::string::npos) << second.err();
  EXPECT_EQ(second.out().find("listening"), std::string::npos);

  // The first goes on serving, and stops cleanly.
  EXPECT_EQ(client.get("/vantic/cdata", "SN=TGX0000000001&options=all&pushver=2.4.1").status, 200);
  client.close();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.err();
}

TEST(FirstHour, BadAttendanceOptionsStopTheStart) {
  OperatorFolder site("TransType = \"111111111111\"", "TransType = 1");
  Termgate server(site.dir, {"--config", "termgate.toml"});
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_NE(server.err().find("[att_params] TransType = 1"), std::string::npos) << server.err();
  EXPECT_FALSE(fs::exists(site.dir / "data" / "termgate.db"));  // nothing opened
}
