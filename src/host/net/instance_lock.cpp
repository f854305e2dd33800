#include "host/net/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

constexpr int kTurns = 10;

// Whether `fd` is still the file at `path`: a refused start removes the
// lock file it made while it holds the lock, and a start that opened the
// file before that holds the lock of a file no longer there.
bool still_at(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

InstanceLock::InstanceLock(const std::string& database_path) : path_(lock_path(database_path)) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  // A turn ends when another start removed the file meanwhile; a link to
  // nowhere looks so at every turn.
  for (int turn = 1;; ++turn) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    made_file_ = fd_ >= 0;
    if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0 && errno == ENOENT && turn < kTurns) continue;
    if (fd_ < 0) throw Error(fmt::format("cannot open the lock file {}: {}", path_, std::strerror(errno)));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      const std::string pid = holder(fd_);
      ::close(fd_);
      fd_ = -1;
      if (err == EWOULDBLOCK)
        throw Error(fmt::format("another termgate{} serves the database {}: its lock file {} is held. Stop it, or "
                                "give this server its own [database] path",
                                pid.empty() ? "" : " (process " + pid + ")", database_path, path_));
      throw Error(fmt::format("cannot lock {}: {}", path_, std::strerror(err)));
    }
    if (still_at(fd_, path_)) break;
    ::close(fd_);
    fd_ = -1;
    if (turn >= kTurns) throw Error(fmt::format("cannot lock {}: other starts removed it {} times", path_, kTurns));
  }
  // The process id, for the operator who wonders who holds it; a courtesy,
  // the lock is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) == 0) (void)!::pwrite(fd_, pid.data(), pid.size(), 0);
}

InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  // Removed while still held, so that no other start locks it meanwhile.
  if (made_file_) ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace host
