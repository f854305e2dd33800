/*
 * Checks that gate::load_module turns a support::TestHost's settings into module fields: the
 * values after a plain load, optional features switched on by settings, the raw punch archive
 * folder decided by the [SYS] SAVE_PUNCH value in the file CONFIG_FILE names, and the is_ip4
 * pattern. Each test builds a fresh host, sometimes from settings TOML, and loads the module from
 * it.
 */
#include "gate/module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_host.h"

namespace fs = std::filesystem;

namespace {

// Writes CONFIG_FILE with the given [SYS] body and returns settings TOML
// pointing at it.
std::string with_config(const fs::path& dir, const std::string& sys_body) {
  // The file has to be written before the returned TOML reaches a TestHost, since loading reads it
  // through CONFIG_FILE.
  auto path = dir / "sys.toml";
  std::ofstream(path) << sys_body;
  return "CONFIG_FILE = \"" + path.string() + "\"\n";
}

}  // namespace

TEST(ModuleLoad, ValuesAfterLoading) {
  support::TestHost t;
  auto m = gate::load_module(t.host());
  EXPECT_EQ(m.g_test_code, "46325031");
  EXPECT_TRUE(m.g_use_new_sync);
  EXPECT_FALSE(m.g_should_caculation_range);
  EXPECT_FALSE(m.g_support_chronoledge_visitor);
  EXPECT_FALSE(m.cloud_version);
  EXPECT_EQ(m.g_transactions_path, "");
  EXPECT_EQ(m.attEventlist.size(), 18u);
  EXPECT_EQ(m.attEventlist.front(), "0");
  EXPECT_EQ(m.attEventlist.back(), "207");
  EXPECT_LT(std::abs(m.server_time_delta), 15 * 3600);
}

TEST(ModuleLoad, OptionalFeaturesFollowSettings) {
  support::TestHost t("CLOUD_VERSION = 0\n[visitors]\nenabled = true\n");
  auto m = gate::load_module(t.host());
  EXPECT_TRUE(m.cloud_version);  // presence alone
  EXPECT_TRUE(m.g_support_chronoledge_visitor);
}

TEST(ModuleLoad, RawPunchArchiveFolder) {
  struct Case {
    const char* sys;  // nullptr: no CONFIG_FILE at all
    bool archive_on;
  } cases[] = {
      {nullptr, false},
      {"[SYS]\n", false},
      {"[SYS]\nSAVE_PUNCH = 0\n", false},
      {"[SYS]\nSAVE_PUNCH = 1\n", true},
      {"[SYS]\nSAVE_PUNCH = -1\n", true},
      {"[SYS]\nSAVE_PUNCH = \"on\"\n", false},
  };
  for (auto& c : cases) {
    // The process id keeps the scratch folder of concurrent test runs apart; it is removed at the
    // end of each case.
    fs::path scratch = fs::temp_directory_path() / ("tg-sys-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    // A null body gives empty settings, so CONFIG_FILE is absent rather than pointing at an empty
    // file.
    support::TestHost t(c.sys ? with_config(scratch, c.sys) : "");
    auto m = gate::load_module(t.host());
    // Per the cases, a nonzero integer SAVE_PUNCH (1 or -1) switches the archive on, while 0, a
    // missing key or a string leaves it off.
    auto expected = t.dir() / "files" / "transactions";
    if (c.archive_on) {
      EXPECT_EQ(m.g_transactions_path, expected.string()) << c.sys;
      EXPECT_TRUE(fs::is_directory(expected)) << c.sys;
    } else {
      EXPECT_EQ(m.g_transactions_path, "") << (c.sys ? c.sys : "no CONFIG_FILE");
      // When the archive is off, loading must not create the folder either.
      EXPECT_FALSE(fs::exists(expected));
    }
    fs::remove_all(scratch);
  }
}

TEST(ModuleLoad, ArchiveFolderAlreadyPresentOrNotCreatable) {
  fs::path scratch = fs::temp_directory_path() / ("tg-sys2-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  auto config = with_config(scratch, "[SYS]\nSAVE_PUNCH = 1\n");
  {
    support::TestHost t(config);
    // A folder that already holds a file is reused as it is, and its contents are kept.
    fs::create_directories(t.dir() / "files" / "transactions");
    std::ofstream(t.dir() / "files" / "transactions" / "keep.txt") << "x";
    auto m = gate::load_module(t.host());
    EXPECT_EQ(m.g_transactions_path, (t.dir() / "files" / "transactions").string());
    EXPECT_TRUE(fs::exists(t.dir() / "files" / "transactions" / "keep.txt"));
  }
  {
    // ADDITION_FILE_ROOT is a plain file: the folder cannot be created.
    auto blocker = scratch / "blocker";
    std::ofstream(blocker) << "x";
    // The appended ADDITION_FILE_ROOT points at a regular file, so the folder cannot be made; the
    // path stays empty and loading does not throw.
    support::TestHost t(config + "ADDITION_FILE_ROOT = \"" + blocker.string() + "\"\n");
    auto m = gate::load_module(t.host());
    EXPECT_EQ(m.g_transactions_path, "");
  }
  {
    support::TestHost t(config);
    // Without ADDITION_FILE_ROOT there is no root to build the folder under, so the path stays
    // empty even though SAVE_PUNCH is on.
    t.host().settings.erase("ADDITION_FILE_ROOT");
    EXPECT_EQ(gate::load_module(t.host()).g_transactions_path, "");
  }
  fs::remove_all(scratch);
}

TEST(ModuleLoad, Ip4Pattern) {
  support::TestHost t;
  auto m = gate::load_module(t.host());
  // Per the cases, an octet may carry a leading zero but must be at most 255; exactly four octets,
  // no blanks around them, no letters.
  for (auto ok : {"198.51.100.7", "0.0.0.0", "255.255.255.255", "01.2.3.4"})
    EXPECT_TRUE(m.is_ip4(ok)) << ok;
  for (auto bad : {"256.1.1.1", "198.51.100", "1.2.3.4.5", " 1.2.3.4", "1.2.3.4 ", "a.b.c.d", ""})
    EXPECT_FALSE(m.is_ip4(bad)) << bad;
}
