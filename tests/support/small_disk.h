#pragma once
// A 16 MB file system of its own (a tmpfs) to put a database on and fill
// up under it. Mounting needs root: where it cannot be mounted, mounted()
// is false and why_not() says why, for the test to skip with.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "host/store/db.h"

namespace support {

class SmallDisk {
 public:
  SmallDisk() : path_(std::filesystem::temp_directory_path() / fmt::format("termgate-full-{}", ::getpid())) {
    std::filesystem::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=16m") == 0) {
      mounted_ = true;
      return;
    }
    why_not_ = fmt::format("a small disk cannot be mounted here ({}): it needs root", std::strerror(errno));
    std::filesystem::remove(path_);
  }
  ~SmallDisk() {
    if (!mounted_) return;
    ::umount2(path_.c_str(), MNT_DETACH);
    std::filesystem::remove(path_);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

  // A database file on the disk, with no file of that name left from an
  // earlier case, and the setting of [database] that names it.
  std::filesystem::path fresh_database() {
    const std::filesystem::path db = path_ / "termgate.db";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
    return db;
  }
  static std::string path_setting(const std::filesystem::path& db) {
    return fmt::format("path = \"{}\"\n", db.string());
  }

  // Fills the disk. The log of the database starts again at no length
  // first, so the next commit must grow it and fails.
  void fill(const std::filesystem::path& db) {
    host::Connection(db.string(), 1000).query("PRAGMA wal_checkpoint(TRUNCATE)");
    std::ofstream out(filler(), std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (out.write(block.data(), block.size())) out.flush();
  }
  void free() { std::filesystem::remove(filler()); }

 private:
  std::filesystem::path filler() const { return path_ / "filler"; }

  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace support
