// An operator's first hour: the shipped example settings are the built-in
// defaults and serve a modern device, a bad setting or a database file of
// another program stops the start with the entry or the file named, and a
// second server on the same database refuses to start. The real binary runs where the start-up itself is under test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/base/errors.h"
#include "host/config/settings.h"
#include "host/devices/devices.h"
#include "host/net/instance_lock.h"
#include "host/store/models.h"
#include "host/store/schema.h"
#include "support/console_capture.h"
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
  EXPECT_NO_THROW(host::check_settings(host::Settings::from_file(kExample)));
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
  std::set<std::string> reads, missing, undeclared;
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
          if (!host::Settings::declares(table, key)) undeclared.insert(name);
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
  std::string listed, unlisted;
  for (auto& name : missing) listed += "\n  " + name;
  EXPECT_TRUE(missing.empty()) << "read by the server but not in " << kExample << ":" << listed;
  for (auto& name : undeclared) unlisted += "\n  " + name;
  EXPECT_TRUE(undeclared.empty()) << "read by the server but not declared in src/host/config/settings.cpp "
                                     "(kDeclared: name, kind, default, range):"
                                  << unlisted;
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
      // Sent to devices as given: in range, and a text stays on its line.
      {"Delay = -5", "Delay"},
      {"Delay = 0", "Delay"},
      {"Delay = 86400", ""},
      {"ErrorDelay = 0", "ErrorDelay"},
      {"TransInterval = -1", "TransInterval"},
      {"TransInterval = 1440", ""},
      {"TransInterval = 1441", "TransInterval"},
      {"Realtime = 0", ""},
      {"Realtime = \"1\"", ""},
      {"Realtime = \"anything\"", "Realtime"},
      {"Realtime = 2", "Realtime"},
      {"Realtime = true", "Realtime"},
      {"Realtime = \"1\\nTransFlag=000000000000\"", "Realtime"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.toml);
    auto settings = host::Settings::from_toml("[att_params]\n" + c.toml + "\n");
    if (c.key.empty()) {
      EXPECT_NO_THROW(host::check_settings(settings));
      continue;
    }
    try {
      host::check_settings(settings);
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

// Every entry of the file is checked at start: a value of the wrong type or
// out of its range, or a section or name the server does not read, stops
// it with the entry, its value and what it takes named, before anything is
// opened.
TEST(FirstHour, BadSettingsStopTheStartNamingTheEntry) {
  struct Case {
    std::string replace, with, told;
  } cases[] = {
      {"\nport = 0\n", "\nport = 99999\n", "[server] port = 99999: expected a whole number from 0 to 65535 (0: any free port"},
      {"\nport = 0\n", "\nport = 65617\n", "[server] port = 65617: expected a whole number from 0 to 65535"},
      {"\nport = 0\n", "\nport = -1\n", "[server] port = -1: expected a whole number from 0 to 65535"},
      {"\nport = 0\n", "\nport = \"8081\"\n", "[server] port = \"8081\": expected a whole number"},
      {"\nport = 0\n", "\nport = 8081.5\n", "[server] port = 8081.5: expected a whole number"},
      {"\nworkers = 0\n", "\nworkers = -3\n", "[server] workers = -3: expected a whole number from 0 to 1024 (0: one per core)"},
      {"\nmax_body_bytes = 8388608\n", "\nmax_body_bytes = -1\n",
       "[server] max_body_bytes = -1: expected a whole number from 1 to 1073741824"},
      {"\nmax_header_bytes = 8192\n", "\nmax_header_bytes = 0\n", "[server] max_header_bytes = 0: expected a whole number from 1"},
      {"\nmax_connections_per_address = 256\n", "\nmax_connections_per_address = 0\n",
       "[server] max_connections_per_address = 0: expected a whole number from 1 to 1000000"},
      {"\nhost = \"0.0.0.0\"\n", "\nhost = \"localhost\"\n", "[server] host = \"localhost\": expected an IPv4 or IPv6 address"},
      {"\ntrusted_proxies = \\[\"127.0.0.1\", \"::1\"\\]\n", "\ntrusted_proxies = [\"proxy.example\"]\n",
       "[server] trusted_proxies = [\"proxy.example\"]: expected a list of IPv4 or IPv6 addresses"},
      {"\nmax_waiting = 10000\n", "\nmax_waiting = -1\n", "[devices] max_waiting = -1: expected a whole number from 1"},
      {"\nbusy_timeout_ms = 5000\n", "\nbusy_timeout_ms = 0\n", "[database] busy_timeout_ms = 0: expected a whole number from 1"},
      {"\nfull_sync = true\n", "\nfull_sync = \"yes\"\n", "[database] full_sync = \"yes\": expected 0 or 1 (or false or true)"},
      {"\nenable_auto_add = 1\n", "\nenable_auto_add = 2\n", "[comm] enable_auto_add = 2: expected 0 or 1"},
      {"\nDEBUG = 0\n", "\nDEBUG = 9\n", "DEBUG = 9: expected a whole number from 0 to 3"},
      {"\nIGNORE_LOG = 0\n", "\nIGNORE_LOG = -0.5\n", "IGNORE_LOG = -0.5: expected a number from 0 to 36500"},
      {"\nREGISTRY_CODE = \"Tq4wLm9ZbX\"\n", "\nREGISTRY_CODE = \"Tq4w\"\n",
       "REGISTRY_CODE = \"Tq4w\": expected a text of ten letters and digits"},
      {"\n\\[CACHES.cmd\\]\ntimeout = 300\n", "\n[CACHES.cmd]\ntimeout = 0\n",
       "[CACHES.cmd] timeout = 0: expected a number from 1"},
      // Sections and names the server does not read: typos.
      {"\n\\[server\\]\n", "\n[sever]\n", "[sever] is not a section this server reads"},
      {"\nmax_body_bytes = 8388608\n", "\nmax_body_byte = 8388608\n",
       "[server] max_body_byte is not a setting this server reads"},
      {"\nDEBUG = 0\n", "\nDEBUGG = 0\n", "DEBUGG is not a setting this server reads"},
      {"\n\\[CACHES.cmd\\]\n", "\n[CACHES.other]\n", "[CACHES.other] is not a section this server reads"},
      {"\n\\[comm\\]\n", "\n[comm.companies.7]\ncommand_resend_delay = 5\n[comm]\n",
       "[comm.companies.7] command_resend_delay is not a setting this server reads"},
      {"\n\\[comm\\]\n", "\n[comm.companies.seven]\nenable_auto_add = 0\n[comm]\n", "[comm.companies] seven: expected a section"},
      // Values sent to devices as they stand: an interval that means none,
      // a line break that would write an option line of its own.
      {"\nDelay = 10\n", "\nDelay = -5\n", "[att_params] Delay = -5: expected a whole number from 1 to 86400"},
      {"\nTransInterval = 1\n", "\nTransInterval = -1\n",
       "[att_params] TransInterval = -1: expected a whole number from 1 to 1440"},
      {"\nQRCodeDecryptType = \"2\"\n", "\nQRCodeDecryptType = \"2\\nTransFlag=000000000000\"\n",
       "[qrcode] QRCodeDecryptType = \"2\\nTransFlag=000000000000\": expected a text of at most 16 characters without "
       "control characters"},
      {"\nQRCodeDecryptKey = \"\"\n", "\nQRCodeDecryptKey = \"k\\tey\"\n",
       "[qrcode] QRCodeDecryptKey = \"k\\tey\": expected a text of at most 128 characters without control characters"},
      {"\nRealtime = 1\n", "\nRealtime = \"1\\nTransFlag=000000000000\"\n",
       "[att_params] Realtime = \"1\\nTransFlag=000000000000\": expected a whole number from 0 to 1"},
      // What the TOML reader refuses is named as a bad value is.
      {"\nport = 0\n", "\nport = 99999999999999999999\n",
       "[server] port: '99999999999999999999' is not representable in 64 bits; expected a whole number from 0 to 65535"},
      {"\nport = 0\n", "\nport =\n", "[server] port: no value; expected a whole number from 0 to 65535"},
      {"\nport = 0\n", "\nport = 0\nport = 1\n", "[server] port: given more than once; expected a whole number"},
      {"\nDEBUG = 0\n", "\nDEBUG = # none\n", "DEBUG: no value; expected a whole number from 0 to 3"},
      {"\ntrusted_proxies = \\[\"127.0.0.1\", \"::1\"\\]\n", "\ntrusted_proxies = [\n  \"127.0.0.1\",\n  1e999,\n]\n",
       "[server] trusted_proxies: '1e999' could not be interpreted as a value; expected a list of IPv4 or IPv6 addresses"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with);
    OperatorFolder site(c.replace, c.with);
    ASSERT_NE(support::read_bytes(site.dir / "termgate.toml").find(c.with), std::string::npos) << "the case's file";
    Termgate server(site.dir, {"--config", "termgate.toml"});
    EXPECT_EQ(server.wait_exit(), 1) << server.out();
    EXPECT_NE(server.err().find("settings: " + c.told), std::string::npos) << server.err();
    EXPECT_EQ(server.out().find("listening"), std::string::npos);
    EXPECT_FALSE(fs::exists(site.dir / "data" / "termgate.db"));  // nothing opened
  }
}

// A --config that names no readable file is never taken for the built-in
// defaults (port 8081, a database in the working folder): a folder is not
// a settings file, an empty name a wrong command line.
TEST(FirstHour, AConfigThatNamesNoFileStopsTheStart) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string told;
  } cases[] = {
      {{"--config", "settings"}, 1, "settings: --config \"settings\": expected a regular file of at most 4 MiB, found a folder"},
      {{"--config=settings"}, 1, "settings: --config \"settings\": expected a regular file of at most 4 MiB, found a folder"},
      {{"--config", "none.toml"}, 1, "settings: --config \"none.toml\": the file cannot be read: No such file or directory"},
      {{"--config="}, 2, "termgate: --config names no file\nusage: termgate [--config FILE]"},
      {{"--config", ""}, 2, "termgate: --config names no file\nusage: termgate [--config FILE]"},
      {{"--config"}, 2, "usage: termgate [--config FILE]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    OperatorFolder site;
    fs::create_directories(site.dir / "settings");
    Termgate server(site.dir, c.args);
    EXPECT_EQ(server.wait_exit(), c.status) << server.out();
    EXPECT_NE(server.err().find(c.told), std::string::npos) << server.err();
    EXPECT_EQ(server.out().find("listening"), std::string::npos) << server.out();
    EXPECT_FALSE(fs::exists(site.dir / "data")) << "nothing created";
  }
}

// A start that cannot listen (its port held by another server, an address
// not of this machine) changes no file: no database is created, and a file
// of an earlier schema is not upgraded behind the old server's back.
TEST(FirstHour, AStartThatCannotListenChangesNoFile) {
  const fs::path fixtures = fs::path(TERMGATE_SOURCE_DIR) / "tests" / "access" / "fixtures";
  // Another server on a port of its own.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(held, 8), 0);
  socklen_t size = sizeof any;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&any), &size), 0);
  const std::string held_port = std::to_string(ntohs(any.sin_port));

  struct Case {
    std::string name, replace, with;
    std::string fixture;  // "": no database file
  } cases[] = {
      {"port held, no database", "\nport = 0\n", "\nport = " + held_port + "\n", ""},
      {"port held, schema 8", "\nport = 0\n", "\nport = " + held_port + "\n", "schema8.db"},
      // An address of the documentation range, on no machine's interface.
      {"foreign host, schema 5", "\nhost = \"0.0.0.0\"\n", "\nhost = \"192.0.2.1\"\n", "schema5.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorFolder site(c.replace, c.with);
    const fs::path db = site.dir / "data" / "termgate.db";
    std::string before;
    if (!c.fixture.empty()) {
      fs::create_directories(db.parent_path());
      fs::copy_file(fixtures / c.fixture, db);
      before = support::read_bytes(db);
    }
    Termgate server(site.dir, {"--config", "termgate.toml"});
    EXPECT_EQ(server.wait_exit(), 1) << server.out();
    EXPECT_NE(server.err().find("server: cannot listen on "), std::string::npos) << server.err();
    EXPECT_EQ(server.out().find("schema step"), std::string::npos) << server.out();
    if (c.fixture.empty()) {
      EXPECT_FALSE(fs::exists(site.dir / "data")) << "nothing created";
      continue;
    }
    EXPECT_TRUE(support::read_bytes(db) == before) << "the file was changed";
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    host::Connection check(db.string(), 1000);
    EXPECT_LT(host::schema_version(check), host::kSchemaVersion);
  }
  ::close(held);
}

// The ends of each range, and 0 where it means something, are taken; an
// [att_params] option the server does not send is only told.
TEST(FirstHour, TheEndsOfEachRangeAreTaken) {
  for (const std::string toml : {
           "[server]\nport = 0\nworkers = 1024\nmax_header_bytes = 1048576\nmax_body_bytes = 1073741824",
           "[server]\nport = 65535\nworkers = 1\nmax_header_bytes = 1\nmax_body_bytes = 1\nread_timeout = 1\n"
           "max_connections = 1\nmax_connections_per_address = 1\ntrusted_proxies = []",
           "[server]\nhost = \"::\"\nread_timeout = 3600\nidle_timeout = 3600\nmax_connections = 1000000",
           "DEBUG = 3\nIGNORE_LOG = 0.5\nFORCE_VERIFY_TYPE = -1\nIS_SUPPORTABCPIN = 0\nDEFAULT_COMPANY_ID = 7\n"
           "URL_PREFIX = \"\"\nCLOUD_VERSION = 1\nDISABLED_PINS = [\"1001\", 1002]",
           "[database]\nbusy_timeout_ms = 1\nfull_sync = 0\n[devices]\nmax_waiting = 1\nmax_parameters = 1",
           "[comm]\nenable_auto_add = false\ncommand_resend_delay = 1\n[comm.companies.7]\nenable_auto_add = 0",
           "[CACHES.default]\ntimeout = 1\nmax_entries = 1\nmax_bytes = 1\n[CACHES.cmd]\ntimeout = 1.5",
       }) {
    SCOPED_TRACE(toml);
    EXPECT_NO_THROW(host::check_settings(host::Settings::from_toml(toml)));
  }
  const std::string told = support::stdout_of(
      [] { EXPECT_NO_THROW(host::check_settings(host::Settings::from_toml("[att_params]\nPollDelay = 5\n"))); });
  EXPECT_EQ(told, "settings: [att_params] PollDelay is not an option this server sends; ignored\n");

  // The binary starts on the lowest bounds and stops cleanly.
  OperatorFolder site("\nworkers = 0\n", "\nworkers = 1\n");
  {
    std::string text = support::read_bytes(site.dir / "termgate.toml");
    text = std::regex_replace(text, std::regex("\nmax_connections_per_address = 256\n"),
                              "\nmax_connections_per_address = 1\n");
    text = std::regex_replace(text, std::regex("\nmax_waiting = 10000\n"), "\nmax_waiting = 1\n");
    std::ofstream(site.dir / "termgate.toml") << text << "\n[comm.companies.7]\nenable_auto_add = 0\n";
  }
  Termgate server(site.dir, {"--config", "termgate.toml"});
  ASSERT_FALSE(server.wait_for(kListening).empty()) << server.out() << server.err();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

// A settings read of a name that is not declared is a fault of the code,
// never passed over as a missing entry.
TEST(FirstHour, ReadingASettingNotDeclaredFails) {
  host::Settings s;
  EXPECT_THROW(s.get("NOT_DECLARED", Value(0)), std::logic_error);
  EXPECT_THROW(s.get_in("server", "portt", Value(0)), std::logic_error);
  EXPECT_THROW(s.table("sever"), std::logic_error);
  EXPECT_NO_THROW(s.table("CACHES"));
  EXPECT_FALSE(s.has("CLOUD_VERSION"));  // declared, absent unless given
}

// [database] path naming a file of another program is refused with the
// path named, and the file keeps only its own tables; a file that is no
// database names its path too. An empty file is made a new database, and
// files of earlier versions are upgraded as before.
TEST(FirstHour, ADatabaseFileOfAnotherProgramIsRefused) {
  const fs::path fixtures = fs::path(TERMGATE_SOURCE_DIR) / "tests" / "access" / "fixtures";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string told;  // "": starts
  } cases[] = {
      {"another program's file",
       [](const fs::path& p) {
         host::Connection other(p.string(), 1000);
         other.exec("CREATE TABLE contacts (id INTEGER PRIMARY KEY, name TEXT)");
         other.exec("INSERT INTO contacts (name) VALUES ('Ada')");
       },
       "database ./data/termgate.db: the file holds tables (such as contacts) but no termgate schema version"},
      {"not a database", [](const fs::path& p) { std::ofstream(p) << std::string(4096, 'x'); },
       "database ./data/termgate.db: file is not a database"},
      {"an empty file", [](const fs::path& p) { std::ofstream{p}; }, ""},
      {"schema 5", [&](const fs::path& p) { fs::copy_file(fixtures / "schema5.db", p); }, ""},
      {"schema 8", [&](const fs::path& p) { fs::copy_file(fixtures / "schema8.db", p); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorFolder site;
    fs::create_directories(site.dir / "data");
    const fs::path db = site.dir / "data" / "termgate.db";
    c.make(db);
    Termgate server(site.dir, {"--config", "termgate.toml"});
    if (c.told.empty()) {
      EXPECT_FALSE(server.wait_for(kListening).empty()) << server.out() << server.err();
      server.signal(SIGTERM);
      EXPECT_EQ(server.wait_exit(), 0) << server.err();
      host::Connection check(db.string(), 1000);
      EXPECT_EQ(host::schema_version(check), host::kSchemaVersion);
      continue;
    }
    EXPECT_EQ(server.wait_exit(), 1) << server.out();
    EXPECT_NE(server.err().find(c.told), std::string::npos) << server.err();
    EXPECT_EQ(server.out().find("new database"), std::string::npos) << server.out();
    if (c.name == "another program's file") {
      // It holds its own table and nothing of ours.
      host::Connection check(db.string(), 1000);
      EXPECT_EQ(check.query("SELECT name FROM sqlite_master").size(), 1u);
    }
  }
}

// A terminal's poll interval is its row's heartbeat: an operator's change
// reaches the option block within the minute after which the server reads
// a cached device's row again, though the device never stops polling.
TEST(FirstHour, APollIntervalChangedInTheRowReachesTheOptionBlock) {
  support::ServerFixture f;
  f.add_device("TGX0000000005");
  EXPECT_NE(f.get("cdata", "SN=TGX0000000005&options=all").body.find("\nDelay=10\n"), std::string::npos);
  host::objects<host::Terminal>(f.conn())
      .update({{"sn", Value("TGX0000000005")}}, {{"heartbeat", Value(30)}, {"transfer_interval", Value(5)}});
  EXPECT_NE(f.get("cdata", "SN=TGX0000000005&options=all").body.find("\nDelay=10\n"), std::string::npos);  // cached

  auto cached = *f.cached("TGX0000000005");
  cached.checked_at = host::DateTime::now().plus_seconds(-host::kDeviceRecheckSeconds - 1);
  f.host().devices().set(cached);
  const std::string block = f.get("cdata", "SN=TGX0000000005&options=all").body;
  EXPECT_NE(block.find("\nDelay=30\n"), std::string::npos) << block;
  EXPECT_NE(block.find("\nTransInterval=5\n"), std::string::npos) << block;
}
