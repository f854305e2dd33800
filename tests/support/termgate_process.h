#pragma once
// The real termgate binary as an operator runs it: a folder holding a copy of
// the example settings, the process started in it with its output read from
// pipes, and its signals and exit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/base/constants.h"
#include "host/store/models.h"
#include "support/file_reads.h"

namespace support {

inline const std::string kExampleSettings = std::string(TERMGATE_SOURCE_DIR) + "/config/termgate.example.toml";

// The termgate binary (this build's, unless told), started in `dir` with
// `args`, its output in pipes.
class Termgate {
 public:
  Termgate(const std::filesystem::path& dir, std::vector<std::string> args, std::string binary = TERMGATE_BINARY) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv{binary.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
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
  std::string wait_for(const std::regex& pattern, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      if (std::regex_search(stdout_, m, pattern)) return m.size() > 1 ? m[1].str() : m[0].str();
      if (read_some(out_, stdout_, 100) < 0) break;  // the server ended
    }
    return "";
  }
  // Waits for the exit; its status, or -1 when it did not end in time (a
  // limit of 0 only asks).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (exited_) return status_;
      read_some(err_, stderr_, 0);
      read_some(out_, stdout_, 0);
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        while (read_some(err_, stderr_, 0) > 0) {
        }
        while (read_some(out_, stdout_, 0) > 0) {
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waits until the process has `file` open (it has reached the database:
  // its stop signals are blocked from before that); false when it ended or
  // did not within `limit`.
  bool wait_open(const std::filesystem::path& file, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto wanted = std::filesystem::weakly_canonical(file);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && !exited_) {
      std::error_code ec;
      for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec) == wanted) return true;
      }
      if (wait_exit(std::chrono::milliseconds(0)) != -1) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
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
  int status_ = -1;
  std::string stdout_, stderr_;
};

// A folder holding a copy of the example settings, as an operator makes one.
// Only the port changes (another server may use 8081 on this machine).
struct OperatorFolder {
  std::filesystem::path dir;

  explicit OperatorFolder(const std::string& replace = "", const std::string& with = "") {
    std::string pattern = (std::filesystem::temp_directory_path() / "termgate-site-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
    dir = pattern;
    std::string text = read_bytes(kExampleSettings);
    text = std::regex_replace(text, std::regex("\nport = 8081\n"), "\nport = 0\n");
    if (!replace.empty()) text = std::regex_replace(text, std::regex(replace), with);
    std::ofstream(dir / "termgate.toml") << text;
  }
  // Devices the operator has moved into an ordinary area, in the database
  // the settings name; once per folder, before the server starts.
  void add_devices(const std::vector<std::string>& serials) const {
    host::DatabaseConfig config;
    config.path = (dir / "data" / "termgate.db").string();
    std::filesystem::create_directories(dir / "data");
    host::Database db(config);
    db.migrate();
    host::Area area;
    area.area_code = "2";
    area.area_name = "Head office";
    host::objects<host::Area>(db.conn()).insert(area);
    for (const auto& sn : serials) {
      host::Terminal d;
      d.sn = sn;
      d.alias = "front door";
      d.area_id = area.id;
      d.product_type = host::ATTENDANCE_TERMINAL;
      host::objects<host::Terminal>(db.conn()).insert(d);
    }
  }
  void add_device(const std::string& sn) const { add_devices({sn}); }
  ~OperatorFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The console line that names the port; its first group is the port.
inline const std::regex kListening(R"(listening on http://[^:]+:(\d+)/)");

}  // namespace support
