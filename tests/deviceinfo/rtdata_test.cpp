// The real-time-data and ping endpoints over real HTTP.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "support/server_fixture.h"

using host::Value;
using support::ServerFixture;

namespace {

// Tests take one reading before a request and one after it, and the server's answer must fall
// between them, so the value the server sends is checked against real UTC time without pinning it
// to one instant.
int64_t utc_now_encoded() { return host::OldEncodeTime(host::DateTime::utcnow()); }

// The "DateTime=" value and the zone text of a time answer.
struct TimeAnswer {
  // Stays -1, with an empty zone, when the body does not have the expected form, so an unparsed
  // answer shows up as a failed comparison.
  int64_t time = -1;
  std::string zone;
};
// Splits at the first ",ServerTZ=": for "DateTime=123,ServerTZ=+0800" the digits between the
// 9-byte head and the comma give 123, and the rest gives "+0800".
TimeAnswer parse(const std::string& body) {
  TimeAnswer a;
  const std::string head = "DateTime=", mid = ",ServerTZ=";
  auto comma = body.find(mid);
  if (!body.starts_with(head) || comma == std::string::npos) return a;
  a.time = std::stoll(body.substr(head.size(), comma - head.size()));
  a.zone = body.substr(comma + mid.size());
  return a;
}

// Runs the server's clock in another zone for the test's length.
class ZoneGuard {
 public:
  // In POSIX TZ strings the sign is inverted, so "XST-9" is nine hours east of UTC; tzset makes
  // this process's local-time calls, the in-process server's included, use the new zone at once.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Calls tzset again after restoring, so later tests see the process's first zone rather than
  // this one.
  ~ZoneGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was unset, so the destructor removes the variable instead of setting it to an
  // empty string.
  std::optional<std::string> old_;
};

void set_tz(ServerFixture& f, const host::Terminal& d, Value tz) {
  host::objects<host::Terminal>(f.conn()).update({{"id", Value(d.id)}}, {{"terminal_tz", tz}});
}

}  // namespace

// A device's terminal_tz counts hours up to 12 and minutes beyond: 8 gives "+0800", 330 gives
// "+0530", and zero goes out as "-0000"; the server's own nine-hour offset must change neither the
// zone nor the UTC time.
TEST(RtdataEndpoint, TimeInUtcWithTheDevicesZone) {
  ZoneGuard zone("XST-9");  // the server runs nine hours east of UTC
  ServerFixture f;
  auto d = f.add_device("RTDATA0001");
  struct Case {
    Value tz;
    std::string zone;
  } cases[] = {{Value(8), "+0800"}, {Value(0), "-0000"}, {Value(330), "+0530"}, {Value(-345), "-0545"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.zone);
    set_tz(f, d, c.tz);
    const int64_t before = utc_now_encoded();
    auto r = f.get("rtdata", "SN=RTDATA0001&type=time");
    const int64_t after = utc_now_encoded();
    auto a = parse(r.body);
    EXPECT_GE(a.time, before) << r.body;
    EXPECT_LE(a.time, after) << r.body;
    EXPECT_EQ(a.zone, c.zone);
    // The declared length must match the body exactly, whatever length the zone text has.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  }
}

// rtdata acknowledges every type but "time"; ping answers anyone.
TEST(RtdataEndpoint, OkAnswersOfRtdataAndPing) {
  ServerFixture f;
  f.add_device("RTDATA0002");
  struct Case {
    std::string endpoint, query;
  } cases[] = {
      {"rtdata", "SN=RTDATA0002"},       {"rtdata", "SN=RTDATA0002&type=TIME"},
      {"rtdata", "SN=RTDATA0002&type=rtlog"}, {"rtdata", "SN=RTDATA0002&type="},
      {"ping", ""},                      {"ping", "SN=RTDATA0002"},
      {"ping", "SN=NOBODY0002&options=all"}, {"ping", "anything=1"},
  };
  // Only the lowercase type "time" gets a time answer; "TIME", "rtlog", an empty type and a
  // missing type all get "OK".
  for (auto& c : cases) {
    SCOPED_TRACE(c.endpoint + "?" + c.query);
    auto r = f.get(c.endpoint, c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "OK");
    EXPECT_EQ(r.header("Content-Length"), "2");
  }
  // Ping consults no gate: nothing registered.
  EXPECT_EQ(host::objects<host::Terminal>(f.conn()).count(), 1);

  // rtdata passes through the gate, so an unregistered serial gets its 14-byte refusal, while the
  // same kind of request to ping is answered "OK".
  auto refused = f.get("rtdata", "SN=RTDATA9999&type=time");
  EXPECT_EQ(refused.body, "UNKNOWN Device");
  EXPECT_EQ(refused.header("Content-Length"), "14");
}

// rtdata does not put the device into the cache, while the gate still writes its last-activity
// key; a copy cached by a push request is left untouched.
TEST(RtdataEndpoint, DeviceIsNotCachedAgain) {
  ServerFixture f;
  f.add_device("RTDATA0003");
  f.get("rtdata", "SN=RTDATA0003&type=time");
  EXPECT_FALSE(f.cached("RTDATA0003"));
  // The gate still records the contact.
  EXPECT_TRUE(f.host().cache().get("RTDATA0003_last_activity"));

  // A cached record stays exactly as it was.
  f.get("push", "SN=RTDATA0003");
  auto before = f.cached("RTDATA0003");
  ASSERT_TRUE(before);
  f.get("rtdata", "SN=RTDATA0003&type=time");
  auto after = f.cached("RTDATA0003");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->last_activity, before->last_activity);
}

// "XST-5:30" puts the server five and a half hours east of UTC; with no device zone it sends
// "+0530", prints its console line once, and prints it again only after the test host's clock
// moves forward by more than an hour.
TEST(RtdataEndpoint, DeviceWithoutZoneGetsTheServersOffsetSaidOnceAnHour) {
  ZoneGuard zone("XST-5:30");
  ServerFixture f;
  f.add_device("RTDATA0004");  // terminal_tz unset
  auto ask = [&] {
    testing::internal::CaptureStdout();
    auto r = f.get("rtdata", "SN=RTDATA0004&type=time");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(parse(r.body).zone, "+0530") << r.body;
    const int64_t utc = utc_now_encoded();
    // Only the zone text follows the server; the time stays within 2 units of UTC.
    EXPECT_LE(std::llabs(parse(r.body).time - utc), 2) << "the time part stays UTC";
    return out;
  };
  const std::string line = "rtdata: device RTDATA0004 has no time zone; sent the server's";
  EXPECT_NE(ask().find(line), std::string::npos);
  EXPECT_EQ(ask().find(line), std::string::npos);
  f.test_host().advance(3601);
  EXPECT_NE(ask().find(line), std::string::npos);
}

// The server's offset is written like a device zone: "XST+3:30", three and a half hours west,
// gives "-0330", and UTC gives "-0000".
TEST(RtdataEndpoint, ServerOffsetInTheDevicesUnits) {
  struct Case {
    const char* tz;
    std::string zone;
  } cases[] = {{"UTC0", "-0000"}, {"XST-14", "+1400"}, {"XST+3:30", "-0330"}, {"XST+10", "-1000"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ZoneGuard zone(c.tz);
    ServerFixture f;
    f.add_device("RTDATA0005");
    // The output is captured and thrown away only to keep the no-zone console line out of the test
    // log.
    testing::internal::CaptureStdout();
    auto r = f.get("rtdata", "SN=RTDATA0005&type=time");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(parse(r.body).zone, c.zone) << r.body;
  }
}
