#pragma once
// One server per database file. Each server keeps its own device cache, so
// two on one file would serve stale stamps and hand one command out twice.
#include <string>

namespace host {

// Holds an exclusive lock on the companion file "<database file>.lock" for
// its lifetime. The kernel drops the lock when the process ends, however it
// ends, so a crashed server never blocks the next start.
class InstanceLock {
 public:
  // Throws Error naming the lock file (and the holder's process id, when
  // it wrote one) when another process holds the lock.
  explicit InstanceLock(const std::string& database_path);
  // Removes the lock file this lock made, unless serving() was called: a
  // start refused leaves nothing beside the database.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The server serves: the lock file stays after it, as after any run.
  void serving() { made_file_ = false; }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool made_file_ = false;
};

}  // namespace host
