#include "host/config/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <string>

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
  // The readers without a fallback read the declared defaults.
  EXPECT_EQ(host::max_template_bytes(s), 16 * 1024);
  EXPECT_EQ(host::max_template_rows(s), 32);
  EXPECT_EQ(host::max_person_template_chars(s), 1024 * 1024);
  EXPECT_EQ(s.get_text_in("server", "host"), "0.0.0.0");
  // A setting declared without a default has none to fall back on.
  EXPECT_THROW(s.get_in("", "CLOUD_VERSION"), std::logic_error);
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

// What the TOML reader refuses names the entry it stands in and what that
// entry takes, through quoted and dotted keys, comments and lists that run
// over lines; a line that is no entry names none.
TEST(Settings, UnreadableEntriesAreNamed) {
  struct Case {
    std::string toml, told;
  } cases[] = {
      {"[server]\nport = 99999999999999999999\n",
       "settings: [server] port: '99999999999999999999' is not representable in 64 bits; expected a whole number from 0 "
       "to 65535 (0: any free port, which the console names), at line 2 of settings"},
      {"DEBUG = 1\n[CACHES.\"default\"] # caches\n  timeout =   # seconds\r\n",
       "settings: [CACHES.default] timeout: no value; expected a number from 1 to 31536000, at line 3 of settings"},
      {"server.port = 1\nserver . \"port\" = 2\n",
       "settings: [server] port: given more than once; expected a whole number from 0 to 65535"},
      {"[qrcode]\n'QRCodeDecryptKey' = \"a\"\nQRCodeDecryptKey = \"b\"\n",
       "settings: [qrcode] QRCodeDecryptKey: given more than once; expected a text of at most 128 characters"},
      {"CLOUD_VERSION =\n", "settings: CLOUD_VERSION: no value; expected any value, at line 1 of settings"},
      {"[server]\nport = 1\n[database]\n[server]\n",
       "settings: [server]: the section is given more than once, at line 4 of settings"},
      {"[server]\nportt =\n", "settings: [server] portt: no value; not a setting this server reads"},
      {"[comm.companies.7]\nenable_auto_add =\n",
       "settings: [comm.companies.7] enable_auto_add: no value; expected 0 or 1 (or false or true), at line 2"},
      {"[comm.companies.7]\ncommand_resend_delay =\n",
       "settings: [comm.companies.7] command_resend_delay: no value; not a setting this server reads"},
      {"[server]\ntrusted_proxies = [\n  \"::1\", # a comment = here\n  0x1FFFFFFFFFFFFFFFFF,\n]\n",
       "settings: [server] trusted_proxies: '0x1FFFFFFFFFFFFFFFFF' is not representable in 64 bits; expected a list of "
       "IPv4 or IPv6 addresses, such as [\"127.0.0.1\", \"::1\"], at line 4 of settings"},
      // No entry to name: the reader's words and the line.
      {"[server]\nport = 1\nstray\n", "settings settings: expected '=', saw '\\n' at line 3"},
      {"[server\n", "settings settings: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    try {
      Settings::from_toml(c.toml);
      ADD_FAILURE() << "read";
    } catch (const host::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.told), std::string::npos) << e.what();
    }
  }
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
  // The file read again after the start's check may have become a FIFO
  // meanwhile: it is refused, not waited on.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  EXPECT_THROW(host::read_config_int(path, "SYS", "SAVE_PUNCH", 0), host::ValueError);
  std::filesystem::remove_all(dir);
}

// Whole numbers given as texts are sent as numbers; the flags and the times
// are texts, whose leading zeros are flags of their own.
TEST(Settings, AttendanceOptionsAsSent) {
  auto s = Settings::from_toml(R"([att_params]
Realtime = " +01 "
Delay = "0025"
ErrorDelay = 45
TransInterval = "soon"
TransType = "0111"
TransTimes = "08:00"
)");
  const host::Map sent = host::att_params_sent(s);
  EXPECT_EQ(sent.at("Realtime"), Value(1));
  EXPECT_EQ(sent.at("Delay"), Value(25));
  EXPECT_EQ(sent.at("ErrorDelay"), Value(45));
  EXPECT_EQ(sent.at("TransInterval"), Value("soon"));  // refused by the start's check, never sent
  EXPECT_EQ(sent.at("TransType"), Value("0111"));
  EXPECT_EQ(sent.at("TransTimes"), Value("08:00"));
}
