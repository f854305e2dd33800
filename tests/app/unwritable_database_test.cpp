// A database file the server's user cannot write is refused at start, with
// the path and the reason named and nothing made beside it; a schema step
// that fills the file's own disk says so. The real binary runs, on files
// the server's user cannot write however this machine allows it.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/store/db.h"
#include "host/store/schema.h"
#include "support/termgate_process.h"

namespace {

namespace fs = std::filesystem;
using support::kListening;
using support::names_in;
using support::OperatorFolder;
using support::Termgate;

const fs::path kFixtures = fs::path(TERMGATE_SOURCE_DIR) / "tests" / "access" / "fixtures";

// Takes away the right to write `path` (a file or a folder) while it lives,
// from the server's user as from the test's: the mode where the test runs
// unprivileged, the immutable attribute as root, whom modes do not stop.
class Unwritable {
 public:
  explicit Unwritable(fs::path path) : path_(std::move(path)) {
    if (::geteuid() != 0) {
      mode_ = fs::status(path_).permissions();
      fs::permissions(path_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
      taken_ = true;
    } else {
      taken_ = immutable(true);
    }
  }
  ~Unwritable() {
    if (!taken_) return;
    if (::geteuid() != 0)
      fs::permissions(path_, mode_);
    else
      immutable(false);
  }
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;
  bool taken() const { return taken_; }

 private:
  bool immutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  fs::path path_;
  fs::perms mode_{};
  bool taken_ = false;
};


}  // namespace

// Each file below once started, listened and answered every upload with a
// failure (or ran the upgrade's first step only to fail it, blaming the
// temporary folder); now the start stops with status 1, naming the path and
// why, and makes nothing beside the file.
TEST(UnwritableDatabase, IsRefusedAtStartNamingThePathAndTheReason) {
  struct Case {
    std::string what;
    // Makes data/termgate.db; what it holds open while the server starts.
    std::function<std::shared_ptr<void>(const OperatorFolder&)> make;
    // What becomes unwritable, below data/.
    std::vector<std::string> unwritable;
    std::string told;  // after the path
    // The file named with the system's reason, below data/.
    std::string named = "";
  } cases[] = {
      {"a file of the current schema",
       [](const OperatorFolder& site) {
         site.add_device("RO00000001");
         return nullptr;
       },
       {"termgate.db"}, "the file cannot be written ("},
      {"a file of an earlier schema",
       [](const OperatorFolder& site) {
         fs::copy_file(kFixtures / "schema8.db", site.dir / "data" / "termgate.db");
         return nullptr;
       },
       {"termgate.db"}, "the file cannot be written ("},
      // The lock file of an earlier start is there; the -wal file is not.
      {"its folder",
       [](const OperatorFolder& site) {
         site.add_device("RO00000001");
         std::ofstream(site.dir / "data" / "termgate.db.lock") << "1\n";
         return nullptr;
       },
       {"."}, "; its folder ./data cannot be written ("},
      // Left by a server another user ran, whose connection is still open.
      {"its -wal and -shm files",
       [](const OperatorFolder& site) {
         site.add_device("RO00000001");
         return std::shared_ptr<void>(
             std::make_shared<host::Connection>((site.dir / "data" / "termgate.db").string(), 1000));
       },
       {"termgate.db-wal", "termgate.db-shm"}, "the file cannot be written: ", "termgate.db-wal"},
      // One of them alone (empty, as another user's connection left it):
      // SQLite made the other before it failed, and named neither.
      {"its -shm file",
       [](const OperatorFolder& site) {
         site.add_device("RO00000001");
         return nullptr;
       },
       {"termgate.db-shm"}, "the file cannot be written: ", "termgate.db-shm"},
      {"its -wal file",
       [](const OperatorFolder& site) {
         site.add_device("RO00000001");
         return nullptr;
       },
       {"termgate.db-wal"}, "the file cannot be written: ", "termgate.db-wal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OperatorFolder site;
    const fs::path data = site.dir / "data";
    fs::create_directories(data);
    const auto held = c.make(site);
    const auto version = [&] {
      host::Connection check((data / "termgate.db").string(), 1000);
      return host::schema_version(check);
    };
    const int64_t version_before = version();
    // A side file missing now (the last connection removed it) is left empty.
    for (const auto& name : c.unwritable)
      if (!fs::exists(data / name)) std::ofstream{data / name};
    const std::set<std::string> names = names_in(data);
    {
      std::vector<std::unique_ptr<Unwritable>> taken;
      for (const auto& name : c.unwritable) {
        taken.push_back(std::make_unique<Unwritable>(data / name));
        if (!taken.back()->taken())
          GTEST_SKIP() << "this machine lets the test take no write right away: running as root, setting the "
                          "immutable attribute needs CAP_LINUX_IMMUTABLE and a file system that keeps it";
      }
      Termgate server(site.dir, {"--config", "termgate.toml"});
      EXPECT_EQ(server.wait_exit(), 1) << server.out();
      EXPECT_NE(server.err().find("database ./data/termgate.db: "), std::string::npos) << server.err();
      EXPECT_NE(server.err().find(c.told), std::string::npos) << server.err();
      if (!c.named.empty()) {
        // The mode stops the server's user; root only the immutable attribute.
        const std::string reason = ::geteuid() == 0 ? "Operation not permitted" : "Permission denied";
        EXPECT_NE(server.err().find((fs::canonical(data) / c.named).string() + " cannot be written (" + reason + ")"),
                  std::string::npos)
            << server.err();
      }
      EXPECT_EQ(server.out().find("listening"), std::string::npos) << server.out();
      EXPECT_EQ(server.out().find("schema step"), std::string::npos) << server.out();
      // Not even the lock file, which the start takes before it opens the file.
      EXPECT_EQ(names_in(data), names);
    }
    EXPECT_EQ(version(), version_before);
  }
}

// A step that fills the disk of the file itself (a small disk of its own,
// the temporary files elsewhere) names that disk, not the temporary folder.
TEST(UnwritableDatabase, AStepThatFillsTheFilesOwnDiskSaysSo) {
  OperatorFolder site("path = \"./data/termgate.db\"", "path = \"./small/termgate.db\"");
  const fs::path small = site.dir / "small";
  fs::create_directories(small);
  // Room for the file and little more.
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=128k") != 0)
    GTEST_SKIP() << "a small disk cannot be mounted here (" << std::strerror(errno) << "): it needs root";
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> unmount(
      &small, [](const fs::path* p) { ::umount2(p->c_str(), MNT_DETACH); });
  fs::copy_file(kFixtures / "schema5.db", small / "termgate.db");

  Termgate server(site.dir, {"--config", "termgate.toml"});
  EXPECT_EQ(server.wait_exit(), 1) << server.out();
  EXPECT_NE(server.err().find("failed: database or disk is full; the file's own disk is full: the disk of the "
                              "file's folder " +
                              small.string() + " has "),
            std::string::npos)
      << server.err();
  EXPECT_EQ(server.out().find("listening"), std::string::npos) << server.out();
}
