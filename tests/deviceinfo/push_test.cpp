// The push option endpoints over real HTTP: a known device's block and the
// server-wide block anyone may ask for.
#include <gtest/gtest.h>

#include "support/server_fixture.h"

using host::Value;
using support::ServerFixture;

namespace {

// The push block of the default settings with the pieces a case changes.
std::string push_block(const std::string& version, int error_delay, int delay = 10,
                       const std::string& realtime = "1", const std::string& session = "507318264B") {
  // Eleven newline-ended lines. TransInterval is fixed at 1 here, while session, version, error
  // delay, request delay and Realtime vary by case.
  return "SessionID=" + session + "\nServerVersion=3.1.2\nServerName=KORU\nPushVersion=" + version +
         "\nErrorDelay=" + std::to_string(error_delay) + "\nRequestDelay=" + std::to_string(delay) +
         "\nTransTimes=00:00\t14:00\nTransInterval=1\nTimeoutSec=10\nTransTables=User\tTransaction\nRealtime=" +
         realtime + "\n";
}

// Unlike the push block, TimeoutSec comes before PushVersion, PushVersion is fixed at 3.1.2, and
// TransInterval comes from the settings.
std::string params_block(int error_delay, int interval, int delay = 10, const std::string& realtime = "1",
                         const std::string& session = "507318264B") {
  return "SessionID=" + session + "\nServerVersion=3.1.2\nServerName=KORU\nTimeoutSec=10\nPushVersion=3.1.2\n" +
         "ErrorDelay=" + std::to_string(error_delay) + "\nRequestDelay=" + std::to_string(delay) +
         "\nTransTimes=00:00\t14:00\nTransInterval=" + std::to_string(interval) +
         "\nTransTables=User\tTransaction\nRealtime=" + realtime + "\n";
}

// Every line ends in a newline, so the count of newlines is the count of lines.
size_t lines(const std::string& block) { return static_cast<size_t>(std::count(block.begin(), block.end(), '\n')); }

}  // namespace

// An empty stored protocol is answered as 3.0.1. ErrorDelay below 30 is raised to 30 (10 gives
// 30), higher values pass through, and the text "90" is read as 90.
TEST(PushEndpoint, BlockOfAKnownDevice) {
  ServerFixture f;
  auto d = f.add_device("PUSHDEV001");
  struct Case {
    std::string protocol;
    Value error_delay;
    std::string answer;
  } cases[] = {
      {"", Value(60), push_block("3.0.1", 60)},
      {"2.4.1", Value(10), push_block("2.4.1", 30)},
      {"2.4.1", Value(30), push_block("2.4.1", 30)},
      {"2.4.1", Value(45), push_block("2.4.1", 45)},
      {"2.4.1", Value("90"), push_block("2.4.1", 90)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + host::text(c.error_delay));
    // The stored protocol changes, and the cached device is dropped so the request reloads it from
    // the row.
    host::objects<host::Terminal>(f.conn()).update({{"id", Value(d.id)}}, {{"push_protocol", Value(c.protocol)}});
    f.host().devices().erase("PUSHDEV001");
    f.host().settings.set_in("att_params", "ErrorDelay", c.error_delay);
    f.host().settings.set_in("att_params", "TransInterval", Value(7));  // push always sends 1
    auto r = f.get("push", "SN=PUSHDEV001");
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(lines(r.body), 11u);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // A successful push request leaves the device cached.
    EXPECT_TRUE(f.cached("PUSHDEV001"));
  }
  // The documented size of the default block with an empty protocol.
  EXPECT_EQ(push_block("3.0.1", 60).size(), 198u);
}

TEST(PushEndpoint, ServerOptionsAndSessionFromTheSettings) {
  // The settings replace the session id and the request delay (25), and the Realtime text is sent
  // exactly as written.
  ServerFixture f("SESSION_ID = \"Zz9Yy8Xx7W\"\n[att_params]\nDelay = 25\nRealtime = \"0 as is\"\n");
  f.add_device("PUSHDEV002");
  EXPECT_EQ(f.get("push", "SN=PUSHDEV002").body, push_block("3.0.1", 30, 25, "0 as is", "Zz9Yy8Xx7W"));
  // With ErrorDelay unset, push sends 30 and device_params sends 60 for the same settings.
  EXPECT_EQ(f.get("device_params", "").body, params_block(60, 1, 25, "0 as is", "Zz9Yy8Xx7W"));
}

TEST(PushEndpoint, DeviceVersionCannotAddALine) {
  ServerFixture f;
  f.add_device("PUSHDEV003");
  // The gate takes the version from the request's pushver; CR, LF, TAB and
  // NEL are dropped, other characters kept and counted in bytes.
  auto r = f.get("push", "SN=PUSHDEV003&options=all&pushver=2.4%0D%0ARealtime=0%09%C2%85%C3%A9");
  EXPECT_EQ(lines(r.body), 11u);
  EXPECT_NE(r.body.find("\nPushVersion=2.4Realtime=0\xc3\xa9\nErrorDelay=30\n"), std::string::npos) << r.body;
  EXPECT_TRUE(r.body.ends_with("\nRealtime=1\n"));
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body.size(), push_block("2.4Realtime=0\xc3\xa9", 30).size());
}

TEST(PushEndpoint, RefusalsAndFailures) {
  ServerFixture f;
  auto r = f.get("push", "SN=PUSHNONE01");
  // An unknown serial number gets this 14-byte refusal instead of a block.
  EXPECT_EQ(r.body, "UNKNOWN Device");
  EXPECT_EQ(r.header("Content-Length"), "14");

  // Broken server options reach the host: no block, and the device is not
  // cached by this request.
  f.add_device("PUSHDEV004");
  // A non-numeric ErrorDelay makes both endpoints answer 500. Stderr is captured only to silence
  // the error output.
  f.host().settings.set_in("att_params", "ErrorDelay", Value("soon"));
  testing::internal::CaptureStderr();
  auto broken = f.get("push", "SN=PUSHDEV004");
  auto params = f.get("device_params", "");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body.find("SessionID"), std::string::npos);
  EXPECT_FALSE(f.cached("PUSHDEV004"));
  EXPECT_EQ(params.status, 500);
}

// device_params raises ErrorDelay to at least 60 (10 and 45 give 60, 90 passes), takes
// TransInterval from the settings with "2" read as 2, and answers the same with or without a
// serial number.
TEST(DeviceParamsEndpoint, ServerWideBlockForAnyone) {
  ServerFixture f;
  struct Case {
    Value error_delay, interval;
    std::string answer;
  } cases[] = {
      {Value(10), Value(1), params_block(60, 1)},
      {Value(45), Value(3), params_block(60, 3)},
      {Value(60), Value("2"), params_block(60, 2)},
      {Value(90), Value(1), params_block(90, 1)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(host::text(c.error_delay));
    f.host().settings.set_in("att_params", "ErrorDelay", c.error_delay);
    f.host().settings.set_in("att_params", "TransInterval", c.interval);
    for (std::string query : {"", "SN=NOBODY0001"}) {
      auto r = f.get("device_params", query);
      EXPECT_EQ(r.body, c.answer);
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.answer.size()));
    }
  }
  // No gate: nothing registered, nothing cached.
  EXPECT_EQ(host::objects<host::Terminal>(f.conn()).count(), 0);
  // The unknown serial number in the query is neither registered nor cached.
  EXPECT_FALSE(f.host().devices().get("NOBODY0001"));
}

// POST, PUT and DELETE on device_params and ping are each refused with 403 and "Forbidden".
TEST(DeviceParamsEndpoint, UnsafeMethodsAreForbiddenOnPingAndDeviceParams) {
  ServerFixture f;
  for (std::string endpoint : {"device_params", "ping"})
    for (std::string method : {"POST", "PUT", "DELETE"}) {
      SCOPED_TRACE(method + " " + endpoint);
      auto r = f.client().request({.method = method, .path = "/vantic/" + endpoint, .query = "", .headers = {}, .body = "x"});
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "Forbidden");
    }
}
