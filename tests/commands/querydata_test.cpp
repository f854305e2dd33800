// The query-data endpoint: table rows, table counts and options a device
// sends back when the server asked for them.
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "commands/fixture.h"

using cmdtest::CommandServer;
using host::Value;

TEST(Querydata, CountsGoToTheDeviceCounters) {
  struct Case {
    std::string table, query, body;
    int64_t host::Terminal::*counter;
    int64_t expected;
  } cases[] = {
      {"transaction", "&count=250", "transaction=17", &host::Terminal::transaction_count, 17},
      {"transaction", "&count=250", "other=17", &host::Terminal::transaction_count, 250},
      {"transaction", "", "", &host::Terminal::transaction_count, 0},
      {"templatev10", "&count=8", "", &host::Terminal::fp_count, 8},
      {"templatev10", "", "templatev10=9", &host::Terminal::fp_count, 9},
      {"facev7", "&count=3", "", &host::Terminal::face_count, 3},
      {"biophoto", "", "biophoto=4", &host::Terminal::face_count, 4},
      // Without its item the biophoto count falls back to `count` as the others do.
      {"biophoto", "&count=6", "", &host::Terminal::face_count, 6},
      {"user", "&count=99", "user=12", &host::Terminal::user_count, 12},
      // Without its item the user counter stays.
      {"user", "&count=99", "", &host::Terminal::user_count, 5},
      {"nosuch", "&count=99", "nosuch=1", &host::Terminal::user_count, 5},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.table + c.query + " / " + c.body);
    CommandServer f;
    host::Terminal d = f.device("QD00000001");
    d.user_count = 5;
    host::objects<host::Terminal>(f.conn()).save(d);
    auto r = f.post("querydata", "SN=QD00000001&type=count&tablename=" + c.table + c.query, c.body);
    EXPECT_EQ(r.body, "OK");
    EXPECT_EQ(r.header("Content-Length"), "2");
    EXPECT_EQ((*f.cached("QD00000001")).*c.counter, c.expected);
  }
}

TEST(Querydata, UnreadableCountsReachTheHost) {
  for (std::string query : {"&tablename=transaction&count=many", "&tablename=facev7"}) {
    SCOPED_TRACE(query);
    CommandServer f;
    f.device("QD00000002");
    auto r = f.post("querydata", "SN=QD00000002&type=count" + query, query.ends_with("facev7") ? "facev7=x" : "");
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(f.cached("QD00000002"));
  }
}

TEST(Querydata, OptionsAreStoredAsDeviceInformation) {
  CommandServer f;
  f.device("QD00000003");
  auto r = f.post("querydata", "SN=QD00000003&type=options", "FirmVer=Ver 3.5,UserCount=5,~MaxUserCount=300");
  EXPECT_EQ(r.body, "OK");
  auto rows = host::objects<host::TerminalParameter>(f.conn()).filter({}, "id");
  std::vector<std::string> names;
  for (auto& p : rows) names.push_back(p.param_name + "=" + p.param_value);
  EXPECT_THAT(names, testing::IsSupersetOf({"FWVersion=Ver 3.5", "~MaxUserCount=300"}));
  EXPECT_THAT(names, testing::Not(testing::Contains(testing::StartsWith("UserCount="))));
  EXPECT_EQ(f.cached("QD00000003")->fw_ver, "Ver 3.5");
}

TEST(Querydata, OtherTypesAndRefusedDevices) {
  CommandServer f;
  f.device("QD00000004");
  for (std::string query : {"", "&type=whatever"}) {
    auto r = f.post("querydata", "SN=QD00000004" + query, "x");
    EXPECT_EQ(r.body, "OK");
    EXPECT_EQ(r.header("Content-Length"), "2");
  }
  EXPECT_TRUE(f.cached("QD00000004"));
  // Bytes that are no UTF-8 are no reason to fail.
  EXPECT_EQ(f.post("querydata", "SN=QD00000004&type=whatever", "\xff\xfe").body, "OK");
  // A device the gate refuses gets the gate's answer.
  EXPECT_EQ(f.post("querydata", "SN=QD00000004&type=count", "", {{"Accept", "application/push"}}).body,
            "UNKNOWN Device");
}

// A device reporting for the first time keeps at most [devices]
// max_parameters parameter rows, however many names it sends (three
// reports of 100,000 names each here), and its polls stay quick.
TEST(Querydata, OptionReportsKeepAtMostTheBoundOfParameterRows) {
  CommandServer f;
  f.device("QD00000005");
  std::string body;
  for (int i = 0; i < 100000; ++i) body += fmt::format("{}Opt{}=v{}", i == 0 ? "" : ",", i, i);
  for (int report = 0; report < 3; ++report) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(f.post("querydata", "SN=QD00000005&type=options", body).body, "OK");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("option names not kept as parameters (at most 1000 per device"), std::string::npos)
        << out.substr(0, 1000);
  }
  EXPECT_EQ(host::objects<host::TerminalParameter>(f.conn()).count(), 1000);
  EXPECT_LE(f.cached("QD00000005")->options.size(), 1100u);
  // The best of three polls: the machine may be busy with other work.
  double best = 1e9;
  for (int poll = 0; poll < 3; ++poll) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.poll("QD00000005").status, 200);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  EXPECT_LT(best, 0.050);
}
