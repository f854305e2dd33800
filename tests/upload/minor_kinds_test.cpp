// The small upload kinds: device notices, options, real-time notices, the
// signal test and GPS fixes.
#include <gtest/gtest.h>

#include "support/server_fixture.h"
#include "upload/upload.h"

using host::Value;
using support::ServerFixture;

TEST(CdataMinorKinds, Answers) {
  ServerFixture f;
  f.add_device("MINOR0001");
  struct Case {
    std::string table, answer;
  } cases[] = {
      {"deviceinfo", ""},   {"options", "OK\n"}, {"rtstate", "OK"},       {"rtstatefortcp", "OK"},
      {"rtlog", "OK"},      {"testsignal", "OK"}, {"LOCATION_INFO", "OK"}, {"location_info", "OK"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.table);
    f.host().devices().erase("MINOR0001");
    auto r = f.post("cdata", "SN=MINOR0001&table=" + c.table, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.answer.size()));
    EXPECT_TRUE(f.cached("MINOR0001"));
  }
  // A device notice stores nothing, even with a body.
  const auto params = host::objects<host::TerminalParameter>(f.conn()).count();
  EXPECT_EQ(f.post("cdata", "SN=MINOR0001&table=deviceinfo", "FWVersion=9\n~MaxUserCount=30").body, "");
  EXPECT_EQ(host::objects<host::TerminalParameter>(f.conn()).count(), params);
  EXPECT_EQ(host::objects<host::Terminal>(f.conn()).get({{"sn", Value("MINOR0001")}}).fw_ver, "");
  EXPECT_EQ(host::objects<host::TerminalLocation>(f.conn()).count(), 0);
}

TEST(CdataMinorKinds, OptionsReplaceTheDeviceAndSaveReportedFields) {
  ServerFixture f;
  auto d = f.add_device("OPTPOST01");
  auto r = f.post("cdata", "SN=OPTPOST01&table=options", "FWVersion=Ver 3.4.1,~MaxUserCount=30,FlashSize=128");
  EXPECT_EQ(r.body, "OK\n");

  auto row = host::objects<host::Terminal>(f.conn()).get({{"id", Value(d.id)}});
  EXPECT_EQ(row.fw_ver, "Ver 3.4.1");
  std::map<std::string, std::string> params;
  for (auto& p : host::objects<host::TerminalParameter>(f.conn()).filter({{"terminal_id", Value(d.id)}}))
    params[p.param_name] = p.param_value;
  // Split at the commas: each option is a row of its own.
  EXPECT_EQ(params["~MaxUserCount"], "30");
  EXPECT_EQ(params["FlashSize"], "128");
  EXPECT_EQ(params["FWVersion"], "Ver 3.4.1");
  // The next request sees the device as the intake left it.
  auto cached = f.cached("OPTPOST01");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->fw_ver, "Ver 3.4.1");
  EXPECT_EQ(cached->option("~MaxUserCount"), "30");
}

TEST(CdataMinorKinds, LocationFixesAreStored) {
  ServerFixture f;
  auto d = f.add_device("GPS000001");
  auto r = f.post("cdata", "SN=GPS000001&table=LOCATION_INFO",
                  "Time=2024-03-05 07:00:01\tLatitude=22.5\tLongitude=113.25\n"
                  "Time=later\tLatitude=1\tLongitude=2\n"
                  "Time=2024-03-05 07:10:00\tLatitude=22.6\tLongitude=113.5\n");
  EXPECT_EQ(r.body, "OK");
  auto fixes = host::objects<host::TerminalLocation>(f.conn()).filter({}, "id");
  ASSERT_EQ(fixes.size(), 2u);
  EXPECT_EQ(fixes[1].latitude, "22.6");
  EXPECT_EQ(host::objects<host::Terminal>(f.conn()).get({{"id", Value(d.id)}}).gps_location, "22.6,113.5");
  // A fix without its coordinates is skipped.
  EXPECT_EQ(f.post("cdata", "SN=GPS000001&table=LOCATION_INFO", "Time=2024-03-05 08:00:00\n").body, "OK");
}

TEST(CdataMinorKinds, LocationWithoutThePositionColumnStoresNothing) {
  ServerFixture f;
  auto device = f.add_device("GPS000002");
  host::ModelMeta without = host::Terminal::meta();
  std::erase_if(without.fields, [](const host::FieldMeta& fm) { return fm.column == "gps_location"; });
  host::Request request = ServerFixture::request("SN=GPS000002&table=LOCATION_INFO", "POST");
  auto up = upload::location_info(f.m(), request, device,
                                  "Time=2024-03-05 07:00:01\tLatitude=22.5\tLongitude=113.25\n", without);
  EXPECT_EQ(up.answer, "OK");
  EXPECT_EQ(host::objects<host::TerminalLocation>(f.conn()).count(), 0);
  EXPECT_EQ(device.gps_location, "");
}

// The position is that of the latest stored fix by its time, whatever order
// the bodies and their lines come in: a fix sent again, a second fix of the
// same second and a body of fixes older than the position leave it.
TEST(CdataMinorKinds, LocationIsTheLatestStoredFix) {
  ServerFixture f;
  auto d = f.add_device("GPS000003");
  auto fix = [](const char* time, const char* position) {
    const std::string p = position;
    const size_t comma = p.find(',');
    return std::string("Time=2024-03-05 ") + time + "\tLatitude=" + p.substr(0, comma) +
           "\tLongitude=" + p.substr(comma + 1) + "\n";
  };
  struct Case {
    std::string what, body;
    int64_t fixes;
    std::string position;
  } cases[] = {
      {"two fixes", fix("08:00:00", "1,1") + fix("09:00:00", "2,2"), 2, "2,2"},
      {"the first again", fix("08:00:00", "1,1"), 2, "2,2"},
      {"two of one second", fix("10:00:00", "3,3") + fix("10:00:00", "4,4"), 3, "3,3"},
      {"only older ones, stored", fix("07:00:00", "5,5") + fix("07:30:00", "5,6"), 5, "3,3"},
      {"the latest before an earlier one", fix("12:00:00", "7,7") + fix("11:00:00", "6,6"), 7, "7,7"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(f.post("cdata", "SN=GPS000003&table=LOCATION_INFO", c.body).body, "OK");
    EXPECT_EQ(host::objects<host::TerminalLocation>(f.conn()).count(), c.fixes);
    EXPECT_EQ(host::objects<host::Terminal>(f.conn()).get({{"id", Value(d.id)}}).gps_location, c.position);
    // The cached record, which the next request starts from, says the same.
    ASSERT_TRUE(f.cached("GPS000003"));
    EXPECT_EQ(f.cached("GPS000003")->gps_location, c.position);
  }
}
