#include "host/config/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <fstream>

#include "host/base/errors.h"
#include "host/people/templates.h"

using host::Settings;
using host::Value;

TEST(Settings, ThreeWaysOfReading) {
  auto s = Settings::from_toml(R"(
CLOUD_VERSION = 0
FORCE_VERIFY_TYPE = -1
DEBUG = true
REGION = "EU"
)");
  // Presence alone: a false-looking value is still present.
  EXPECT_TRUE(s.has("CLOUD_VERSION"));
  EXPECT_FALSE(s.has("IS_SUPPORTABCPIN"));
  // With default.
  EXPECT_EQ(s.get("REGION", Value("x")), Value("EU"));
  EXPECT_EQ(s.get("IS_SUPPORTABCPIN", Value(7)), Value(7));
  // Without default: a missing entry is a failure.
  EXPECT_EQ(s.get("FORCE_VERIFY_TYPE"), Value(-1));
  EXPECT_THROW(s.get("IS_SUPPORTABCPIN"), host::KeyError);
  // DEBUG true reads as 1.
  EXPECT_EQ(s.debug(), 1);
}

TEST(Settings, DefaultsWithoutFile) {
  Settings s;
  EXPECT_FALSE(s.has("CLOUD_VERSION"));
  EXPECT_EQ(s.debug(), 0);
  EXPECT_EQ(s.get("URL_PREFIX"), Value("/vantic"));
  EXPECT_EQ(s.get_text_in("database", "path", ""), "./data/termgate.db");
  EXPECT_TRUE(s.table("CACHES").contains("cmd"));
  // The template bounds read without a settings file are the ones the
  // readers fall back on.
  EXPECT_EQ(s.get_int_in("users", "max_template_bytes", 0), host::kDefaultMaxTemplateBytes);
  EXPECT_EQ(s.get_int_in("users", "max_template_rows", 0), host::kDefaultMaxTemplateRows);
  EXPECT_EQ(s.get_int_in("users", "max_person_template_chars", 0), host::kDefaultMaxPersonTemplateChars);
}

TEST(Settings, FileTablesMergeKeyByKey) {
  auto s = Settings::from_toml("[server]\nport = 9001\n[comm]\nenable_auto_add = 0\n");
  EXPECT_EQ(s.get_int_in("server", "port", 0), 9001);
  EXPECT_EQ(s.get_text_in("server", "host", ""), "0.0.0.0");  // default kept
  EXPECT_EQ(s.get_in("comm", "enable_auto_add", Value(1)), Value(0));
  EXPECT_EQ(s.get_in("comm", "enable_registration", Value(1)), Value(0));  // built-in default
  // A setting the server does not declare is never read.
  EXPECT_THROW(s.get_in("comm", "nosuch", Value(1)), std::logic_error);
  EXPECT_THROW(s.get_in("nosuch", "key", Value("d")), std::logic_error);
}

TEST(Settings, BadFilesAreClearFailures) {
  EXPECT_THROW(Settings::from_toml("DEBUG = = 1"), host::ValueError);
  EXPECT_THROW(Settings::from_file("/nonexistent/termgate.toml"), host::ValueError);
}

TEST(Settings, ConfigFileInteger) {
  auto dir = std::filesystem::temp_directory_path() / ("tg-cfg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "config.toml").string();
  struct Case {
    const char* body;
    int64_t expected;
    bool throws;
  } cases[] = {
      {"[SYS]\nSAVE_PUNCH = 1\n", 1, false},
      {"[SYS]\nSAVE_PUNCH = -3\n", -3, false},
      {"[SYS]\nSAVE_PUNCH = \" 2 \"\n", 2, false},
      {"[SYS]\nOTHER = 1\n", 0, false},
      {"[ELSE]\nSAVE_PUNCH = 1\n", 0, false},
      {"[SYS]\nSAVE_PUNCH = \"yes\"\n", 0, true},
      {"[SYS]\nSAVE_PUNCH = 1.5\n", 0, true},
  };
  for (auto& c : cases) {
    std::ofstream(path) << c.body;
    if (c.throws) {
      EXPECT_ANY_THROW(host::read_config_int(path, "SYS", "SAVE_PUNCH", 0)) << c.body;
    } else {
      EXPECT_EQ(host::read_config_int(path, "SYS", "SAVE_PUNCH", 0), c.expected) << c.body;
    }
  }
  std::filesystem::remove_all(dir);
}
