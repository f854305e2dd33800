#pragma once
// A whole host in a fresh temp folder: its own SQLite file (migrated), logs
// and files folders, and a hand-driven clock for cache expiry.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "host/host.h"

namespace support {

class TestHost {
 public:
  // `toml` overlays the built-in defaults; the folders always point into
  // the temp folder, the database file too unless the text names its own.
  explicit TestHost(std::string_view toml = "") : dir_(make_dir()) {
    auto s = host::Settings::from_toml(toml);
    // A file the test prepared is named by the text.
    if (s.get_in("database", "path", {}) == host::Settings().get_in("database", "path", {}))
      s.set_in("database", "path", host::Value((dir_ / "termgate.db").string()));
    // Tests do not need commits to survive a power cut; benchmarks that
    // measure durable writes say full_sync = true themselves.
    if (toml.find("full_sync") == std::string_view::npos)
      s.set_in("database", "full_sync", host::Value(false));
    s.set_in("files", "logs", host::Value((dir_ / "logs").string()));
    s.set_in("files", "photos", host::Value((dir_ / "photos").string()));
    if (!s.has("ADDITION_FILE_ROOT") || s.get("ADDITION_FILE_ROOT") == host::Value("./data/files"))
      s.set("ADDITION_FILE_ROOT", host::Value((dir_ / "files").string()));
    host_ = std::make_unique<host::Host>(std::move(s), [this] { return now_.load(); });
  }
  ~TestHost() {
    host_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  host::Host& host() { return *host_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Moves the caches' clock forward.
  void advance(double seconds) { now_ = now_.load() + seconds; }

 private:
  static std::filesystem::path make_dir() {
    static std::atomic<int> counter{0};
    auto dir = std::filesystem::temp_directory_path() /
               ("termgate-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }

  std::filesystem::path dir_;
  std::atomic<double> now_{1000.0};
  std::unique_ptr<host::Host> host_;
};

}  // namespace support
