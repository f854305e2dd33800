#include "host/net/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host/base/errors.h"

namespace host {

namespace {

// The same file reached through a symbolic link or another spelling of its
// path gets the same lock file.
std::string lock_path(const std::string& database_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(database_path, ec), ec);
  if (ec) resolved = database_path;
  return resolved.string() + ".lock";
}

std::string holder(int fd) {
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string pid(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

}  // namespace

InstanceLock::InstanceLock(const std::string& database_path) : path_(lock_path(database_path)) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw Error(fmt::format("cannot open the lock file {}: {}", path_, std::strerror(errno)));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const std::string pid = holder(fd_);
    ::close(fd_);
    fd_ = -1;
    if (err == EWOULDBLOCK)
      throw Error(fmt::format("another termgate{} serves the database {}: its lock file {} is held. Stop it, or give "
                              "this server its own [database] path",
                              pid.empty() ? "" : " (process " + pid + ")", database_path, path_));
    throw Error(fmt::format("cannot lock {}: {}", path_, std::strerror(err)));
  }
  // The process id, for the operator who wonders who holds it; a courtesy,
  // the lock is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, pid.data(), pid.size(), 0);
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace host
