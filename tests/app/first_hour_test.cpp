// An operator's first hour: the shipped example settings are the built-in
// defaults and serve a modern device, bad attendance options stop the start
// with the key named, and a second server on the same database refuses to
// start. The real binary runs where the start-up itself is under test.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "host/base/errors.h"
#include "host/config/settings.h"
#include "host/devices/server_options.h"
#include "host/net/instance_lock.h"
#include "host/store/models.h"
#include "support/file_reads.h"
#include "support/http_client.h"
#include "support/server_fixture.h"
#include "support/temp_db.h"
#include "support/termgate_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::Value;
using support::kListening;
using support::OperatorFolder;
using support::Termgate;

const std::string kExample = support::kExampleSettings;

// Whether the example lists `key`, set or commented out, at its top level
// (`table` empty) or in the table `table` ("[table]", or a table of the
// name's dotted children, "[CACHES.default]").
bool example_lists(const std::string& example, const std::string& table, const std::string& key) {
  const std::string text = "\n" + example;
  const auto has_line = [&](std::string_view in, const std::string& start) {
    return in.find("\n" + start) != std::string_view::npos || in.find("\n# " + start) != std::string_view::npos;
  };
  if (table.empty()) {
    const size_t first_table = text.find("\n[");
    return has_line(std::string_view(text).substr(0, first_table), key + " =") || has_line(text, "[" + key + ".");
  }
  const std::string headers[] = {"[" + table + "]", "[" + table + "."};
  for (const std::string& header : headers) {
    size_t at = text.find("\n" + header);
    if (at == std::string::npos) at = text.find("\n# " + header);
    if (at == std::string::npos) continue;
    if (key.empty()) return true;
    const size_t end = text.find("\n[", at + 1);
    if (has_line(std::string_view(text).substr(at, end == std::string::npos ? end : end - at), key + " =")) return true;
  }
  return false;
}

}  // namespace

TEST(FirstHour, ExampleSettingsAreExactlyTheDefaults) {
  EXPECT_EQ(host::Settings::file_entries(kExample), host::Settings().all());
  EXPECT_NO_THROW(host::check_att_params(host::Settings::from_file(kExample)));
}

// Every setting the server's code reads (src/ and app/) is in the example,
// so an operator finds each one there: a new read without its entry fails.
TEST(FirstHour, ExampleSettingsListEverySettingTheServerReads) {
  const std::string example = support::read_bytes(kExample);
  // settings.get("KEY"...), .has("KEY"), .get_in/get_int_in/get_text_in
  // ("table", "key", ...), .table("name"), get_comm_setting(host, "key", ...).
  const std::regex top(R"re(\b(?:settings|s)\s*\.\s*(?:get|has)\(\s*"(\w+)")re");
  const std::regex in_table(R"re(\b(?:settings|s)\s*\.\s*get(?:_int|_text)?_in\(\s*"(\w+)",\s*"(\w+)")re");
  const std::regex whole_table(R"re(\bsettings\s*\.\s*table\(\s*"(\w+)"\))re");
  const std::regex comm(R"re(\bget_comm_setting\([^,()]+,\s*"(\w+)")re");
  std::set<std::string> reads, missing;
  for (const std::string folder : {"src", "app"}) {
    for (auto& entry : fs::recursive_directory_iterator(fs::path(TERMGATE_SOURCE_DIR) / folder)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      const std::string code = support::read_bytes(entry.path());
      const auto each = [&](const std::regex& re, auto&& table_and_key) {
        for (std::sregex_iterator it(code.begin(), code.end(), re), end; it != end; ++it) {
          const auto [table, key] = table_and_key(*it);
          const std::string name = table.empty() ? key : key.empty() ? "[" + table + "]" : "[" + table + "] " + key;
          reads.insert(name);
          if (!example_lists(example, table, key)) missing.insert(name);
        }
      };
      each(top, [](const std::smatch& m) { return std::pair<std::string, std::string>("", m[1]); });
      each(in_table, [](const std::smatch& m) { return std::pair<std::string, std::string>(m[1], m[2]); });
      each(whole_table, [](const std::smatch& m) { return std::pair<std::string, std::string>(m[1], ""); });
      each(comm, [](const std::smatch& m) { return std::pair<std::string, std::string>("comm", m[1]); });
    }
  }
  // The patterns still find the reads (DEBUG, [server] port, ...).
  EXPECT_TRUE(reads.contains("DEBUG") && reads.contains("[server] port") && reads.contains("[comm] enable_auto_add"))
      << reads.size() << " reads found";
  std::string listed;
  for (auto& name : missing) listed += "\n  " + name;
  EXPECT_TRUE(missing.empty()) << "read by the server but not in " << kExample << ":" << listed;
}

TEST(FirstHour, AttendanceOptionsAreCheckedWithTheKeyNamed) {
  struct Case {
    std::string toml, key;  // key "": accepted
  } cases[] = {
      {"TransType = \"111111111111\"", ""},
      {"TransType = \"1111000000\"", ""},
      {"TransType = 111111111111", ""},  // a number whose digits are the flags
      {"TransType = 1", "TransType"},
      {"TransType = \"111\"", "TransType"},
      {"TransType = \"11112\"", "TransType"},
      {"ErrorDelay = \"45\"", ""},
      {"ErrorDelay = \"soon\"", "ErrorDelay"},
      {"Delay = 1.5", "Delay"},
      {"TransInterval = \"\"", "TransInterval"},
      {"TransTimes = \"08:00;12:30;23:59\"", ""},
      {"TransTimes = \"8:00\"", ""},
      {"TransTimes = 14", "TransTimes"},
      {"TransTimes = \"25:00\"", "TransTimes"},
      {"TransTimes = \"00:00;\"", "TransTimes"},
      {"TransTimes = \"00:00,14:05\"", "TransTimes"},
      {"Realtime = \"anything\"", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto settings = host::Settings::from_toml("[att_params]\n" + c.toml + "\n");
    if (c.key.empty()) {
      EXPECT_NO_THROW(host::check_att_params(settings));
      continue;
    }
    try {
      host::check_att_params(settings);
      ADD_FAILURE() << "accepted";
    } catch (const host::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("[att_params] " + c.key + " = "), std::string::npos) << e.what();
    }
  }
}

// A failed option block is answered "ERROR" as before, and the console says
// why even at DEBUG 0.
TEST(FirstHour, AFailedOptionBlockIsPrintedWithoutDebug) {
  support::ServerFixture f("DEBUG = 0\n[att_params]\nTransType = \"111\"\n");
  f.add_device("OPTS0001");
  testing::internal::CaptureStdout();
  auto r = f.get("cdata", "SN=OPTS0001&options=all&pushver=2.4.1");
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.body, "ERROR\n");
  EXPECT_NE(console.find("[*]Option block for OPTS0001 failed: TransType"), std::string::npos) << console;
}

TEST(FirstHour, OneServerPerDatabaseFile) {
  support::TempDb tmp;
  {
    host::InstanceLock first(tmp.path());
    EXPECT_EQ(first.path(), fs::weakly_canonical(tmp.path()).string() + ".lock");
    // Another spelling of the path, or a link to the file, is the same file.
    const fs::path link = fs::path(tmp.dir()) / "link.db";
    fs::create_symlink(tmp.path(), link);
    for (const std::string& path : {tmp.path(), tmp.dir() + "/./termgate.db", link.string()}) {
      try {
        host::InstanceLock second(path);
        ADD_FAILURE() << "a second lock on " << path;
      } catch (const host::Error& e) {
        EXPECT_NE(std::string(e.what()).find(first.path()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("process " + std::to_string(::getpid())), std::string::npos);
      }
    }
  }
  // Released with its holder.
  EXPECT_NO_THROW(host::InstanceLock again(tmp.path()));
}

// The example copied as it is (on a free port) serves a device of protocol
// 2.4.1 its option block; a second server on the same folder refuses to
// start and names the lock file; the first stops cleanly on SIGTERM.
TEST(FirstHour, ExampleSettingsServeAModernDeviceAndASecondServerIsRefused) {
  OperatorFolder site;
  site.add_device("TGX0000000001");

  Termgate first(site.dir, {"--config", "termgate.toml"});
  const std::string port = first.wait_for(kListening);
  ASSERT_FALSE(port.empty()) << first.out() << first.err();

  support::HttpClient client(static_cast<unsigned short>(std::stoi(port)));
  auto r = client.get("/vantic/cdata", "SN=TGX0000000001&options=all&pushver=2.4.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("GET OPTION FROM: TGX0000000001\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("TransFlag=TransData AttLog\tOpLog\tAttPhoto\tEnrollFP\tEnrollUser\tFPImag\tChgUser\tChgFP\tFACE\t"
                        "UserPic\tFVEIN\tBioPhoto\n"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("TransTimes=00:00;14:05\n"), std::string::npos);

  Termgate second(site.dir, {"--config", "termgate.toml"});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.err().find("data/termgate.db.lock is held"), std::string::npos) << second.err();
  EXPECT_EQ(second.out().find("listening"), std::string::npos);

  // The first goes on serving, and stops cleanly.
  EXPECT_EQ(client.get("/vantic/cdata", "SN=TGX0000000001&options=all&pushver=2.4.1").status, 200);
  client.close();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.err();
}

TEST(FirstHour, BadAttendanceOptionsStopTheStart) {
  OperatorFolder site("TransType = \"111111111111\"", "TransType = 1");
  Termgate server(site.dir, {"--config", "termgate.toml"});
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_NE(server.err().find("[att_params] TransType = 1"), std::string::npos) << server.err();
  EXPECT_FALSE(fs::exists(site.dir / "data" / "termgate.db"));  // nothing opened
}
