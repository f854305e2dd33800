/*
 * Checks the archive writer saveLogToFile directly against a temporary directory for each process.
 * It then checks the upload archive through the fixture, with SAVE_PUNCH set in a configuration
 * file, which adds every received body to a file named after the device serial. Each fixture
 * creates its directory or configuration file in its constructor and removes it in its destructor,
 * so every test starts empty.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "attendance/fixture.h"
#include "host/base/errors.h"

namespace attendance_test {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes, with binary mode keeping any CR, so the tests can compare
// contents exactly.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ArchiveFileTest : public ::testing::Test {
 protected:
  // The process id in the name keeps parallel test processes apart, and remove_all first clears
  // anything left from an earlier run with the same id.
  ArchiveFileTest() : dir_(fs::temp_directory_path() / ("tg-archive-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~ArchiveFileTest() override { fs::remove_all(dir_); }
  host::StoredFile path(const char* name) { return {dir_, name}; }

  fs::path dir_;
};

TEST_F(ArchiveFileTest, AppendAndOverwrite) {
  const auto p = path("A1.txt");
  // Saving an empty text still creates the file.
  attendance::saveLogToFile(p, "");
  ASSERT_TRUE(fs::exists(p.path()));
  EXPECT_EQ(read(p.path()), "");
  // With the default arguments each call adds to the file: this line, then nothing, then the
  // second line with both flags true, so the three calls leave the two lines joined.
  attendance::saveLogToFile(p, "1\t2024-03-05 07:00:01\t0\t1");
  attendance::saveLogToFile(p, "");
  attendance::saveLogToFile(p, "2\t2024-03-05 07:00:02\t0\t1\n", true, true);
  // No separator: a body without a final line feed runs on into the next.
  EXPECT_EQ(read(p.path()), "1\t2024-03-05 07:00:01\t0\t12\t2024-03-05 07:00:02\t0\t1\n");
  // Passing false as the third argument replaces the content instead of adding to it.
  attendance::saveLogToFile(p, "fresh", false);
  EXPECT_EQ(read(p.path()), "fresh");
  // Overwriting with an empty text empties the file rather than leaving the old content.
  attendance::saveLogToFile(p, "", false, true);
  EXPECT_EQ(read(p.path()), "");
}

TEST_F(ArchiveFileTest, AFileThatCannotBeOpenedThrows) {
  // The parent directory "missing" does not exist, so the file cannot be opened.
  EXPECT_THROW(attendance::saveLogToFile(path("missing/A1.txt"), "x"), host::FileError);
  // The target named here is the test directory itself, which cannot be opened as a file.
  EXPECT_THROW(attendance::saveLogToFile({dir_.parent_path(), dir_.filename()}, "x"), host::FileError);
}

class ArchivedUploadTest : public ::testing::Test {
 protected:
  // config_ is declared before f_, so the file is written before the fixture reads the CONFIG_FILE
  // line that points at it.
  ArchivedUploadTest() : config_(write_config()), f_("CONFIG_FILE = \"" + config_.string() + "\"\n") {
    f_.add_employee("7");
  }
  ~ArchivedUploadTest() override { fs::remove(config_); }

  // The archive is on when the configuration file says SAVE_PUNCH.
  static fs::path write_config() {
    // The process id keeps configuration files of parallel runs apart.
    auto path = fs::temp_directory_path() / ("tg-sys-att-" + std::to_string(::getpid()) + ".toml");
    std::ofstream(path) << "[SYS]\nSAVE_PUNCH = 1\n";
    return path;
  }

  fs::path config_;
  AttendanceFixture f_;
};

TEST_F(ArchivedUploadTest, EveryBodyIsAddedAsReceived) {
  ASSERT_FALSE(f_.m().g_transactions_path.empty());
  // The archive lives in the module's transactions directory as <serial>.txt.
  const fs::path archive = fs::path(f_.m().g_transactions_path) / (std::string(kSn) + ".txt");
  f_.save("");
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(read(archive), "");
  const std::string first = "7\t2024-03-05 07:00:01\t0\t1\r\n", second = "not a punch";
  f_.save(first);
  f_.save(second);  // archived even though it fails
  EXPECT_EQ(read(archive), first + second);
  // Only the first body was a readable punch.
  EXPECT_EQ(f_.punches().size(), 1u);
}

}  // namespace
}  // namespace attendance_test
