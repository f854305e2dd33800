// An operator's first hour: the shipped example settings are the built-in
// defaults and serve a modern device, bad attendance options stop the start
// with the key named, and a second server on the same database refuses to
// start. The real binary runs where the start-up itself is under test.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "host/base/errors.h"
#include "host/config/settings.h"
#include "host/devices/server_options.h"
#include "host/net/instance_lock.h"
#include "host/store/models.h"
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

}  // namespace

TEST(FirstHour, ExampleSettingsAreExactlyTheDefaults) {
  EXPECT_EQ(host::Settings::file_entries(kExample), host::Settings().all());
  EXPECT_NO_THROW(host::check_att_params(host::Settings::from_file(kExample)));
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
